// A history filter as tests write one: a meter, a start, an end, each
// given or not.
#pragma once

#include "tools/history/history_store.h"

#include <cstdint>
#include <optional>

inline tools::history::HistoryFilter filterOf(std::optional<std::int64_t> dataId, std::optional<std::int64_t> since,
                                              std::optional<std::int64_t> until)
{
    tools::history::HistoryFilter filter;
    filter.dataId = dataId;
    filter.since = since;
    filter.until = until;
    return filter;
}
