// Every time the bench tools print, store or parse, in one place: a
// record's calendar time, the local and UTC clock, and local times typed by
// a person.
#pragma once

#include "framework/ttime.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tools::reading {

using WallClock = std::chrono::system_clock;

// Time that passed: a clock that no step of the wall clock moves (NTP at
// boot, a person setting it) and that counts a suspended system's sleep
// too, so that an outage lasts as long as it really did.
struct Elapsed {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Elapsed>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Seconds from `from` to `to`.
inline double secondsBetween(Elapsed::time_point from, Elapsed::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Reads the local time zone once, before any thread asks for a local time.
// Without TZ set, glibc reads /etc/localtime anew at every mktime.
void settleTimeZone();

// A record's time as it is stored and exported: "2026-12-18 07:04:09".
std::string isoTime(const TTime& time);
// The record's local calendar time as seconds since 1970; nothing if it is
// no such time (a zero record).
std::optional<std::int64_t> epochOf(const TTime& time);

// The local clock: "2026-12-18 07:04:09", and "07:04:09".
std::string localTime(WallClock::time_point at);
std::string localClock(WallClock::time_point at);
// The UTC clock with milliseconds: "2026-12-18T06:04:09.123Z".
std::string utcMillis(WallClock::time_point at);
// A time as utcMillis() writes it; nothing if it is not one.
std::optional<WallClock::time_point> parseUtcMillis(const std::string& text);

// A local calendar time as a person types it, "2026-12-18", "2026-12-18
// 07:30" or "2026-12-18 07:30:15" (or with a T), as seconds since 1970;
// nothing if it is not such a time.
std::optional<std::int64_t> parseLocalTime(const std::string& text);
// What parseLocalTime takes, for messages: "a local time such as ...".
extern const char* const kLocalTimeForm;

// A stretch of time as a person says it: "42 s", "4 min 12 s", "3 h 5 min".
std::string durationText(std::chrono::seconds length);

std::int64_t epochSecond(WallClock::time_point at);

}  // namespace tools::reading
