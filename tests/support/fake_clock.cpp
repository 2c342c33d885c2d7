/*
 * Defines time() for the whole process from three atomics: the frozen time or the real clock, plus
 * an offset. advance() adds to the offset, while freeze() and release() reset it, so earlier
 * shifts do not carry over.
 */
#include "tests/support/fake_clock.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> frozen{false};
std::atomic<std::time_t> frozenAt{0};
std::atomic<std::time_t> offset{0};

std::time_t realNow()
{
    // Uses clock_gettime, because calling time() here would come back to the replacement below and
    // recurse.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}
}  // namespace

extern "C" std::time_t time(std::time_t* out)
{
    const std::time_t now = (frozen ? frozenAt.load() : realNow()) + offset.load();
    if (out != nullptr)
        *out = now;
    return now;
}

namespace fake_clock {

void freeze(std::time_t at)
{
    offset = 0;
    frozenAt = at;
    frozen = true;
}

void advance(std::time_t seconds) { offset += seconds; }

void release()
{
    frozen = false;
    offset = 0;
}

void useZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

void useUtc() { useZone("UTC0"); }

}  // namespace fake_clock
