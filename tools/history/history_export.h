// Stored readings for a spreadsheet or a pipeline: decoded with the very
// table and conversion the device publishes with, so an exported value is
// the 801 value of that reading.
#pragma once

#include "tools/history/history_store.h"

#include <cstdint>
#include <ostream>

namespace tools {

enum class ExportFormat { Csv, JsonLines };

struct ExportSummary {
    std::int64_t written = 0;
    std::int64_t skipped = 0;  // rows whose image is not a meter record
};

// Oldest first; a row that is not a 127-byte record is reported on `errors`
// and skipped.
ExportSummary exportHistory(const HistoryStore& store, ExportFormat format, const HistoryFilter& filter,
                            std::ostream& out, std::ostream& errors);

}  // namespace tools
