/*
 * Plays back queued replies in order, one per request, under a mutex.
 */
#include "host/transport.h"

namespace host {

void ScriptedTransport::reply(std::vector<std::uint16_t> registers)
{
    std::lock_guard<std::mutex> lock(mutex);
    script.emplace_back(std::move(registers));
}

void ScriptedTransport::silence()
{
    std::lock_guard<std::mutex> lock(mutex);
    // An empty entry stands for silence, so a reply() with no registers acts the same.
    script.emplace_back();
}

std::optional<std::vector<std::uint16_t>> ScriptedTransport::readRegisters(int address, int count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Noted before the script is consulted, so unanswered requests are listed too.
    seen.emplace_back(address, count);
    if (script.empty())
        return std::nullopt;
    std::vector<std::uint16_t> next = std::move(script.front());
    script.pop_front();
    if (next.empty())
        return std::nullopt;
    return next;
}

std::vector<std::pair<int, int>> ScriptedTransport::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

}  // namespace host
