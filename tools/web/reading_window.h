// What the page charts over the run: the last hour of each meter's phase
// voltages, currents and total active power, one point a second (readings
// in the same second share the device's time stamp, and so its values).
// Bounded by the hour, however long the run.
#pragma once

#include "meter/record.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tools {

// The charted quantities, under the device's own names.
constexpr std::array<const char*, 7> kChartedSignals{
    {"A相相电压", "B相相电压", "C相相电压", "A相电流测量", "B相电流测量", "C相电流测量", "合相有功功率测量"}};

class ReadingWindow {
public:
    explicit ReadingWindow(std::chrono::seconds span = std::chrono::hours(1)) : span(span) {}

    // A reading of the meter `dataId`, taken at `epochSecond`; any thread.
    void add(std::int32_t dataId, std::int64_t epochSecond, const MirovantPowerMeter_Data_t& record);

    // {"t": [epoch seconds...], "A相相电压": [...], ...} as uPlot takes it.
    std::string seriesJson(std::int32_t dataId) const;
    // Points kept, over every meter.
    std::size_t size() const;

private:
    struct Point {
        std::int64_t second;
        std::array<float, kChartedSignals.size()> values;  // as the device computes them
    };
    const std::chrono::seconds span;
    mutable std::mutex mutex;
    std::map<std::int32_t, std::deque<Point>> meters;
};

}  // namespace tools
