// The bench host's device history: every record a device saves, as one row
// of an SQLite file. One file holds a whole site: each row names the line
// and the unit it was read from. The schema is stated once, in
// history_store.cpp, as the columns each version added.
//
// Schema 3 (PRAGMA user_version = 3), two tables:
//   reading(id INTEGER PRIMARY KEY,
//           device_type TEXT,       the saving device's type
//           data_id INTEGER,        the record's id field
//           reading_time TEXT,      the record's time field, "YYYY-MM-DD HH:MM:SS" (local)
//           reading_epoch INTEGER,  the same as seconds since 1970 (UTC), or NULL
//           saved_at TEXT,          the host's clock when the device saved it, ISO 8601 UTC
//           image BLOB,             the record exactly as the device handed it
//           port TEXT,              the line's device path; '' in rows of schema 1
//           unit INTEGER)           the meter's unit id; NULL in rows of schema 1
//   meter_event(id INTEGER PRIMARY KEY,   a meter's change of state, in its order
//           data_id INTEGER, port TEXT, unit INTEGER,
//           at_epoch REAL,          when, as seconds since 1970 (UTC, with milliseconds)
//           state TEXT,             "reading", "silent", "backing off", "port error", or
//                                   "stopped": the run ended while the meter was failing
//           kind TEXT,              the failure's kind ("time-out", "exception 04"), or ''
//           failed_polls INTEGER)   polls failed in a row by then; when reading again, the outage's
// Schema 2 is the same without meter_event, schema 1 also without port and
// unit; opened for appending, such a file is migrated in place, in one
// transaction.
#pragma once

#include "framework/ttime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tools::history {

constexpr int kHistorySchema = 3;
// The state stored when a run ended while its meter was failing.
constexpr const char* kStoppedState = "stopped";

// The file is not one this tool may use; what() says why and what to do.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StoredReading {
    std::int64_t row = 0;
    std::string deviceType;
    std::int64_t dataId = 0;
    std::string readingTime;
    std::optional<std::int64_t> readingEpoch;
    std::string savedAt;
    std::vector<unsigned char> image;
    std::string port;         // empty for readings stored before lines were named
    std::optional<int> unit;
};

// Which readings: within [since, until] in epoch seconds, of one data id.
struct HistoryFilter {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::optional<std::int64_t> dataId;
};

// One meter's readings among those a filter keeps.
struct MeterSpan {
    std::int64_t dataId = 0;
    std::int64_t readings = 0;
    std::optional<std::int64_t> first;  // epoch seconds of the earliest and the latest
    std::optional<std::int64_t> last;
};

// Where a reading came from.
struct ReadingSource {
    std::string deviceType;
    std::string port;
    int unit = 0;
};

// A meter's change of state, as stored.
struct StoredChange {
    std::int64_t row = 0;
    std::int64_t dataId = 0;
    std::string port;
    std::optional<int> unit;
    double atEpoch = 0;
    std::string state;
    std::string kind;
    std::int64_t failedPolls = 0;
};

// A change of state to store.
struct NewChange {
    std::int64_t dataId = 0;
    std::string port;
    int unit = 0;
    std::chrono::system_clock::time_point at;
    std::string state;
    std::string kind;
    std::int64_t failedPolls = 0;
};

// One record to store.
struct NewRow {
    ReadingSource source;
    const unsigned char* image = nullptr;
    std::size_t size = 0;
    std::chrono::system_clock::time_point savedAt;
};

class HistoryStore {
public:
    // For appending: creates the file and its schema on first use, migrates
    // a file of schema 1; refuses (HistoryError, the file left as it was) a
    // file that is not an SQLite database, holds another schema, or cannot
    // be written. Writes go through a write-ahead log, each commit synced
    // once.
    static HistoryStore openForAppend(const std::string& path);
    // For reading only, schema 1 or 2; refuses what openForAppend refuses
    // but writability.
    static HistoryStore openForReading(const std::string& path);
    ~HistoryStore();
    HistoryStore(HistoryStore&&) noexcept;
    HistoryStore& operator=(HistoryStore&&) noexcept;

    // Records, and changes of state, in one transaction: all of them are
    // stored, or none. Throws HistoryError.
    void append(const std::vector<NewRow>& rows, const std::vector<NewChange>& changes = {});
    // One record in its own transaction, saved now.
    void append(const ReadingSource& source, const unsigned char* image, std::size_t size);

    // The last row there is now; rows after it are not visited by a walk
    // that began before.
    std::int64_t lastRow() const;
    // Up to `limit` readings after row `after`, up to row `last`, oldest
    // first: each batch is a read transaction of its own, which ends before
    // the batch is handed out, so a reader that takes its time never holds
    // up a run that records.
    std::vector<StoredReading> batch(const HistoryFilter& filter, std::int64_t after, std::int64_t last,
                                     int limit) const;
    // Readings oldest first, batch by batch; `visit` sees each row as
    // stored, and ends the walk by answering false.
    void forEach(const HistoryFilter& filter, const std::function<bool(const StoredReading&)>& visit) const;

    // Per meter (data id), in the order of data ids.
    std::vector<MeterSpan> spans(const HistoryFilter& filter) const;

    // The changes of state of a meter (of every meter), in their order.
    // None in files of a schema before 3.
    std::vector<StoredChange> changes(std::optional<std::int64_t> dataId) const;
    // The time of a meter's first reading after `after` (seconds since
    // 1970), if any.
    std::optional<double> firstReadingAfter(std::int64_t dataId, double after) const;
    // The latest time the file knows of: its latest reading or change of
    // state.
    std::optional<double> latestEpoch() const;

    std::int64_t count() const;
    int schema() const { return version; }
    const std::string& file() const { return path; }

private:
    struct Connection;
    HistoryStore(std::string path, std::unique_ptr<Connection> connection);
    void checkSchema(bool forAppending);
    void upgrade();
    void writeAhead();

    std::string path;
    int version = 0;
    std::unique_ptr<Connection> connection;
};

}  // namespace tools::history
