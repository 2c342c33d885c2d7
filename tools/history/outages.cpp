#include "tools/history/outages.h"

#include "tools/reading/reading.h"
#include "tools/reading/time_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace tools::history {

namespace {

reading::WallClock::time_point timeAt(double epoch)
{
    return reading::WallClock::time_point(std::chrono::duration_cast<reading::WallClock::duration>(
        std::chrono::duration<double>(epoch)));
}

std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    // Quotes within the field are doubled, so a"b is written as "a""b".
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// An outage being followed through the changes: where it began, on both
// clocks where its run kept both.
struct Following {
    Outage outage;
    std::optional<double> fromSteady;
    std::optional<std::int64_t> run;
};

// Takes the kind from the first failing change only, so later failures do not alter it. State and
// failed polls are left for outagesOf, which fills them from this same change and updates them
// with each failing one that follows.
Following begun(const StoredChange& change)
{
    Following open;
    open.outage.dataId = change.dataId;
    open.outage.port = change.port;
    open.outage.unit = change.unit;
    open.outage.from = change.atEpoch;
    open.outage.kind = change.kind;
    open.fromSteady = change.steady;
    open.run = change.run;
    return open;
}

// Ends `open` at `to`, and gives its length: by the clock of time passed
// where both ends have it, else by the wall clock.
Outage ended(Following open, double to, std::optional<double> toSteady, Outage::End end,
             const std::vector<StoredClockStep>& steps)
{
    Outage& outage = open.outage;
    outage.to = to;
    outage.end = end;
    if (open.fromSteady && toSteady) {
        // Steady times differ only by time passed. An outage from 1000 to 4610 on the wall clock
        // and from 100 to 110 steady, with a step of 3600 between, has a length of 10 and a
        // clockStep of 3600, so until() gives 1010, not 4610.
        outage.length = std::max(0.0, *toSteady - *open.fromSteady);
        // Steady times count from the start of their own run, so only that run's steps can be
        // compared. A step at the very start of the outage is left out, one at its very end is
        // counted.
        for (const StoredClockStep& step : steps)
            if (open.run && step.run == *open.run && step.steady > *open.fromSteady && step.steady <= *toSteady)
                outage.clockStep += step.step;
    } else {
        outage.length = std::max(0.0, to - outage.from);
    }
    return outage;
}

}  // namespace

const char* endName(Outage::End end)
{
    switch (end) {
    case Outage::End::ReadingAgain: return "reading again";
    case Outage::End::RunStopped: return "run stopped";
    case Outage::End::RunCut: return "run cut short";
    case Outage::End::Open: return "still open";
    }
    return "";
}

std::vector<Outage> outagesOf(const HistoryStore& store, const HistoryFilter& filter)
{
    std::map<std::int64_t, StoredRun> runs;
    for (StoredRun& run : store.runs())
        runs.emplace(run.id, std::move(run));
    const std::vector<StoredClockStep> steps = store.clockSteps();
    std::vector<Outage> found;
    // By meter, and for runs that kept their own, by run too: an outage
    // never reaches past the run that saw it.
    std::map<std::pair<std::int64_t, std::int64_t>, Following> open;
    // A run that stored no runs and ended without a word (a power cut)
    // stored no end of its meters' outages; a reading of a later run ends
    // them.
    const auto closedByReading = [&](const Following& outage, std::optional<double> before) {
        const auto reading = store.firstReadingAfter(outage.outage.dataId, outage.outage.from);
        if (!reading || (before && *reading >= *before))
            return false;
        found.push_back(ended(outage, *reading, std::nullopt, Outage::End::ReadingAgain, steps));
        return true;
    };
    for (const StoredChange& change : store.changes(filter)) {
        const auto key = std::make_pair(change.run.value_or(0), change.dataId);
        auto current = open.find(key);
        const bool failing = reading::failingState(change.state);
        if (!change.run && current != open.end() && failing && closedByReading(current->second, change.atEpoch)) {
            open.erase(current);
            current = open.end();
        }
        if (failing) {
            if (current == open.end())
                current = open.emplace(key, begun(change)).first;
            Outage& outage = current->second.outage;
            outage.state = change.state;
            outage.failedPolls = std::max(outage.failedPolls, change.failedPolls);
            continue;
        }
        if (current == open.end())
            continue;
        current->second.outage.failedPolls = std::max(current->second.outage.failedPolls, change.failedPolls);
        found.push_back(ended(current->second, change.atEpoch, change.steady,
                              change.state == kStoppedState ? Outage::End::RunStopped : Outage::End::ReadingAgain,
                              steps));
        open.erase(current);
    }
    // The file's latest time, which a scan of every change finds: only for
    // an outage of a run that kept no runs.
    std::optional<double> latestKnown;
    const auto latest = [&] {
        if (!latestKnown)
            latestKnown = store.latestEpoch().value_or(0);
        return *latestKnown;
    };
    const std::int64_t latestRun = runs.empty() ? 0 : runs.rbegin()->first;
    for (auto& [key, outage] : open) {
        const auto run = outage.run ? runs.find(*outage.run) : runs.end();
        if (run == runs.end()) {
            if (!closedByReading(outage, std::nullopt))
                found.push_back(ended(outage, std::max(latest(), outage.outage.from), std::nullopt, Outage::End::Open,
                                      steps));
            continue;
        }
        // It lasted as long as its run did: to the run's last commit.
        const Outage::End end = run->second.stopped   ? Outage::End::RunStopped
                                : run->first < latestRun ? Outage::End::RunCut
                                                         : Outage::End::Open;
        found.push_back(ended(outage, run->second.last, run->second.lastSteady, end, steps));
    }
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const Outage& outage) {
                                   return (filter.since && outage.until() < static_cast<double>(*filter.since)) ||
                                          (filter.until && outage.from >= static_cast<double>(*filter.until) + 1);
                               }),
                found.end());
    std::stable_sort(found.begin(), found.end(), [](const Outage& a, const Outage& b) {
        return a.from != b.from ? a.from < b.from : a.dataId < b.dataId;
    });
    return found;
}

