// What the meter must publish, written out from the meter's register map on
// its own, not taken from the library's table: a wrong name, index or
// divisor there shows up as a difference from this one.
#pragma once

#include <array>

struct ExpectedSignal {
    const char* name;  // JSON member, UTF-8
    int index;         // register index in the block (address 25 + index)
    bool thousandths;  // published as count / 1000, in single precision
};

constexpr std::array<ExpectedSignal, 29> kExpectedSignals{{
    {"A相相电压", 0, false},         {"B相相电压", 1, false},
    {"C相相电压", 2, false},         {"AB相线电压", 3, false},
    {"BC相线电压", 4, false},        {"CA相线电压", 5, false},
    {"A相电流测量", 6, false},       {"B相电流测量", 7, false},
    {"C相电流测量", 8, false},       {"合相有功功率测量", 9, true},
    {"合相无功功率测量", 10, true},  {"合相视在功率测量", 11, true},
    {"A相有功功率测量", 12, true},   {"B相有功功率测量", 13, true},
    {"C相有功功率测量", 14, true},   {"A相无功功率测量", 15, true},
    {"B相无功功率测量", 16, true},   {"C相无功功率测量", 17, true},
    {"A相视在功率测量", 18, true},   {"B相视在功率测量", 19, true},
    {"C相视在功率测量", 20, true},   {"A相功率因素测量", 21, false},
    {"B相功率因素测量", 22, false},  {"C相功率因素测量", 23, false},
    {"有功电能测量", 24, true},      {"无功电能测量", 25, true},
    {"合相功率因素测量", 26, false}, {"频率测量", 27, false},
    {"平均电流测量", 28, false},
}};

constexpr const char* kExpectedTimeName = "更新时间";

// The published value of a register count, computed as the controller does.
inline double expectedValue(unsigned count, bool thousandths)
{
    const float value = thousandths ? static_cast<float>(count) / 1000.0f : static_cast<float>(count);
    return static_cast<double>(value);
}
