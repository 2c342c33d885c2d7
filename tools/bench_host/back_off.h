// How often a meter that stopped answering is asked: on a shared line each
// of its time-outs holds up the meters after it. After three failed polls
// in a row it is asked every 2nd cycle, then every 4th, 8th, ... and at
// least once per 30 s; from its first good reply on, every cycle again.
#pragma once

#include <algorithm>
#include <chrono>

namespace tools::bench {

class BackOff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kFailuresBeforeBackOff = 3;
    static constexpr std::chrono::seconds kLongestGap{30};

    // Whether the meter is asked in `cycle` (counted from 1), at `now`.
    bool due(unsigned long cycle, Clock::time_point now) const
    {
        if (failures < kFailuresBeforeBackOff)
            return true;
        return cycle - askedCycle >= gap() || now - askedAt >= kLongestGap;
    }

    // The outcome of the poll of `cycle`, made at `now`.
    void record(bool answered, unsigned long cycle, Clock::time_point now)
    {
        failures = answered ? 0 : failures + 1;
        askedCycle = cycle;
        askedAt = now;
    }

    bool backingOff() const { return failures >= kFailuresBeforeBackOff; }

    // Cycles from one poll to the next: 2 after the third failure in a row,
    // doubling with each further one.
    unsigned long gap() const
    {
        if (failures < kFailuresBeforeBackOff)
            return 1;
        const unsigned doublings = std::min(failures - kFailuresBeforeBackOff + 1, 30u);
        return 1ul << doublings;
    }

private:
    unsigned failures = 0;
    unsigned long askedCycle = 0;
    Clock::time_point askedAt{};
};

}  // namespace tools::bench
