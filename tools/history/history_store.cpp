#include "tools/history/history_store.h"

#include "meter/record_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tools {

namespace {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The columns of schema 1, then those schema 2 adds: a migrated file and a
// new one have the same table.
constexpr const char* kCreateSchema = R"(
    CREATE TABLE reading (
        id INTEGER PRIMARY KEY,
        device_type TEXT NOT NULL,
        data_id INTEGER,
        reading_time TEXT,
        reading_epoch INTEGER,
        saved_at TEXT NOT NULL,
        image BLOB NOT NULL,
        port TEXT NOT NULL DEFAULT '',
        unit INTEGER
    );
    CREATE INDEX reading_by_epoch ON reading(reading_epoch);
    CREATE INDEX reading_by_data_id ON reading(data_id, reading_epoch);
    PRAGMA user_version = 2;
)";

constexpr const char* kMigrateFromSchema1 = R"(
    ALTER TABLE reading ADD COLUMN port TEXT NOT NULL DEFAULT '';
    ALTER TABLE reading ADD COLUMN unit INTEGER;
    CREATE INDEX reading_by_data_id ON reading(data_id, reading_epoch);
    PRAGMA user_version = 2;
)";

// Runs `sql` in one transaction; nothing of it stays if any of it fails.
void transaction(sqlite3* db, const std::string& sql, const std::string& what)
{
    char* error = nullptr;
    if (sqlite3_exec(db, ("BEGIN IMMEDIATE;" + sql + "COMMIT;").c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw HistoryError(what + ": " + message);
    }
}

Statement prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        throw HistoryError(std::string("SQLite: ") + sqlite3_errmsg(db));
    return Statement(statement);
}

// The one integer a query such as "PRAGMA user_version" answers.
std::int64_t scalar(sqlite3* db, const char* sql, const std::string& path)
{
    const Statement statement = prepare(db, sql);
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_NOTADB)
        throw HistoryError(path + " is not an SQLite database; name a new file or one this tool wrote");
    if (step != SQLITE_ROW)
        throw HistoryError(path + ": " + sqlite3_errmsg(db));
    return sqlite3_column_int64(statement.get(), 0);
}

// A filter's bounds as ?1 (since), ?2 (until) and ?3 (data id); each left
// NULL, and so no bound, when it is not given.
constexpr const char* kFilterCondition = "(?1 IS NULL OR reading_epoch >= ?1) AND (?2 IS NULL OR reading_epoch <= ?2) "
                                         "AND (?3 IS NULL OR data_id = ?3)";

void bindFilter(sqlite3_stmt* statement, const HistoryFilter& filter)
{
    if (filter.since)
        sqlite3_bind_int64(statement, 1, *filter.since);
    if (filter.until)
        sqlite3_bind_int64(statement, 2, *filter.until);
    if (filter.dataId)
        sqlite3_bind_int64(statement, 3, *filter.dataId);
}

std::string text(sqlite3_stmt* statement, int column)
{
    const auto* value = sqlite3_column_text(statement, column);
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
}

std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

std::optional<std::int64_t> epochOf(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    const std::time_t epoch = std::mktime(&fields);
    // mktime moves fields that are out of range; such a time is not one.
    if (epoch == static_cast<std::time_t>(-1) || fields.tm_year != year - 1900 ||
        fields.tm_mon != month - 1 || fields.tm_mday != day || fields.tm_min != minute ||
        fields.tm_sec != second)
        return std::nullopt;
    return static_cast<std::int64_t>(epoch);
}

}  // namespace

std::string isoTime(const TTime& t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
    return text;
}

std::optional<std::int64_t> parseLocalTime(const std::string& value)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const char* text = value.c_str();
    if (std::sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return std::nullopt;
    const char* rest = text + used;
    if (*rest == ' ' || *rest == 'T') {
        int more = 0;
        if (std::sscanf(rest + 1, "%2d:%2d%n", &hour, &minute, &more) != 2 || more != 5)
            return std::nullopt;
        rest += 1 + more;
        if (*rest == ':') {
            if (std::sscanf(rest + 1, "%2d%n", &second, &more) != 1 || more != 2)
                return std::nullopt;
            rest += 1 + more;
        }
    }
    if (*rest != '\0')
        return std::nullopt;
    return epochOf(year, month, day, hour, minute, second);
}

HistoryStore::HistoryStore(std::string path, std::unique_ptr<sqlite3, Closer> db)
    : path(std::move(path)), db(std::move(db))
{
}

