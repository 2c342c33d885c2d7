// A stored history as one self-contained HTML file, with uPlot and the data
// inlined, that opens offline in any browser: per meter, charts of its
// charted quantities over the stored span with its outages shaded, the
// outages, its availability and energy, and the minimum, mean and maximum
// of every quantity.
#pragma once

#include "tools/history/history_store.h"
#include "tools/reading/profile.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace tools::web {

struct ReportSummary {
    std::int64_t readings = 0;  // rows the table is computed from
    std::int64_t meters = 0;
    std::int64_t outages = 0;
    bool reduced = false;       // some chart shows buckets, not every reading
};

// Points a chart keeps across: a history with more readings than twice this
// shows, per bucket of time, the least and the greatest value, so that a
// spike survives.
constexpr std::size_t kReportBuckets = 1200;

// `profiles` (by dataId) give the meters' units; a meter without one is
// shown in counts.
ReportSummary writeReport(const history::HistoryStore& store, const history::HistoryFilter& filter,
                          const std::string& title, std::ostream& out,
                          const std::map<std::int64_t, reading::ProfilePtr>& profiles = {});

// One meter's part of a report as JSON, without its table: its charts (as
// the report draws them), outages, availability and energy over the
// filter's period, for the page's look at a stored period. The filter
// names the meter.
std::string storedChartsJson(const history::HistoryStore& store, const history::HistoryFilter& filter);

}  // namespace tools::web
