#include "tools/web/report.h"

#include "framework/json.h"
#include "meter/record_image.h"
#include "tools/history/outages.h"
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

// Starting from the infinities, the first value becomes both least and greatest. Until then the
// limits are infinite, so a reader must first know that something was added: withTable looks at
// `readings`, chartsOf at `filled`.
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

constexpr std::size_t kEnergyRow = signalRow("有功电能测量");
// The counter wraps where its register does: 65,536 counts.
const double kEnergyWrap = 65536.0 / static_cast<double>(kMeterSignals[kEnergyRow].divisor);

// The active energy counter over the period: its first and last values,
// and where it did not simply rise.
struct EnergyCount {
    std::optional<double> first;
    std::optional<double> last;
    std::int64_t wraps = 0;
    std::int64_t falls = 0;
    double largestFall = 0;
    std::int64_t firstFallAt = 0;

    // Values must come in time order, as each is compared with the one before. If the counter's
    // range were 6553.6, a drop from 6550 to 3 (6547, more than 3276.8) would be a wrap, and one
    // from 100 to 90 a fall. A drop of exactly half the range counts as a fall.
    void add(double value, std::int64_t at)
    {
        if (!first)
            first = value;
        if (last && value < *last) {
            // Down by more than half the counter's range: it wrapped.
            if (*last - value > kEnergyWrap / 2) {
                ++wraps;
            } else {
                if (falls++ == 0)
                    firstFallAt = at;
                largestFall = std::max(largestFall, *last - value);
            }
        }
        last = value;
    }
};

// A stretch with no reading and no outage to say why, in a file that kept
// no runs: bench-host was not running.
struct Unpolled {
    std::int64_t after;  // the reading before it
    std::int64_t next;   // the reading after it
};

using history::Span;

// One meter's readings, as they go by: the table from every one, the
// charts from every one or from buckets of time.
struct MeterReport {
    // Set by collect before the readings pass, because the bucket of a reading is reckoned from
    // its first second. It stays empty for a meter known by its outages alone.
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
    // Which buckets hold a reading; the extremes of the others are still infinite and must not
    // reach a chart.
    std::vector<bool> filled;
    EnergyCount energy;
    std::vector<history::Outage> outages;
    // When runs polled it, as the runs kept it; and before the first of
    // them (readings of a file that kept no runs), as its readings' spacing
    // tells it.
    std::vector<Span> runsPolled;
    std::optional<double> firstRun;
    std::optional<std::int64_t> firstLegacy;
    // The last dated reading from before the first run; later readings leave it alone, so
    // `spacing` and `unpolled` describe that early part only.
    std::optional<std::int64_t> previous;
    std::int64_t spacing = 0;  // the least seen
    std::vector<Unpolled> unpolled;

    void add(const history::StoredReading& stored, const reading::Values& decoded);
    // When it was polled: its runs' stretches, and before them the
    // stretches between its readings but those longer than ten spacings and
    // half a minute.
    std::vector<Span> polled() const;
};

// Expects a meter's readings oldest first: the energy count, the spacing and the charts each rely
// on the one before. The port and unit end up as those of the last reading added.
void MeterReport::add(const history::StoredReading& stored, const reading::Values& decoded)
{
    port = stored.port;
    unit = stored.unit;
    ++readings;
    for (std::size_t k = 0; k < decoded.size(); ++k)
        table[k].add(decoded[k]);
    // A reading without a time still counts in `readings` and the table, but has no place on a
    // time axis, in the energy count or in the spacing.
    if (!stored.readingEpoch)
        return;
    const std::int64_t at = *stored.readingEpoch;
    energy.add(decoded[kEnergyRow], at);
    // From the first run on, the runs say when the meter was polled, and spacing is not needed to
    // guess it. With no runs at all, every dated reading is judged by spacing.
    if (!firstRun || static_cast<double>(at) < *firstRun) {
        if (!firstLegacy)
            firstLegacy = at;
        // Readings in the same second are passed over, or the least spacing would become 0 and the
        // ten-spacings limit with it.
        if (previous && at > *previous) {
            const std::int64_t step = at - *previous;
            spacing = spacing == 0 ? step : std::min(spacing, step);
            // Both limits must be passed: at a spacing of 5 a step of 45 is within 50 and one of
            // 60 is a stretch unpolled; at a spacing of 1 a step of 20 is over 10 but within the
            // half minute.
            if (step > 10 * spacing && step > 30)
                unpolled.push_back({*previous, at});
        }
        previous = at;
    }
    if (!reduced) {
        times.push_back(at);
        for (std::size_t k = 0; k < kReportRows.size(); ++k)
            values[k].push_back(decoded[kReportRows[k]]);
        return;
    }
    // With buckets of 10 seconds from 1000, a reading at 1035 falls in bucket 3. The cap keeps a
    // rounded quotient from pointing past the last bucket.
    const auto bucket = std::min<std::size_t>(
        kReportBuckets - 1, static_cast<std::size_t>(static_cast<double>(at - *span.first) / bucketSeconds));
    filled[bucket] = true;
    for (std::size_t k = 0; k < kReportRows.size(); ++k)
        buckets[bucket][k].add(decoded[kReportRows[k]]);
}

