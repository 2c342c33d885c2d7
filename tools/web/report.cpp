#include "tools/web/report.h"

#include "framework/json.h"
#include "meter/record_image.h"
#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"
#include "tools/web/assets.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tools::web {

namespace {

using reading::kReportRows;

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
    history::MeterSpan span;
    std::string port;
    std::optional<int> unit;
    std::int64_t readings = 0;
    std::array<Extremes, kMeterSignals.size()> table;
    bool reduced = false;
    double bucketSeconds = 1;
    // Every reading, when there are few enough.
    std::vector<std::int64_t> times;
    std::array<std::vector<double>, kReportRows.size()> values;
    // Otherwise the extremes of each bucket.
    std::vector<std::array<Extremes, kReportRows.size()>> buckets;
    std::vector<bool> filled;

    void add(const history::StoredReading& stored, const reading::Values& decoded);
};

void MeterReport::add(const history::StoredReading& stored, const reading::Values& decoded)
{
    port = stored.port;
    unit = stored.unit;
    ++readings;
    for (std::size_t k = 0; k < decoded.size(); ++k)
        table[k].add(decoded[k]);
    if (!stored.readingEpoch)
        return;
    if (!reduced) {
        times.push_back(*stored.readingEpoch);
        for (std::size_t k = 0; k < kReportRows.size(); ++k)
            values[k].push_back(decoded[kReportRows[k]]);
        return;
    }
    const auto bucket = std::min<std::size_t>(
        kReportBuckets - 1,
        static_cast<std::size_t>(static_cast<double>(*stored.readingEpoch - *span.first) / bucketSeconds));
    filled[bucket] = true;
    for (std::size_t k = 0; k < kReportRows.size(); ++k)
        buckets[bucket][k].add(decoded[kReportRows[k]]);
}

// Every stored reading of the filter, meter by meter.
std::map<std::int64_t, MeterReport> collect(const history::HistoryStore& store, const history::HistoryFilter& filter)
{
    std::map<std::int64_t, MeterReport> meters;
    for (const history::MeterSpan& span : store.spans(filter)) {
        MeterReport& meter = meters[span.dataId];
        meter.span = span;
        meter.reduced = span.readings > static_cast<std::int64_t>(2 * kReportBuckets) && span.first;
        if (meter.reduced) {
            meter.bucketSeconds = static_cast<double>(*span.last - *span.first + 1) / kReportBuckets;
            meter.buckets.resize(kReportBuckets);
            meter.filled.resize(kReportBuckets);
        }
    }
    store.forEach(filter, [&](const history::StoredReading& stored) {
        const auto record = recordOf(stored.image.data(), stored.image.size());
        const auto found = meters.find(stored.dataId);
        if (record && found != meters.end())
            found->second.add(stored, reading::decode(*record));
        return true;
    });
    return meters;
}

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
std::string inlined(const char* path, const char* tag)
{
    const Asset* asset = findAsset(path);
    if (asset == nullptr)
        throw std::logic_error(std::string("the report's ") + path + " is missing from the build");
    std::string text = asset->text();
    const std::string closing = std::string("</") + tag;
    for (auto at = text.find(closing); at != std::string::npos; at = text.find(closing, at + 2))
        text.replace(at, 2, "<\\/");
    return text;
}

Json::Value chartsOf(const MeterReport& meter)
{
    Json::Value charts;
    Json::Value& t = charts["t"] = Json::Value(Json::arrayValue);
    std::array<Json::Value*, kReportRows.size()> columns{};
    for (std::size_t k = 0; k < kReportRows.size(); ++k)
        columns[k] = &(charts[reading::deviceName(kReportRows[k])] = Json::Value(Json::arrayValue));
    if (!meter.reduced) {
        for (std::size_t row = 0; row < meter.times.size(); ++row) {
            t.append(static_cast<Json::Int64>(meter.times[row]));
            for (std::size_t k = 0; k < kReportRows.size(); ++k)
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
        for (std::size_t k = 0; k < kReportRows.size(); ++k) {
            columns[k]->append(meter.buckets[bucket][k].least);
            columns[k]->append(meter.buckets[bucket][k].greatest);
        }
    }
    return charts;
}

Json::Value meterJson(std::int64_t dataId, const MeterReport& meter)
{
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
    return entry;
}

Json::Value quantitiesValue()
{
    Json::CharReaderBuilder builder;
    const std::string& text = reading::quantitiesJson();
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    return value;
}

void writeHtml(const std::string& reportJson, std::ostream& out)
{
    out << "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>History</title>\n<style>\n"
        << inlined("/uPlot.min.css", "style") << "\n"
        << inlined("/app.css", "style") << "\n"
        << inlined("/report.css", "style") << "\n</style>\n</head>\n<body>\n"
        << "<header><h1>History</h1><span id=\"span\"></span></header>\n<main id=\"meters\"></main>\n"
        << "<script>\n" << inlined("/uPlot.min.js", "script") << "\n</script>\n"
        << "<script>\nconst REPORT = " << scriptSafe(reportJson) << ";\n</script>\n"
        << "<script>\n" << inlined("/common.js", "script") << "\n</script>\n"
        << "<script>\n" << inlined("/report.js", "script") << "\n</script>\n"
        << "</body>\n</html>\n";
}

}  // namespace

ReportSummary writeReport(const history::HistoryStore& store, const history::HistoryFilter& filter,
                          const std::string& title, std::ostream& out)
{
    const auto meters = collect(store, filter);
    ReportSummary summary;
    Json::Value report;
    report["title"] = title;
    report["buckets"] = static_cast<Json::UInt64>(kReportBuckets);
    report["meters"] = Json::Value(Json::arrayValue);
    for (const auto& [dataId, meter] : meters) {
        if (meter.readings == 0)
            continue;
        report["meters"].append(meterJson(dataId, meter));
        summary.readings += meter.readings;
        ++summary.meters;
        summary.reduced = summary.reduced || meter.reduced;
    }
    // The view of the quantities, as the page gets it from /api/quantities.
    report["quantities"] = quantitiesValue();
    writeHtml(reading::written(report, false), out);
    return summary;
}

}  // namespace tools::web
