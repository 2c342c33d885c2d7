// The bench host's device history: every record a device saves, as one row
// of an SQLite file, each committed on its own so that a run killed at any
// moment keeps every reading saved before it. One file holds a whole site:
// each row names the line and the unit it was read from.
//
// Schema 2 (PRAGMA user_version = 2):
//   reading(id INTEGER PRIMARY KEY,
//           device_type TEXT,       the saving device's type
//           data_id INTEGER,        the record's id field
//           reading_time TEXT,      the record's time field, "YYYY-MM-DD HH:MM:SS" (local)
//           reading_epoch INTEGER,  the same as seconds since 1970 (UTC), or NULL
//           saved_at TEXT,          the host's clock when it saved, ISO 8601 UTC
//           image BLOB,             the record exactly as the device handed it
//           port TEXT,              the line's device path; '' in rows of schema 1
//           unit INTEGER)           the meter's unit id; NULL in rows of schema 1
// Schema 1 is the same without port and unit; opened for appending, such a
// file is migrated in place, in one transaction.
#pragma once

#include "meter/record.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

constexpr int kHistorySchema = 2;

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

class HistoryStore {
public:
    // For appending: creates the file and its schema on first use, migrates
    // a file of schema 1; refuses (HistoryError, the file left as it was) a
    // file that is not an SQLite database, holds another schema, or cannot
    // be written.
    static HistoryStore openForAppend(const std::string& path);
    // For reading only, schema 1 or 2; refuses what openForAppend refuses
    // but writability.
    static HistoryStore openForReading(const std::string& path);

    // One record in its own transaction; any thread. Throws HistoryError.
    void append(const ReadingSource& source, const unsigned char* image, std::size_t size);

    // Readings oldest first; `visit` sees each row as stored, and ends the
    // walk by answering false.
    void forEach(const HistoryFilter& filter, const std::function<bool(const StoredReading&)>& visit) const;

    // Per meter (data id), in the order of data ids.
    std::vector<MeterSpan> spans(const HistoryFilter& filter) const;

    std::int64_t count() const;
    int schema() const { return version; }
    const std::string& file() const { return path; }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    HistoryStore(std::string path, std::unique_ptr<sqlite3, Closer> db);
    void checkSchema(bool forAppending);
    void migrateFromSchema1();

    std::string path;
    int version = 0;
    std::unique_ptr<sqlite3, Closer> db;
    // One connection, one prepared insert: the lines' threads take turns.
    std::unique_ptr<std::mutex> guard = std::make_unique<std::mutex>();
    std::unique_ptr<sqlite3_stmt, Finalizer> insert;  // prepared once, at the first append
};

// A record's time as it is stored and exported: "YYYY-MM-DD HH:MM:SS".
std::string isoTime(const TTime& time);

// The local calendar time "YYYY-MM-DD[ HH:MM[:SS]]" (or with a T) as epoch
// seconds; nothing if it is not such a time.
std::optional<std::int64_t> parseLocalTime(const std::string& text);

}  // namespace tools
