// What a night held: the outages of a history's meters, from the changes
// of state the runs stored beside their readings. An outage runs from a
// meter's first failed poll to its next reading, or to the end of the run
// that polled it.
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
        Open,          // still failing at the end of the file
    };
    std::int64_t dataId = 0;
    std::string port;
    std::optional<int> unit;
    double from = 0;  // seconds since 1970
    double to = 0;    // for an open outage, the latest time the file knows of
    std::string kind;  // its first failure's ("time-out", "port error")
    std::int64_t failedPolls = 0;
    End end = End::Open;

    double seconds() const { return to - from; }
};

// "reading again", "run stopped", "still open"
const char* endName(Outage::End end);

// The outages of the filter's meter (of every meter) that overlap its
// period, oldest first. None in files of a schema before 3, which kept
// readings only.
std::vector<Outage> outagesOf(const HistoryStore& store, const HistoryFilter& filter);

// The seconds of [from, to] that the outages cover.
double secondsOut(const std::vector<Outage>& outages, double from, double to);

// As CSV with a header: port, unit, data_id, from, to (local time),
// duration_s, kind, failed_polls, end.
void writeOutagesCsv(const std::vector<Outage>& outages, std::ostream& out);

}  // namespace tools::history
