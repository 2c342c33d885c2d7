#include "tools/web/report.h"

#include "framework/json.h"
#include "meter/record_image.h"
#include "meter/signal_map.h"
#include "tools/bench_host/output.h"
#include "tools/web/assets.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

namespace tools {

namespace {

// The quantities the report charts, chart by chart.
constexpr std::array<const char*, 8> kReportCharted{{"A相相电压", "B相相电压", "C相相电压", "A相电流测量", "B相电流测量",
                                                     "C相电流测量", "合相有功功率测量", "有功电能测量"}};

constexpr auto kReportChartedRows = signalRows(kReportCharted);

struct Extremes {
    double least = std::numeric_limits<double>::infinity();
    double greatest = -std::numeric_limits<double>::infinity();
    double sum = 0;
    void add(double value)
    {
        least = std::min(least, value);
        greatest = std::max(greatest, value);
        sum += value;
    }
};

// One meter's readings, as they go by: the table from every one, the
// charts from every one or from buckets of time.
struct MeterReport {
    MeterSpan span;
    std::string port;
    std::optional<int> unit;
    std::int64_t readings = 0;
    std::array<Extremes, kMeterSignals.size()> table;
    bool reduced = false;
    double bucketSeconds = 1;
    // Every reading, when there are few enough.
    std::vector<std::int64_t> times;
    std::array<std::vector<double>, kReportCharted.size()> values;
    // Otherwise the extremes of each bucket.
    std::vector<std::array<Extremes, kReportCharted.size()>> buckets;
    std::vector<bool> filled;
};

// A JSON text safe inside a <script> element: nothing in it can close one.
std::string scriptSafe(const std::string& json)
{
    std::string safe;
    safe.reserve(json.size());
    for (const char c : json)
        safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return safe;
}

// Script or style text inlined as it stands, but for a closing tag.
std::string inlined(const Asset* asset, const char* tag)
{
    if (asset == nullptr)
        throw std::logic_error("a report asset is missing from the build");
    std::string text = asset->text();
    const std::string closing = std::string("</") + tag;
    for (auto at = text.find(closing); at != std::string::npos; at = text.find(closing, at + 2))
        text.replace(at, 2, "<\\/");
    return text;
}

Json::Value chartsOf(const MeterReport& meter)
{
    Json::Value charts;
    Json::Value& t = charts["t"];
    t = Json::Value(Json::arrayValue);
    std::array<Json::Value*, kReportCharted.size()> columns{};
    for (std::size_t k = 0; k < kReportCharted.size(); ++k) {
        columns[k] = &charts[kReportCharted[k]];
        *columns[k] = Json::Value(Json::arrayValue);
    }
    if (!meter.reduced) {
        for (std::size_t row = 0; row < meter.times.size(); ++row) {
            t.append(static_cast<Json::Int64>(meter.times[row]));
            for (std::size_t k = 0; k < kReportCharted.size(); ++k)
                columns[k]->append(meter.values[k][row]);
        }
        return charts;
    }
    // Two points a bucket: its least values at its start, its greatest in
    // its middle.
    const double start = static_cast<double>(*meter.span.first);
    for (std::size_t bucket = 0; bucket < meter.buckets.size(); ++bucket) {
        if (!meter.filled[bucket])
            continue;
        const double at = start + static_cast<double>(bucket) * meter.bucketSeconds;
        t.append(at);
        t.append(at + meter.bucketSeconds / 2);
        for (std::size_t k = 0; k < kReportCharted.size(); ++k) {
            columns[k]->append(meter.buckets[bucket][k].least);
            columns[k]->append(meter.buckets[bucket][k].greatest);
        }
    }
    return charts;
}

}  // namespace

ReportSummary writeReport(const HistoryStore& store, const HistoryFilter& filter, const std::string& title,
                          std::ostream& out)
{
    std::map<std::int64_t, MeterReport> meters;
    for (const MeterSpan& span : store.spans(filter)) {
        MeterReport& meter = meters[span.dataId];
        meter.span = span;
        meter.reduced = span.readings > static_cast<std::int64_t>(2 * kReportBuckets) && span.first;
        if (meter.reduced) {
            meter.bucketSeconds = static_cast<double>(*span.last - *span.first + 1) / kReportBuckets;
            meter.buckets.resize(kReportBuckets);
            meter.filled.resize(kReportBuckets);
        }
    }
    store.forEach(filter, [&](const StoredReading& reading) {
        const auto record = recordOf(reading.image.data(), reading.image.size());
        const auto found = meters.find(reading.dataId);
        if (!record || found == meters.end())
            return true;
        MeterReport& meter = found->second;
        meter.port = reading.port;
        meter.unit = reading.unit;
        ++meter.readings;
        const RegisterBlock registers = registersOf(*record);
        std::array<double, kMeterSignals.size()> values;
        for (std::size_t k = 0; k < kMeterSignals.size(); ++k) {
            values[k] = signalValue(registers[kMeterSignals[k].index], kMeterSignals[k].divisor);
            meter.table[k].add(values[k]);
        }
        if (!reading.readingEpoch)
            return true;
        if (!meter.reduced) {
            meter.times.push_back(*reading.readingEpoch);
            for (std::size_t k = 0; k < kReportCharted.size(); ++k)
                meter.values[k].push_back(values[kReportChartedRows[k]]);
            return true;
        }
        const auto bucket = std::min<std::size_t>(
            kReportBuckets - 1,
            static_cast<std::size_t>(static_cast<double>(*reading.readingEpoch - *meter.span.first) / meter.bucketSeconds));
        meter.filled[bucket] = true;
        for (std::size_t k = 0; k < kReportCharted.size(); ++k)
            meter.buckets[bucket][k].add(values[kReportChartedRows[k]]);
        return true;
    });

    ReportSummary summary;
    Json::Value report;
    report["title"] = title;
    report["buckets"] = static_cast<Json::UInt64>(kReportBuckets);
    report["meters"] = Json::Value(Json::arrayValue);
    for (const auto& [dataId, meter] : meters) {
        if (meter.readings == 0)
            continue;
        Json::Value entry;
        entry["dataId"] = static_cast<Json::Int64>(dataId);
        entry["port"] = meter.port;
        entry["unit"] = meter.unit ? Json::Value(*meter.unit) : Json::Value();
        entry["readings"] = static_cast<Json::Int64>(meter.readings);
        entry["first"] = meter.span.first ? Json::Value(static_cast<Json::Int64>(*meter.span.first)) : Json::Value();
        entry["last"] = meter.span.last ? Json::Value(static_cast<Json::Int64>(*meter.span.last)) : Json::Value();
        entry["reduced"] = meter.reduced;
        entry["charts"] = chartsOf(meter);
        Json::Value& table = entry["table"];
        for (std::size_t k = 0; k < kMeterSignals.size(); ++k) {
            Json::Value row;
            row["name"] = kMeterSignals[k].key;
            row["min"] = meter.table[k].least;
            row["mean"] = meter.table[k].sum / static_cast<double>(meter.readings);
            row["max"] = meter.table[k].greatest;
            table.append(row);
        }
        report["meters"].append(entry);
        summary.readings += meter.readings;
        ++summary.meters;
        summary.reduced = summary.reduced || meter.reduced;
    }

    out << "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>History</title>\n<style>\n"
        << inlined(findAsset("/uPlot.min.css"), "style") << "\n"
        << inlined(findAsset("/report.css"), "style") << "\n</style>\n</head>\n<body>\n"
        << "<header><h1>History</h1><span id=\"span\"></span></header>\n<main id=\"meters\"></main>\n"
        << "<script>\n" << inlined(findAsset("/uPlot.min.js"), "script") << "\n</script>\n"
        << "<script>\n" << inlined(findAsset("/quantities.js"), "script") << "\n</script>\n"
        << "<script>\nconst REPORT = " << scriptSafe(written(report, false)) << ";\n</script>\n"
        << "<script>\n" << inlined(findAsset("/report.js"), "script") << "\n</script>\n"
        << "</body>\n</html>\n";
    return summary;
}

}  // namespace tools
