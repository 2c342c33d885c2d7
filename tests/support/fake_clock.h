// The test process's wall clock. It replaces libc's time(), which Boost's
// second_clock reads, so the loaded library sees the same clock.
#pragma once

#include <ctime>

namespace fake_clock {

// time() answers `at` until released.
void freeze(std::time_t at);
// Moves the clock, frozen or not, by `seconds`.
void advance(std::time_t seconds);
// Back to the real clock.
void release();

// The local time zone of the test process is UTC, so calendar fields are
// predictable.
void useUtc();
// Another local time zone, as a POSIX TZ text ("CST-8" is eight hours
// ahead of UTC), which needs no zone database.
void useZone(const char* zone);

}  // namespace fake_clock
