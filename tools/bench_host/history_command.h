// bench-host history FILE: the stored readings as CSV or JSON lines, the
// meters' outages as CSV, or a report of both as one HTML file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools::bench {

struct HistoryOptions {
    std::string file;
    bool jsonl = false;
    std::string since;
    std::string until;
    std::optional<std::int64_t> dataId;
    std::string html;  // the report's file, if one is wanted
    bool outages = false;  // the outages instead of the readings
    std::string config;    // a site file whose profiles give the quantities their units
    bool units = false;    // CSV in those units, named in the header
};

// Exit code 0; throws UsageError for a file, a filter or a site file that is
// not one.
int printHistory(const HistoryOptions& options);

}  // namespace tools::bench
