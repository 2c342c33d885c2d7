#include "tools/web/reading_window.h"

#include "framework/json.h"
#include "meter/record_image.h"
#include "meter/signal_map.h"


namespace tools {

namespace {

// Where each charted quantity sits in the device's table.
constexpr auto kChartedRows = signalRows(kChartedSignals);

}  // namespace

void ReadingWindow::add(std::int32_t dataId, std::int64_t epochSecond, const MirovantPowerMeter_Data_t& record)
{
    Point point{epochSecond, {}};
    const RegisterBlock registers = registersOf(record);
    for (std::size_t k = 0; k < kChartedSignals.size(); ++k) {
        const MeterSignal& row = kMeterSignals[kChartedRows[k]];
        point.values[k] = static_cast<float>(signalValue(registers[row.index], row.divisor));
    }
    const std::lock_guard<std::mutex> lock(mutex);
    auto& points = meters[dataId];
    if (!points.empty() && points.back().second >= epochSecond)
        points.back() = point;
    else
        points.push_back(point);
    while (!points.empty() && points.front().second <= epochSecond - span.count())
        points.pop_front();
}

std::string ReadingWindow::seriesJson(std::int32_t dataId) const
{
    std::string times = "[";
    std::array<std::string, kChartedSignals.size()> columns;
    for (std::string& column : columns)
        column = "[";
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = meters.find(dataId);
        if (found != meters.end())
            for (const Point& point : found->second) {
                const char* separator = times.size() > 1 ? "," : "";
                times += separator + std::to_string(point.second);
                for (std::size_t k = 0; k < columns.size(); ++k)
                    columns[k] += separator + Json::valueToString(static_cast<double>(point.values[k]));
            }
    }
    std::string json = "{\"t\":" + times + "]";
    for (std::size_t k = 0; k < columns.size(); ++k)
        json += ",\"" + std::string(kChartedSignals[k]) + "\":" + columns[k] + "]";
    return json + "}";
}

std::size_t ReadingWindow::size() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::size_t points = 0;
    for (const auto& [id, series] : meters)
        points += series.size();
    return points;
}

}  // namespace tools