void HistoryStore::checkSchema(bool forAppending)
{
    version = static_cast<int>(scalar(db.get(), "PRAGMA user_version", path));
    const std::int64_t tables = scalar(db.get(), "SELECT count(*) FROM sqlite_master", path);
    if (version == 1 || version == kHistorySchema) {
        // Every column the schema names, with nothing to guess.
        const char* columns = version == 1
                                  ? "SELECT count(*) FROM pragma_table_info('reading') WHERE name IN ('id', "
                                    "'device_type', 'data_id', 'reading_time', 'reading_epoch', 'saved_at', 'image')"
                                  : "SELECT count(*) FROM pragma_table_info('reading') WHERE name IN ('id', "
                                    "'device_type', 'data_id', 'reading_time', 'reading_epoch', 'saved_at', 'image', "
                                    "'port', 'unit')";
        if (scalar(db.get(), columns, path) != (version == 1 ? 7 : 9))
            throw HistoryError(path + " claims the history schema " + std::to_string(version) +
                               " but its reading table is not that schema's; it is left as it is");
        if (version == 1 && forAppending)
            migrateFromSchema1();
        return;
    }
    if (version != 0 || tables != 0)
        throw HistoryError(path + " is an SQLite database of another kind (schema version " +
                           std::to_string(version) + ", " + std::to_string(tables) +
                           " tables); it is left as it is: name a new file");
    if (!forAppending)
        throw HistoryError(path + " holds no readings yet (an empty database)");
    transaction(db.get(), kCreateSchema, path + ": cannot create the history");
    version = kHistorySchema;
}

void HistoryStore::migrateFromSchema1()
{
    transaction(db.get(), kMigrateFromSchema1, path + ": cannot bring the history to schema 2; it is left as it was");
    version = kHistorySchema;
}

