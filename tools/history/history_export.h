// Stored readings for a spreadsheet or a pipeline: decoded with the very
// table and conversion the device publishes with, so an exported value is
// the 801 value of that reading, in the same digits.
#pragma once

#include "tools/history/history_store.h"
#include "tools/reading/profile.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <utility>
#include <vector>

namespace tools::history {

enum class ExportFormat { Csv, JsonLines };

struct ExportSummary {
    std::int64_t written = 0;
    std::int64_t skipped = 0;  // rows whose image is not a meter record
};

// CSV in units, where asked: each quantity's column in one unit, named in
// the header ("A相相电压 [V]"), and the factor that turns each meter's
// device value into it. A column some meter has no unit for stays in the
// device's counts for all, and says so ("[counts]").
struct ExportUnits {
    std::array<std::string, kMeterSignals.size()> names;  // by the device's table's rows
    // By dataId and stored profile (0 where none was stored); 1 for counts.
    std::map<std::pair<std::int64_t, std::int64_t>, std::array<double, kMeterSignals.size()>> factors;
    std::array<bool, kMeterSignals.size()> counted{};
};

// A meter's readings taken under one stored profile, and the profile they
// are written in.
struct MeterProfile {
    ProfileUse use;
    reading::ProfilePtr profile;  // none: counts
};

// The profile each of a filter's readings is written in: the one it was
// taken under, as stored; the site's for its meter (from `site`) where none
// was stored (readings from before profiles were), or for every reading
// with `siteForAll`. What a person should know of the choice is added to
// `notes`: a stored profile that cannot be read (its readings are in
// counts), a meter whose readings were taken under another profile than
// the site gives it.
std::vector<MeterProfile> meterProfiles(const HistoryStore& store, const HistoryFilter& filter,
                                        const std::map<std::int64_t, reading::ProfilePtr>& site, bool siteForAll,
                                        std::vector<std::string>& notes);

// One profile a meter: the one its latest reading is written in. Where its
// readings were taken under more than one, a note says so.
std::map<std::int64_t, reading::ProfilePtr> latestProfiles(const std::vector<MeterProfile>& meters,
                                                           std::vector<std::string>& notes);

// The units of `meters`, a column in the unit of the lowest dataId's
// latest profile; readings without one are in counts.
ExportUnits exportUnits(std::vector<MeterProfile> meters);

// Writes rows one by one into text, for whoever streams them.
class ExportWriter {
public:
    // `minutes`: whether some of the rows are minutes' aggregates, which a
    // CSV then says in a last column, "minute_of_readings": how many
    // readings the row stands for, empty for a reading as read. A JSON line
    // of an aggregate says so always, in its member "minute".
    explicit ExportWriter(ExportFormat format, std::optional<ExportUnits> units = std::nullopt, bool minutes = false)
        : format(format), units(std::move(units)), minutes(minutes)
    {
    }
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

    // What an aggregate's minute spread over: {"last":{...},"least":{...},
    // "most":{...},"readings":N}, each quantity as the device writes it.
    void appendMinute(std::string& out, const MinuteSpread& minute) const;

    // A value in the units asked for.
    void appendInUnit(std::string& out, std::uint16_t raw, float divisor, double factor) const;

    ExportFormat format;
    std::optional<ExportUnits> units;
    bool minutes = false;
    // Values in thousandths as last written, by count: a meter's counts
    // change slowly, and writing a float's 17 digits is most of an
    // export's time. A fixed few KiB, whatever the counts: the page runs
    // many exports at once.
    struct WrittenValue {
        std::uint16_t raw = 0;
        std::uint8_t size = 0;  // 0: none yet
        char text[29];
    };
    static constexpr std::size_t kWrittenValues = 2048;
    mutable std::vector<WrittenValue> thousandths;
};

// Oldest first; a row that is not a 127-byte record is reported on `errors`
// and skipped. Minutes' aggregates among the rows are said as
// ExportWriter says them.
ExportSummary exportHistory(const HistoryStore& store, ExportFormat format, const HistoryFilter& filter,
                            std::ostream& out, std::ostream& errors,
                            const std::optional<ExportUnits>& units = std::nullopt);

// What a row that is skipped is reported as.
std::string skippedRow(const StoredReading& reading);

}  // namespace tools::history
