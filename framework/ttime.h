// Calendar form of a local time, as records carry it: 7 packed bytes. On its
// own, so that a record's layout needs neither jsoncpp nor Boost.
#pragma once

#include <cstddef>
#include <cstdint>

struct [[gnu::packed]] TTime {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};
static_assert(sizeof(TTime) == 7, "TTime is a 7-byte packed record");
static_assert(offsetof(TTime, month) == 2 && offsetof(TTime, second) == 6, "TTime field offsets");