HistoryStore HistoryStore::openForAppend(const std::string& path)
{
    struct stat info {};
    const bool existed = stat(path.c_str(), &info) == 0;
    if (existed && !S_ISREG(info.st_mode))
        throw HistoryError(path + " is not a regular file");
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, Closer> db(raw);
    if (opened != SQLITE_OK)
        throw HistoryError(path + ": cannot open or create it: " +
                           (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
    if (sqlite3_db_readonly(db.get(), "main") == 1)
        throw HistoryError(path + " cannot be written; choose a file you may write");
    // The journal lives beside the file.
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    if (access(folder.c_str(), W_OK) != 0)
        throw HistoryError(path + ": its folder cannot be written, and SQLite keeps its journal there");
    sqlite3_busy_timeout(db.get(), 2000);
    HistoryStore store(path, std::move(db));
    try {
        store.checkSchema(true);
    } catch (...) {
        if (!existed) {
            store.db.reset();
            unlink(path.c_str());
        }
        throw;
    }
    return store;
}

HistoryStore HistoryStore::openForReading(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw HistoryError(path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw HistoryError(path + " is not a regular file");
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, Closer> db(raw);
    if (opened != SQLITE_OK)
        throw HistoryError(path + ": cannot open it: " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_busy_timeout(db.get(), 2000);
    HistoryStore store(path, std::move(db));
    store.checkSchema(false);
    return store;
}

void HistoryStore::append(const ReadingSource& source, const unsigned char* image, std::size_t size)
{
    const std::lock_guard<std::mutex> lock(*guard);
    if (!insert)
        insert.reset(prepare(db.get(),
                             "INSERT INTO reading (device_type, data_id, reading_time, reading_epoch, "
                             "saved_at, image, port, unit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
                         .release());
    sqlite3_stmt* statement = insert.get();
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    sqlite3_bind_text(statement, 1, source.deviceType.c_str(), -1, SQLITE_TRANSIENT);
    if (const auto record = recordOf(image, size)) {
        const TTime& t = record->time;
        sqlite3_bind_int64(statement, 2, record->id);
        sqlite3_bind_text(statement, 3, isoTime(t).c_str(), -1, SQLITE_TRANSIENT);
        if (const auto epoch = epochOf(t.year, t.month, t.day, t.hour, t.minute, t.second))
            sqlite3_bind_int64(statement, 4, *epoch);
    }
    const std::string now = utcNow();
    sqlite3_bind_text(statement, 5, now.c_str(), -1, SQLITE_TRANSIENT);
    // A zero-length blob is still a value, not NULL.
    sqlite3_bind_blob(statement, 6, image != nullptr ? image : reinterpret_cast<const unsigned char*>(""),
                      static_cast<int>(size), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 7, source.port.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 8, source.unit);
    // Outside a transaction the insert commits on its own.
    if (sqlite3_step(statement) != SQLITE_DONE)
        throw HistoryError(path + ": cannot store the reading: " + sqlite3_errmsg(db.get()));
}

void HistoryStore::forEach(const HistoryFilter& filter,
                           const std::function<bool(const StoredReading&)>& visit) const
{
    // Read in batches, each in a read transaction of its own that ends
    // before the batch is visited: a reader that holds its transaction
    // blocks the commits of a run that is recording, and a visit may wait
    // for as long as its own reader likes (an export into a full pipe).
    constexpr int kBatch = 500;
    const std::lock_guard<std::mutex> lock(*guard);
    // Rows of schema 1 name no line.
    const std::string source = version == 1 ? "'', NULL" : "port, unit";
    const Statement select = prepare(db.get(),
                                     ("SELECT id, device_type, data_id, reading_time, reading_epoch, saved_at, image, " +
                                      source +
                                      " FROM reading WHERE id > ?4 AND id <= ?5 AND " + kFilterCondition +
                                      " ORDER BY id LIMIT ?6")
                                         .c_str());
    sqlite3_stmt* statement = select.get();
    bindFilter(statement, filter);
    // The rows there are now: a run appending meanwhile is not chased.
    sqlite3_bind_int64(statement, 5, scalar(db.get(), "SELECT ifnull(max(id), 0) FROM reading", path));
    sqlite3_bind_int(statement, 6, kBatch);
    std::int64_t after = 0;
    std::vector<StoredReading> batch;
    do {
        batch.clear();
        sqlite3_bind_int64(statement, 4, after);
        for (;;) {
            const int step = sqlite3_step(statement);
            if (step == SQLITE_DONE)
                break;
            if (step != SQLITE_ROW) {
                sqlite3_reset(statement);
                throw HistoryError(path + ": " + sqlite3_errmsg(db.get()));
            }
            StoredReading reading;
            reading.row = sqlite3_column_int64(statement, 0);
            reading.deviceType = text(statement, 1);
            reading.dataId = sqlite3_column_int64(statement, 2);
            reading.readingTime = text(statement, 3);
            if (sqlite3_column_type(statement, 4) != SQLITE_NULL)
                reading.readingEpoch = sqlite3_column_int64(statement, 4);
            reading.savedAt = text(statement, 5);
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 6));
            reading.image.assign(bytes, bytes + sqlite3_column_bytes(statement, 6));
            reading.port = text(statement, 7);
            if (sqlite3_column_type(statement, 8) != SQLITE_NULL)
                reading.unit = sqlite3_column_int(statement, 8);
            batch.push_back(std::move(reading));
        }
        // Ends the read transaction before the visits.
        sqlite3_reset(statement);
        for (const StoredReading& reading : batch)
            if (!visit(reading))
                return;
        if (!batch.empty())
            after = batch.back().row;
    } while (batch.size() == static_cast<std::size_t>(kBatch));
}

std::vector<MeterSpan> HistoryStore::spans(const HistoryFilter& filter) const
{
    const std::lock_guard<std::mutex> lock(*guard);
    const Statement select =
        prepare(db.get(), (std::string("SELECT data_id, count(*), min(reading_epoch), max(reading_epoch) FROM reading "
                                       "WHERE ") +
                           kFilterCondition + " GROUP BY data_id ORDER BY data_id")
                              .c_str());
    sqlite3_stmt* statement = select.get();
    bindFilter(statement, filter);
    std::vector<MeterSpan> spans;
    for (int step = sqlite3_step(statement); step != SQLITE_DONE; step = sqlite3_step(statement)) {
        if (step != SQLITE_ROW)
            throw HistoryError(path + ": " + sqlite3_errmsg(db.get()));
        MeterSpan span;
        span.dataId = sqlite3_column_int64(statement, 0);
        span.readings = sqlite3_column_int64(statement, 1);
        if (sqlite3_column_type(statement, 2) != SQLITE_NULL) {
            span.first = sqlite3_column_int64(statement, 2);
            span.last = sqlite3_column_int64(statement, 3);
        }
        spans.push_back(span);
    }
    return spans;
}

std::int64_t HistoryStore::count() const
{
    const std::lock_guard<std::mutex> lock(*guard);
    return scalar(db.get(), "SELECT count(*) FROM reading", path);
}

}  // namespace tools
