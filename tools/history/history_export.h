// Stored readings for a spreadsheet or a pipeline: decoded with the very
// table and conversion the device publishes with, so an exported value is
// the 801 value of that reading, in the same digits.
#pragma once

#include "tools/history/history_store.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

namespace tools::history {

enum class ExportFormat { Csv, JsonLines };

struct ExportSummary {
    std::int64_t written = 0;
    std::int64_t skipped = 0;  // rows whose image is not a meter record
};

// Writes rows one by one into text, for whoever streams them.
class ExportWriter {
public:
    explicit ExportWriter(ExportFormat format) : format(format) {}
    ExportWriter(const ExportWriter&) = delete;
    ExportWriter& operator=(const ExportWriter&) = delete;
    // The CSV header line (nothing for JSON lines).
    std::string header() const;
    // Appends the row's line to `out`; false, and nothing appended, when
    // its image is not a meter record.
    bool append(const StoredReading& reading, std::string& out) const;

private:
    // The published value of a register count, as the device writes it.
    void appendValue(std::string& out, std::uint16_t raw, float divisor) const;

    ExportFormat format;
    // A value in thousandths, written once per count seen: a meter's
    // counts change slowly, and writing a float's 17 digits is most of an
    // export's time.
    mutable std::unordered_map<std::uint16_t, std::string> thousandths;
};

// Oldest first; a row that is not a 127-byte record is reported on `errors`
// and skipped.
ExportSummary exportHistory(const HistoryStore& store, ExportFormat format, const HistoryFilter& filter,
                            std::ostream& out, std::ostream& errors);

// What a row that is skipped is reported as.
std::string skippedRow(const StoredReading& reading);

}  // namespace tools::history