// Each recorded stretch ends one span and starts the next. With a spacing of 5, readings from 100
// to 200 and from 500 to 600 give the spans 100 to 205 and 500 to 600: the last reading before a
// stretch stands for one more spacing. `previous` is set whenever `firstLegacy` is, so reading it
// at the end is valid.
std::vector<Span> MeterReport::polled() const
{
    std::vector<Span> spans = runsPolled;
    if (firstLegacy) {
        double from = static_cast<double>(*firstLegacy);
        for (const Unpolled& stretch : unpolled) {
            if (stretch.next - stretch.after <= 10 * spacing)
                continue;
            spans.push_back({from, static_cast<double>(stretch.after + std::max<std::int64_t>(spacing, 1))});
            from = static_cast<double>(stretch.next);
        }
        spans.push_back({from, static_cast<double>(*previous)});
    }
    return history::merged(std::move(spans));
}

// The parts of `spans` within `within` (both merged).
std::vector<Span> common(const std::vector<Span>& spans, const std::vector<Span>& within)
{
    std::vector<Span> both;
    for (const Span& span : spans)
        for (const Span& other : within)
            if (std::min(span.to, other.to) > std::max(span.from, other.from))
                both.push_back({std::max(span.from, other.from), std::min(span.to, other.to)});
    return history::merged(std::move(both));
}

