// How the host's Modbus layer reaches a device: one register read at a time.
// Tests script the answers; the bench host talks to a serial line.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace host {

class Transport {
public:
    virtual ~Transport() = default;
    // The `count` holding registers from `address`, or nothing when the
    // device gave no usable answer.
    virtual std::optional<std::vector<std::uint16_t>> readRegisters(int address, int count) = 0;
};

// Answers each read with the next scripted reply; an empty script, or a
// scripted silence, is no answer.
class ScriptedTransport : public Transport {
public:
    void reply(std::vector<std::uint16_t> registers);
    void silence();
    std::optional<std::vector<std::uint16_t>> readRegisters(int address, int count) override;
    // (address, count) of every read so far.
    std::vector<std::pair<int, int>> requests() const;

private:
    mutable std::mutex mutex;
    std::deque<std::vector<std::uint16_t>> script;  // an empty reply is a silence
    std::vector<std::pair<int, int>> seen;
};

}  // namespace host
