// What a night held: the outages of a history's meters, from the changes
// of state the runs stored beside their readings, and when each meter was
// polled at all. An outage runs from a meter's first failed poll to its
// next reading, or to the end of the run that polled it; its length is the
// time that really passed, whatever the wall clock did meanwhile.
#pragma once

#include "tools/history/history_store.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tools::history {

struct Outage {
    enum class End {
        ReadingAgain,  // the meter answered again
        RunStopped,    // bench-host stopped while it was failing
        RunCut,        // the run ended without a word (killed, a power cut)
        Open,          // still failing at the end of the file
    };
    std::int64_t dataId = 0;
    std::string port;
    std::optional<int> unit;
    double from = 0;    // seconds since 1970, by the wall clock of its start
    double to = 0;      // by the wall clock at its end; for an open outage, the latest the file knows
    double length = 0;  // seconds that passed, never negative
    double clockStep = 0;  // how far the wall clock was stepped within it
    std::string kind;   // its first failure's ("time-out", "port error")
    std::string state;  // the last of its states ("silent", "backing off", "port error")
    std::int64_t failedPolls = 0;
    End end = End::Open;

    double seconds() const { return length; }
    // Its end on the time axis of its start: where a chart shades it.
    double until() const { return from + length; }
};

// "reading again", "run stopped", "run cut short", "still open"
const char* endName(Outage::End end);

// The outages of the filter's meter (of every meter) that overlap its
// period, oldest first. None in files of a schema before 3, which kept
// readings only.
std::vector<Outage> outagesOf(const HistoryStore& store, const HistoryFilter& filter);

// What the file knows of a meter as a run begins: its latest reading, and
// the outage it was still in when the runs before ended, if any.
struct LastKnown {
    std::optional<StoredReading> latest;
    std::optional<Outage> outage;
};
LastKnown lastKnown(const HistoryStore& store, std::int64_t dataId);

// A stretch of time, seconds since 1970.
struct Span {
    double from = 0;
    double to = 0;
};

// When runs polled the meter, as stretches of the wall clock, split where
// the clock was stepped; empty for a file of a schema before 4, which kept
// no runs.
std::vector<Span> polledSpans(const std::vector<StoredRun>& runs, const std::vector<StoredClockStep>& steps,
                              std::int64_t dataId);

// The union of `spans`, sorted, those that touch merged.
std::vector<Span> merged(std::vector<Span> spans);
// The seconds of [from, to] that the (merged) spans cover.
double secondsCovered(const std::vector<Span>& spans, double from, double to);
// The seconds of [from, to] that the outages cover.
double secondsOut(const std::vector<Outage>& outages, double from, double to);

// As CSV with a header: port, unit, data_id, from, to (local time),
// duration_s, kind, failed_polls, end, clock_step_s (empty when the clock
// kept pace).
void writeOutagesCsv(const std::vector<Outage>& outages, std::ostream& out);

}  // namespace tools::history
