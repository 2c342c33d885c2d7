// The quantities the meter publishes, by name, and how each raw register
// count becomes its value.
#pragma once

#include "framework/json.h"
#include "meter/record.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct MeterSignal {
    const char* key;      // JSON member name (UTF-8)
    std::uint8_t index;   // register index in the record's block
    float divisor;        // applied in single precision
};

// Counts the meter reports as they stand, and counts in thousandths.
constexpr float kRawCount = 1.0f;
constexpr float kThousandths = 1000.0f;

constexpr std::array<MeterSignal, 29> kMeterSignals{{
    {"A相相电压", 0, kRawCount},
    {"B相相电压", 1, kRawCount},
    {"C相相电压", 2, kRawCount},
    {"AB相线电压", 3, kRawCount},
    {"BC相线电压", 4, kRawCount},
    {"CA相线电压", 5, kRawCount},
    {"A相电流测量", 6, kRawCount},
    {"B相电流测量", 7, kRawCount},
    {"C相电流测量", 8, kRawCount},
    {"合相有功功率测量", 9, kThousandths},
    {"合相无功功率测量", 10, kThousandths},
    {"合相视在功率测量", 11, kThousandths},
    {"A相有功功率测量", 12, kThousandths},
    {"B相有功功率测量", 13, kThousandths},
    {"C相有功功率测量", 14, kThousandths},
    {"A相无功功率测量", 15, kThousandths},
    {"B相无功功率测量", 16, kThousandths},
    {"C相无功功率测量", 17, kThousandths},
    {"A相视在功率测量", 18, kThousandths},
    {"B相视在功率测量", 19, kThousandths},
    {"C相视在功率测量", 20, kThousandths},
    {"A相功率因素测量", 21, kRawCount},
    {"B相功率因素测量", 22, kRawCount},
    {"C相功率因素测量", 23, kRawCount},
    {"有功电能测量", 24, kThousandths},
    {"无功电能测量", 25, kThousandths},
    {"合相功率因素测量", 26, kRawCount},
    {"频率测量", 27, kRawCount},
    {"平均电流测量", 28, kRawCount},
}};

// The table's row named `key`. Where the rows initialise a constant, a name
// that is not in the table does not compile.
constexpr std::size_t signalRow(std::string_view key)
{
    for (std::size_t k = 0; k < kMeterSignals.size(); ++k)
        if (key == kMeterSignals[k].key)
            return k;
    throw std::invalid_argument("not one of the meter's signals");
}

template <std::size_t N>
constexpr std::array<std::size_t, N> signalRows(const std::array<const char*, N>& keys)
{
    std::array<std::size_t, N> rows{};
    for (std::size_t k = 0; k < N; ++k)
        rows[k] = signalRow(keys[k]);
    return rows;
}

// Member holding the time of the reading as text.
constexpr const char* kReadingTimeKey = "更新时间";

// The published value of one register count.
double signalValue(std::uint16_t raw, float divisor);

// year-month-day hour:minute:second, without leading zeros.
std::string readingTimeText(const TTime& time);

// Sets the 29 quantities and the reading time of `record` as members of
// `object`; other members are left alone.
void fillSignals(Json::Value& object, const MirovantPowerMeter_Data_t& record);