// Every stored reading and outage of the filter, meter by meter.
std::map<std::int64_t, MeterReport> collect(const history::HistoryStore& store, const history::HistoryFilter& filter)
{
    std::map<std::int64_t, MeterReport> meters;
    const std::vector<history::StoredRun> runs = store.runs();
    const std::vector<history::StoredClockStep> steps = store.clockSteps();
    const auto polledByRuns = [&](std::int64_t dataId, MeterReport& meter) {
        meter.runsPolled = history::polledSpans(runs, steps, dataId);
        if (!meter.runsPolled.empty())
            meter.firstRun = meter.runsPolled.front().from;
    };
    for (const history::MeterSpan& span : store.spans(filter)) {
        MeterReport& meter = meters[span.dataId];
        polledByRuns(span.dataId, meter);
        meter.span = span;
        // A reduced chart has two points a bucket, so up to twice the buckets each reading can be
        // kept for no more points. Buckets also need a first time to count from.
        meter.reduced = span.readings > static_cast<std::int64_t>(2 * kReportBuckets) && span.first;
        if (meter.reduced) {
            // Counting the last second in, by the 1 added, puts the last reading inside the last
            // bucket and keeps the width above 0 when all readings share a second.
            meter.bucketSeconds = static_cast<double>(*span.last - *span.first + 1) / kReportBuckets;
            meter.buckets.resize(kReportBuckets);
            meter.filled.resize(kReportBuckets);
        }
    }
    for (history::Outage& outage : history::outagesOf(store, filter)) {
        // Asked before the lookup below, which creates the entry. A meter may have outages in the
        // period and no reading, and then still needs its runs.
        const bool known = meters.count(outage.dataId) != 0;
        MeterReport& meter = meters[outage.dataId];
        if (!known)
            polledByRuns(outage.dataId, meter);
        // Readings have not been added yet, so this gives a port and unit to meters that have none
        // to come; for the others, add overwrites it.
        if (meter.port.empty()) {
            meter.port = outage.port;
            meter.unit = outage.unit;
        }
        meter.outages.push_back(std::move(outage));
    }
    store.forEach(filter, [&](const history::StoredReading& stored) {
        // An image that yields no record is left out of every figure, so `readings` may be less
        // than the span's count.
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
    // JSON has this character only inside strings, where the escape reads back as the same
    // character: the data is unchanged for the script that uses it.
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
    // Only the two opening characters of the closing tag are replaced, by three. Searching on from
    // two further starts within the replacement, past its first character, so the same place is
    // not found again.
    for (auto at = text.find(closing); at != std::string::npos; at = text.find(closing, at + 2))
        text.replace(at, 2, "<\\/");
    return text;
}

// The charts' columns, with a time of null values wherever the line must
// break: where an outage began, and across a stretch unpolled.
class ChartColumns {
public:
    ChartColumns(const MeterReport& meter, double longestStep) : longestStep(longestStep)
    {
        // The pointers lead to members of `charts`, which keep their place as other members are
        // added. Once take has moved `charts` out they no longer belong to this object, so take
        // comes last.
        t = &(charts["t"] = Json::Value(Json::arrayValue));
        for (std::size_t k = 0; k < kReportRows.size(); ++k)
            columns[k] = &(charts[reading::deviceName(kReportRows[k])] = Json::Value(Json::arrayValue));
        // Outage starts and polled ends are two separate lists, and add walks them as one with an
        // index that moves forward only; hence the sort.
        for (const history::Outage& outage : meter.outages)
            breaks.push_back(outage.from);
        for (const Span& span : meter.polled())
            breaks.push_back(span.to);
        std::sort(breaks.begin(), breaks.end());
    }

    // Times must not go backwards. Between two points at most one break is written: with points at
    // 100 and 200 and breaks at 120 and 150, the nulls stand at 120, and 150 is skipped on the
    // next call. Where no break is known, a step longer than `longestStep` gets its nulls one
    // second after the earlier point. The first point has nothing before it to be parted from.
    template <typename ValueOf>
    void add(double at, ValueOf value)
    {
        if (previous) {
            while (nextBreak < breaks.size() && breaks[nextBreak] <= *previous)
                ++nextBreak;
            if (nextBreak < breaks.size() && breaks[nextBreak] < at)
                addBreak(breaks[nextBreak]);
            else if (at - *previous > longestStep)
                addBreak(*previous + 1);
        }
        t->append(at);
        for (std::size_t k = 0; k < kReportRows.size(); ++k)
            columns[k]->append(value(k));
        previous = at;
    }
    Json::Value take() { return std::move(charts); }

private:
    void addBreak(double at)
    {
        // Every column gets a null along with the time, as the charts match values to times by
        // position.
        t->append(at);
        for (Json::Value* column : columns)
            column->append(Json::Value());
    }

    Json::Value charts;
    Json::Value* t = nullptr;
    std::array<Json::Value*, kReportRows.size()> columns{};
    std::vector<double> breaks;
    std::size_t nextBreak = 0;
    std::optional<double> previous;
    const double longestStep;
};

Json::Value chartsOf(const MeterReport& meter)
{
    if (!meter.reduced) {
        const double spacing = static_cast<double>(std::max<std::int64_t>(meter.spacing, 1));
        // Ten spacings but at least half a minute: a spacing of 5 allows steps of 50 seconds, one
        // of 2 allows 30. A spacing of 0, where none was measured, counts as 1.
        ChartColumns charts(meter, std::max(10 * spacing, 30.0));
        for (std::size_t row = 0; row < meter.times.size(); ++row)
            charts.add(static_cast<double>(meter.times[row]), [&](std::size_t k) { return meter.values[k][row]; });
        return charts.take();
    }
    // Two points a bucket: its least values at its start, its greatest in
    // its middle. A bucket without readings breaks the line.
    ChartColumns charts(meter, 1.25 * meter.bucketSeconds);
    const double start = static_cast<double>(*meter.span.first);
    for (std::size_t bucket = 0; bucket < meter.buckets.size(); ++bucket) {
        // Skipping is enough to break the line. With buckets of 100 seconds, neighbouring points
        // are 50 apart; across one empty bucket they are 150 apart, more than the 125 allowed, and
        // add writes the nulls.
        if (!meter.filled[bucket])
            continue;
        const double at = start + static_cast<double>(bucket) * meter.bucketSeconds;
        const auto& extremes = meter.buckets[bucket];
        charts.add(at, [&](std::size_t k) { return extremes[k].least; });
        charts.add(at + meter.bucketSeconds / 2, [&](std::size_t k) { return extremes[k].greatest; });
    }
    return charts.take();
}

// The period a meter's share with a current reading is taken of: from its
// first reading or outage to its last, within the filter's bounds.
struct Period {
    double from = 0;
    double to = 0;
};

// Readings, outages and polled spans each widen the period, and the filter's bounds then cut it.
// Nothing to widen it gives no period, and a cut may leave one that is empty or reversed, which
// the caller has to check for.
std::optional<Period> periodOf(const MeterReport& meter, const std::vector<Span>& polled,
                               const history::HistoryFilter& filter)
{
    std::optional<Period> period;
    const auto widen = [&](double from, double to) {
        if (!period)
            period = Period{from, to};
        period->from = std::min(period->from, from);
        period->to = std::max(period->to, to);
    };
    if (meter.span.first && meter.span.last)
        widen(static_cast<double>(*meter.span.first), static_cast<double>(*meter.span.last));
    for (const history::Outage& outage : meter.outages)
        widen(outage.from, outage.until());
    for (const Span& span : polled)
        widen(span.from, span.to);
    if (period && filter.since)
        period->from = std::max(period->from, static_cast<double>(*filter.since));
    // `until` is a whole second that is itself included: 1000 lets the period run to 1001.
    if (period && filter.until)
        period->to = std::min(period->to, static_cast<double>(*filter.until) + 1);
    return period;
}

Json::Value outageJson(const history::Outage& outage)
{
    Json::Value entry;
    entry["from"] = outage.from;
    entry["to"] = outage.to;
    entry["seconds"] = outage.seconds();
    entry["clockStep"] = outage.clockStep;
    entry["kind"] = outage.kind;
    entry["failedPolls"] = static_cast<Json::Int64>(outage.failedPolls);
    entry["end"] = history::endName(outage.end);
    return entry;
}

Json::Value energyJson(const EnergyCount& energy)
{
    Json::Value entry;
    // No dated reading: the entry stays null rather than showing zeros.
    if (!energy.first)
        return entry;
    entry["first"] = *energy.first;
    entry["last"] = *energy.last;
    // Each wrap adds back one range: with a range of 6553.6, going from 6550 to 3.6 over one wrap
    // is 3.6 - 6550 + 6553.6 = 7.2. Falls are not made up for: 100, 90, 95 gives -5, and `falls`
    // tells why.
    entry["over"] = *energy.last - *energy.first + static_cast<double>(energy.wraps) * kEnergyWrap;
    entry["wraps"] = static_cast<Json::Int64>(energy.wraps);
    entry["falls"] = static_cast<Json::Int64>(energy.falls);
    entry["largestFall"] = energy.largestFall;
    entry["firstFallAt"] = energy.falls ? Json::Value(static_cast<Json::Int64>(energy.firstFallAt)) : Json::Value();
    return entry;
}

// The minimum, mean and maximum of every quantity, from every reading.
Json::Value withTable(Json::Value& entry, const MeterReport& meter)
{
    Json::Value& table = entry["table"] = Json::Value(Json::arrayValue);
    // Without readings the mean would divide by zero and the limits be infinite, so the table
    // stays an empty array.
    if (meter.readings == 0)
        return entry;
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

// Its share of the period with a current reading, and of the time it was
// polled, and the stretches no run polled it: outages and those stretches
// are never counted as available, nor counted twice.
void addAvailability(Json::Value& entry, const MeterReport& meter, const history::HistoryFilter& filter)
{
    const std::vector<Span> polled = meter.polled();
    // Set before the early return, so that the entry has the list even when there is no period to
    // measure.
    Json::Value& gaps = entry["unpolled"] = Json::Value(Json::arrayValue);
    const auto period = periodOf(meter, polled, filter);
    if (!period || period->to <= period->from)
        return;
    const auto gap = [&](double from, double to) {
        Json::Value stretch;
        stretch["from"] = from;
        stretch["to"] = to;
        gaps.append(stretch);
    };
    double from = period->from;
    for (const Span& span : polled) {
        // Uncovered time of a second or less is not listed, as times of whole seconds can leave
        // that much between spans.
        if (span.from > from + 1 && span.from <= period->to)
            gap(from, span.from);
        from = std::max(from, span.to);
    }
    if (from + 1 < period->to)
        gap(from, period->to);
    std::vector<Span> outages;
    for (const history::Outage& outage : meter.outages)
        outages.push_back({outage.from, outage.until()});
    const double length = period->to - period->from;
    const double polledSeconds = history::secondsCovered(polled, period->from, period->to);
    // An outage counts only where the meter was polled. In a period of 0 to 1000, polled 0 to 600
    // and 700 to 1000 with an outage from 550 to 650, 900 seconds were polled and 50 were out, so
    // 850 were available: 0.85 of the period and about 0.944 of the polled time. The 100 seconds
    // unpolled lower the first share and not the second.
    const double out = history::secondsCovered(common(history::merged(outages), polled), period->from, period->to);
    const double available = std::max(0.0, polledSeconds - out);
    entry["period"]["from"] = period->from;
    entry["period"]["to"] = period->to;
    entry["secondsPolled"] = polledSeconds;
    entry["secondsWithout"] = length - available;
    entry["secondsOut"] = out;
    entry["availability"] = std::min(1.0, available / length);
    // Null when nothing was polled: a share of no time is neither 0 nor 1.
    entry["availabilityPolled"] = polledSeconds > 0 ? Json::Value(std::min(1.0, available / polledSeconds)) : Json::Value();
}

Json::Value meterJson(std::int64_t dataId, const MeterReport& meter, const history::HistoryFilter& filter)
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
    Json::Value& outages = entry["outages"] = Json::Value(Json::arrayValue);
    for (const history::Outage& outage : meter.outages)
        outages.append(outageJson(outage));
    entry["energy"] = energyJson(meter.energy);
    addAvailability(entry, meter, filter);
    return withTable(entry, meter);
}

// JSON this program wrote, as a value.
Json::Value valueOf(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    return value;
}

void writeHtml(const std::string& reportJson, std::ostream& out)
{
    // Scripts run in the order they stand, so the chart library and REPORT are there before the
    // scripts that follow them, and the elements of the body before them all.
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

// The wall clock's steps within the filter's period: at (the clock just
// after), and by how many seconds.
// Where a meter's readings of the filter are minutes' aggregates; null where
// none are.
Json::Value minutesJson(const history::HistoryStore& store, history::HistoryFilter filter, std::int64_t dataId)
{
    filter.dataId = dataId;
    const auto spans = store.minuteSpans(filter);
    if (spans.empty())
        return Json::Value();
    Json::Value kept;
    kept["first"] = static_cast<Json::Int64>(spans.front().first);
    kept["last"] = static_cast<Json::Int64>(spans.front().last);
    kept["minutes"] = static_cast<Json::Int64>(spans.front().minutes);
    return kept;
}

// The wall clock's steps within the filter's period: at (the clock just
// after), and by how many seconds.
Json::Value clockStepsJson(const history::HistoryStore& store, const history::HistoryFilter& filter)
{
    Json::Value steps(Json::arrayValue);
    for (const history::StoredClockStep& step : store.clockSteps()) {
        // The same inclusive end as in periodOf: with `until` 1000 a step at 1000.7 is kept and
        // one at 1001 is not.
        if ((filter.since && step.atEpoch < static_cast<double>(*filter.since)) ||
            (filter.until && step.atEpoch >= static_cast<double>(*filter.until) + 1))
            continue;
        Json::Value entry;
        entry["at"] = step.atEpoch;
        entry["step"] = step.step;
        steps.append(entry);
    }
    return steps;
}

}  // namespace

ReportSummary writeReport(const history::HistoryStore& store, const history::HistoryFilter& filter,
                          const std::string& title, std::ostream& out,
                          const std::map<std::int64_t, reading::ProfilePtr>& profiles)
{
    const auto meters = collect(store, filter);
    ReportSummary summary;
    Json::Value report;
    report["title"] = title;
    report["buckets"] = static_cast<Json::UInt64>(kReportBuckets);
    report["meters"] = Json::Value(Json::arrayValue);
    for (const auto& [dataId, meter] : meters) {
        if (meter.readings == 0 && meter.outages.empty())
            continue;
        Json::Value entry = meterJson(dataId, meter, filter);
        entry["minutes"] = minutesJson(store, filter, dataId);
        // Its tables and axes in the units its profile gives, or counts.
        const auto profile = profiles.find(dataId);
        entry["units"] = valueOf(reading::unitsJson(profile == profiles.end() ? nullptr : profile->second.get()));
        report["meters"].append(std::move(entry));
        summary.readings += meter.readings;
        summary.outages += static_cast<std::int64_t>(meter.outages.size());
        ++summary.meters;
        summary.reduced = summary.reduced || meter.reduced;
    }
    report["clockSteps"] = clockStepsJson(store, filter);
    // The view of the quantities, as the page gets it from /api/quantities.
    report["quantities"] = valueOf(reading::quantitiesJson());
    writeHtml(reading::written(report, false), out);
    return summary;
}

std::string storedChartsJson(const history::HistoryStore& store, const history::HistoryFilter& filter)
{
    auto meters = collect(store, filter);
    const auto found = filter.dataId ? meters.find(*filter.dataId) : meters.end();
    if (found == meters.end()) {
        MeterReport none;
        return reading::written(meterJson(filter.dataId.value_or(0), none, filter), false);
    }
    Json::Value entry = meterJson(found->first, found->second, filter);
    entry.removeMember("table");
    entry["minutes"] = minutesJson(store, filter, found->first);
    entry["clockSteps"] = clockStepsJson(store, filter);
    return reading::written(entry, false);
}

}  // namespace tools::web
