#include "tools/history/history_store.h"

#include "meter/record_image.h"
#include "tools/reading/time_text.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tools::history {

namespace {

// The reading table: each column with its declaration and the schema
// version that added it. A new file gets every column; an older file gets
// those added since its version, in place.
struct Column {
    const char* name;
    const char* declaration;
    int since;
};

constexpr std::array<Column, 9> kColumns{{
    {"id", "INTEGER PRIMARY KEY", 1},
    {"device_type", "TEXT NOT NULL", 1},
    {"data_id", "INTEGER", 1},
    {"reading_time", "TEXT", 1},
    {"reading_epoch", "INTEGER", 1},
    {"saved_at", "TEXT NOT NULL", 1},
    {"image", "BLOB NOT NULL", 1},
    {"port", "TEXT NOT NULL DEFAULT ''", 2},
    {"unit", "INTEGER", 2},
}};

// The meters' changes of state, a table of its own since schema 3.
constexpr int kChangesSince = 3;
constexpr std::array<Column, 8> kChangeColumns{{
    {"id", "INTEGER PRIMARY KEY", 3},
    {"data_id", "INTEGER", 3},
    {"port", "TEXT NOT NULL DEFAULT ''", 3},
    {"unit", "INTEGER", 3},
    {"at_epoch", "REAL NOT NULL", 3},
    {"state", "TEXT NOT NULL", 3},
    {"kind", "TEXT NOT NULL DEFAULT ''", 3},
    {"failed_polls", "INTEGER NOT NULL DEFAULT 0", 3},
}};

struct Index {
    const char* name;
    const char* on;
    int since;
};

constexpr std::array<Index, 3> kIndexes{{
    {"reading_by_epoch", "reading(reading_epoch)", 1},
    {"reading_by_data_id", "reading(data_id, reading_epoch)", 2},
    {"meter_event_by_data_id", "meter_event(data_id, at_epoch)", 3},
}};

std::string createChanges()
{
    std::string sql = "CREATE TABLE meter_event (";
    for (const Column& column : kChangeColumns)
        sql += std::string(column.name) + " " + column.declaration + (&column == &kChangeColumns.back() ? "" : ", ");
    return sql + ");";
}

constexpr int kOldestSchema = 1;

std::string userVersion(int version) { return "PRAGMA user_version = " + std::to_string(version) + ";"; }

std::string createSchema()
{
    std::string sql = "CREATE TABLE reading (";
    for (const Column& column : kColumns)
        sql += std::string(column.name) + " " + column.declaration + (&column == &kColumns.back() ? "" : ", ");
    sql += ");" + createChanges();
    for (const Index& index : kIndexes)
        sql += std::string("CREATE INDEX ") + index.name + " ON " + index.on + ";";
    return sql + userVersion(kHistorySchema);
}

std::string upgradeFrom(int version)
{
    std::string sql;
    for (const Column& column : kColumns)
        if (column.since > version)
            sql += std::string("ALTER TABLE reading ADD COLUMN ") + column.name + " " + column.declaration + ";";
    if (version < kChangesSince)
        sql += createChanges();
    for (const Index& index : kIndexes)
        if (index.since > version)
            sql += std::string("CREATE INDEX ") + index.name + " ON " + index.on + ";";
    return sql + userVersion(kHistorySchema);
}

// The columns a file of `version` has, as a query counts them.
std::string columnCheck(int version, int& expected)
{
    std::string names;
    expected = 0;
    for (const Column& column : kColumns)
        if (column.since <= version) {
            names += std::string(names.empty() ? "" : ", ") + "'" + column.name + "'";
            ++expected;
        }
    return "SELECT count(*) FROM pragma_table_info('reading') WHERE name IN (" + names + ")";
}

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Statement prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw HistoryError(std::string("SQLite: ") + sqlite3_errmsg(db));
    return Statement(statement);
}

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

// The one integer a query such as "PRAGMA user_version" answers.
std::int64_t scalar(sqlite3* db, const std::string& sql, const std::string& path)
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

}  // namespace