LastKnown lastKnown(const HistoryStore& store, std::int64_t dataId)
{
    LastKnown known;
    known.latest = store.latestReading(dataId);
    HistoryFilter filter;
    filter.dataId = dataId;
    const std::vector<Outage> outages = outagesOf(store, filter);
    if (outages.empty() || outages.back().end == Outage::End::ReadingAgain)
        return known;
    // Unless a later run read it without failing first.
    const Outage& last = outages.back();
    // outagesOf sorts by start, so `last` is the outage that began latest. A reading at or after
    // that start shows the meter has answered since.
    if (known.latest && known.latest->readingEpoch && static_cast<double>(*known.latest->readingEpoch) >= last.from)
        return known;
    known.outage = last;
    return known;
}

std::vector<Span> polledSpans(const std::vector<StoredRun>& runs, const std::vector<StoredClockStep>& steps,
                              std::int64_t dataId)
{
    std::vector<Span> spans;
    for (const StoredRun& run : runs) {
        if (std::find(run.dataIds.begin(), run.dataIds.end(), dataId) == run.dataIds.end())
            continue;
        // A stretch for each part of the run between the clock's steps, on
        // the wall clock that part kept.
        double from = 0, offset = 0;
        // A run started at 1000 that lasted 100 seconds, with a step of +3600 at 40, gives 1000 to
        // 1040 and 4640 to 4700. The steps must come in the order of their steady times: one at or
        // before `from` is passed over.
        for (const StoredClockStep& step : steps) {
            if (step.run != run.id || step.steady <= from || step.steady > run.lastSteady)
                continue;
            spans.push_back({run.started + offset + from, run.started + offset + step.steady});
            from = step.steady;
            offset += step.step;
        }
        spans.push_back({run.started + offset + from, run.started + offset + run.lastSteady});
    }
    // A step backwards makes stretches overlap: with -30 instead, 1000 to 1040 and 1010 to 1070
    // become 1000 to 1070.
    return merged(std::move(spans));
}

std::vector<Span> merged(std::vector<Span> spans)
{
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    std::vector<Span> joined;
    for (const Span& span : spans) {
        // Sorting by start means only the last joined span can touch the next. The larger end is
        // kept because a span may lie wholly inside the one before.
        if (!joined.empty() && span.from <= joined.back().to)
            joined.back().to = std::max(joined.back().to, span.to);
        else
            joined.push_back(span);
    }
    return joined;
}

double secondsCovered(const std::vector<Span>& spans, double from, double to)
{
    double covered = 0;
    // A span outside the period gives a negative difference, which counts as 0. Overlapping spans
    // would be counted twice.
    for (const Span& span : spans)
        covered += std::max(0.0, std::min(span.to, to) - std::max(span.from, from));
    return covered;
}

// Outages that overlap, such as those of two meters, count once.
double secondsOut(const std::vector<Outage>& outages, double from, double to)
{
    std::vector<Span> spans;
    for (const Outage& outage : outages)
        spans.push_back({outage.from, outage.until()});
    return secondsCovered(merged(std::move(spans)), from, to);
}

void writeOutagesCsv(const std::vector<Outage>& outages, std::ostream& out)
{
    out << "port,unit,data_id,from,to,duration_s,kind,failed_polls,end,clock_step_s\n";
    for (const Outage& outage : outages) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1f", outage.seconds());
        // Stays empty unless the clock was stepped. The from and to columns are wall clock times,
        // so their difference need not equal duration_s.
        char step[32] = "";
        if (outage.clockStep != 0)
            std::snprintf(step, sizeof step, "%.1f", outage.clockStep);
        out << csvField(outage.port) << ',' << (outage.unit ? std::to_string(*outage.unit) : std::string()) << ','
            << outage.dataId << ',' << reading::localTime(timeAt(outage.from)) << ','
            << reading::localTime(timeAt(outage.to)) << ',' << duration << ',' << csvField(outage.kind) << ','
            << outage.failedPolls << ',' << endName(outage.end) << ',' << step << '\n';
    }
}

}  // namespace tools::history