struct HistoryStore::Connection {
    ~Connection()
    {
        insert.reset();
        insertChange.reset();
        sqlite3_close_v2(db);
    }
    sqlite3* db = nullptr;
    // One connection, one prepared insert: whoever writes takes turns.
    std::mutex mutex;
    Statement insert;        // prepared once, at the first append
    Statement insertChange;  // and the same for a change of state
};

HistoryStore::HistoryStore(std::string path, std::unique_ptr<Connection> connection)
    : path(std::move(path)), connection(std::move(connection))
{
}

HistoryStore::~HistoryStore() = default;
HistoryStore::HistoryStore(HistoryStore&&) noexcept = default;
HistoryStore& HistoryStore::operator=(HistoryStore&&) noexcept = default;

void HistoryStore::checkSchema(bool forAppending)
{
    sqlite3* db = connection->db;
    version = static_cast<int>(scalar(db, "PRAGMA user_version", path));
    const std::int64_t tables = scalar(db, "SELECT count(*) FROM sqlite_master", path);
    if (version >= kOldestSchema && version <= kHistorySchema) {
        // Every column the schema names, with nothing to guess.
        int expected = 0;
        const std::string check = columnCheck(version, expected);
        const bool changesThere =
            version < kChangesSince ||
            scalar(db, "SELECT count(*) FROM pragma_table_info('meter_event')", path) ==
                static_cast<std::int64_t>(kChangeColumns.size());
        if (scalar(db, check, path) != expected || !changesThere)
            throw HistoryError(path + " claims the history schema " + std::to_string(version) +
                               " but its tables are not that schema's; it is left as it is");
        if (version < kHistorySchema && forAppending)
            upgrade();
        return;
    }
    if (version != 0 || tables != 0)
        throw HistoryError(path + " is an SQLite database of another kind (schema version " + std::to_string(version) +
                           ", " + std::to_string(tables) + " tables); it is left as it is: name a new file");
    if (!forAppending)
        throw HistoryError(path + " holds no readings yet (an empty database)");
    transaction(db, createSchema(), path + ": cannot create the history");
    version = kHistorySchema;
}

void HistoryStore::upgrade()
{
    transaction(connection->db, upgradeFrom(version),
                path + ": cannot bring the history to schema " + std::to_string(kHistorySchema) +
                    "; it is left as it was");
    version = kHistorySchema;
}

void HistoryStore::writeAhead()
{
    sqlite3* db = connection->db;
    // A commit appends to the log and syncs it once, where a rollback
    // journal syncs twice and opens a file of its own each time; the log
    // stays open, so storing needs no new descriptor. A commit is on the
    // disk when it returns, whatever happens next.
    const Statement mode = prepare(db, "PRAGMA journal_mode = WAL");
    const bool logged = sqlite3_step(mode.get()) == SQLITE_ROW && text(mode.get(), 0) == "wal";
    if (!logged || sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw HistoryError(path + ": cannot keep a write-ahead log beside it: " + sqlite3_errmsg(db));
    // The log and its index are opened now, not at the first reading.
    scalar(db, "SELECT count(*) FROM reading WHERE id = 0", path);
}

HistoryStore HistoryStore::openForAppend(const std::string& path)
{
    struct stat info {};
    const bool existed = stat(path.c_str(), &info) == 0;
    if (existed && !S_ISREG(info.st_mode))
        throw HistoryError(path + " is not a regular file");
    auto connection = std::make_unique<Connection>();
    const int opened = sqlite3_open_v2(path.c_str(), &connection->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       nullptr);
    if (opened != SQLITE_OK)
        throw HistoryError(path + ": cannot open or create it: " +
                           (connection->db != nullptr ? sqlite3_errmsg(connection->db) : "out of memory"));
    if (sqlite3_db_readonly(connection->db, "main") == 1)
        throw HistoryError(path + " cannot be written; choose a file you may write");
    // The log lives beside the file.
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    if (access(folder.c_str(), W_OK) != 0)
        throw HistoryError(path + ": its folder cannot be written, and SQLite keeps its log there");
    sqlite3_busy_timeout(connection->db, 2000);
    HistoryStore store(path, std::move(connection));
    try {
        store.checkSchema(true);
        store.writeAhead();
    } catch (...) {
        if (!existed) {
            store.connection.reset();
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
    auto connection = std::make_unique<Connection>();
    const int opened = sqlite3_open_v2(path.c_str(), &connection->db, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK)
        throw HistoryError(path + ": cannot open it: " +
                           (connection->db != nullptr ? sqlite3_errmsg(connection->db) : "out of memory"));
    sqlite3_busy_timeout(connection->db, 2000);
    HistoryStore store(path, std::move(connection));
    store.checkSchema(false);
    return store;
}

void HistoryStore::append(const std::vector<NewRow>& rows, const std::vector<NewChange>& changes)
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    if (!connection->insert)
        connection->insert = prepare(db, "INSERT INTO reading (device_type, data_id, reading_time, reading_epoch, "
                                         "saved_at, image, port, unit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    const auto failed = [&] {
        const std::string why = sqlite3_errmsg(db);
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw HistoryError(path + ": cannot store the reading: " + why);
    };
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed();
    sqlite3_stmt* statement = connection->insert.get();
    for (const NewRow& row : rows) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        sqlite3_bind_text(statement, 1, row.source.deviceType.c_str(), -1, SQLITE_TRANSIENT);
        if (const auto record = recordOf(row.image, row.size)) {
            const TTime& t = record->time;
            sqlite3_bind_int64(statement, 2, record->id);
            sqlite3_bind_text(statement, 3, reading::isoTime(t).c_str(), -1, SQLITE_TRANSIENT);
            if (const auto epoch = reading::epochOf(t))
                sqlite3_bind_int64(statement, 4, *epoch);
        }
        sqlite3_bind_text(statement, 5, reading::utcMillis(row.savedAt).c_str(), -1, SQLITE_TRANSIENT);
        // A zero-length blob is still a value, not NULL.
        sqlite3_bind_blob(statement, 6, row.image != nullptr ? row.image : reinterpret_cast<const unsigned char*>(""),
                          static_cast<int>(row.size), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 7, row.source.port.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 8, row.source.unit);
        if (sqlite3_step(statement) != SQLITE_DONE)
            failed();
    }
    sqlite3_reset(statement);
    if (!changes.empty()) {
        if (!connection->insertChange)
            connection->insertChange = prepare(db, "INSERT INTO meter_event (data_id, port, unit, at_epoch, state, kind, "
                                                   "failed_polls) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        sqlite3_stmt* change = connection->insertChange.get();
        for (const NewChange& row : changes) {
            sqlite3_reset(change);
            sqlite3_bind_int64(change, 1, row.dataId);
            sqlite3_bind_text(change, 2, row.port.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(change, 3, row.unit);
            sqlite3_bind_double(change, 4,
                                std::chrono::duration<double>(row.at.time_since_epoch()).count());
            sqlite3_bind_text(change, 5, row.state.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(change, 6, row.kind.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(change, 7, row.failedPolls);
            if (sqlite3_step(change) != SQLITE_DONE)
                failed();
        }
        sqlite3_reset(change);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed();
}

void HistoryStore::append(const ReadingSource& source, const unsigned char* image, std::size_t size)
{
    append(std::vector<NewRow>{NewRow{source, image, size, std::chrono::system_clock::now()}});
}

std::int64_t HistoryStore::lastRow() const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    return scalar(connection->db, "SELECT ifnull(max(id), 0) FROM reading", path);
}

std::vector<StoredReading> HistoryStore::batch(const HistoryFilter& filter, std::int64_t after, std::int64_t last,
                                               int limit) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    // Rows of schema 1 name no line.
    const std::string source = version == 1 ? "'', NULL" : "port, unit";
    const Statement select = prepare(db, "SELECT id, device_type, data_id, reading_time, reading_epoch, saved_at, "
                                         "image, " + source + " FROM reading WHERE id > ?4 AND id <= ?5 AND " +
                                             kFilterCondition + " ORDER BY id LIMIT ?6");
    sqlite3_stmt* statement = select.get();
    bindFilter(statement, filter);
    sqlite3_bind_int64(statement, 4, after);
    sqlite3_bind_int64(statement, 5, last);
    sqlite3_bind_int(statement, 6, limit);
    std::vector<StoredReading> rows;
    for (;;) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW)
            throw HistoryError(path + ": " + sqlite3_errmsg(db));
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
        rows.push_back(std::move(reading));
    }
    return rows;
}

void HistoryStore::forEach(const HistoryFilter& filter, const std::function<bool(const StoredReading&)>& visit) const
{
    constexpr int kBatch = 500;
    // The rows there are now: a run appending meanwhile is not chased.
    const std::int64_t last = lastRow();
    std::int64_t after = 0;
    for (;;) {
        const std::vector<StoredReading> rows = batch(filter, after, last, kBatch);
        for (const StoredReading& reading : rows)
            if (!visit(reading))
                return;
        if (rows.size() < static_cast<std::size_t>(kBatch))
            return;
        after = rows.back().row;
    }
}

std::vector<MeterSpan> HistoryStore::spans(const HistoryFilter& filter) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    const Statement select = prepare(db, std::string("SELECT data_id, count(*), min(reading_epoch), "
                                                     "max(reading_epoch) FROM reading WHERE ") +
                                             kFilterCondition + " GROUP BY data_id ORDER BY data_id");
    sqlite3_stmt* statement = select.get();
    bindFilter(statement, filter);
    std::vector<MeterSpan> spans;
    for (int step = sqlite3_step(statement); step != SQLITE_DONE; step = sqlite3_step(statement)) {
        if (step != SQLITE_ROW)
            throw HistoryError(path + ": " + sqlite3_errmsg(db));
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

std::vector<StoredChange> HistoryStore::changes(std::optional<std::int64_t> dataId) const
{
    std::vector<StoredChange> found;
    if (version < kChangesSince)
        return found;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    const Statement select = prepare(db, "SELECT id, data_id, port, unit, at_epoch, state, kind, failed_polls FROM "
                                         "meter_event WHERE ?1 IS NULL OR data_id = ?1 ORDER BY id");
    sqlite3_stmt* statement = select.get();
    if (dataId)
        sqlite3_bind_int64(statement, 1, *dataId);
    for (int step = sqlite3_step(statement); step != SQLITE_DONE; step = sqlite3_step(statement)) {
        if (step != SQLITE_ROW)
            throw HistoryError(path + ": " + sqlite3_errmsg(db));
        StoredChange change;
        change.row = sqlite3_column_int64(statement, 0);
        change.dataId = sqlite3_column_int64(statement, 1);
        change.port = text(statement, 2);
        if (sqlite3_column_type(statement, 3) != SQLITE_NULL)
            change.unit = sqlite3_column_int(statement, 3);
        change.atEpoch = sqlite3_column_double(statement, 4);
        change.state = text(statement, 5);
        change.kind = text(statement, 6);
        change.failedPolls = sqlite3_column_int64(statement, 7);
        found.push_back(std::move(change));
    }
    return found;
}

std::optional<double> HistoryStore::firstReadingAfter(std::int64_t dataId, double after) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, "SELECT min(reading_epoch) FROM reading WHERE data_id = ?1 AND "
                                                     "reading_epoch > ?2");
    sqlite3_bind_int64(select.get(), 1, dataId);
    sqlite3_bind_double(select.get(), 2, after);
    if (sqlite3_step(select.get()) != SQLITE_ROW || sqlite3_column_type(select.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(select.get(), 0);
}

std::optional<double> HistoryStore::latestEpoch() const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const std::string changes = version >= kChangesSince ? " UNION ALL SELECT max(at_epoch) FROM meter_event" : "";
    const Statement select = prepare(connection->db, "SELECT max(latest) FROM (SELECT max(reading_epoch) AS latest "
                                                     "FROM reading" + changes + ")");
    if (sqlite3_step(select.get()) != SQLITE_ROW || sqlite3_column_type(select.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(select.get(), 0);
}

std::int64_t HistoryStore::count() const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    return scalar(connection->db, "SELECT count(*) FROM reading", path);
}

}  // namespace tools::history
