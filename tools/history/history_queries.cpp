// What the history's readers ask of the file. Each filter's bounds are
// written into the query only when given, so that SQLite answers them
// through an index: a meter's hour is found as fast in a year of a site as
// in a day of it.
#include "tools/history/history_sqlite.h"

#include <algorithm>
#include <map>

namespace tools::history {

namespace {

// The filter's bounds on readings as ?1 (since), ?2 (until) and ?3 (data
// id), those given only. `hidden`: the time bounds keep their rows without
// choosing the index, where the query walks another one.
std::string readingConditions(const HistoryFilter& filter, bool hidden = false)
{
    std::string where;
    const auto add = [&](const std::string& condition) { where += (where.empty() ? "" : " AND ") + condition; };
    const std::string epoch = hidden ? "+reading_epoch" : "reading_epoch";
    if (filter.dataId)
        add("data_id = ?3");
    if (filter.since)
        add(epoch + " >= ?1");
    if (filter.until)
        add(epoch + " <= ?2");
    return where;
}

void bindFilter(sqlite3_stmt* statement, const HistoryFilter& filter)
{
    if (filter.since)
        sqlite3_bind_int64(statement, 1, *filter.since);
    if (filter.until)
        sqlite3_bind_int64(statement, 2, *filter.until);
    if (filter.dataId)
        sqlite3_bind_int64(statement, 3, *filter.dataId);
}

std::string whereOf(const std::string& conditions) { return conditions.empty() ? "" : " WHERE " + conditions; }

// The first and the last row within the filter's time, to walk between.
std::string boundsQuery(const HistoryFilter& filter)
{
    return "SELECT min(id), max(id) FROM reading" + whereOf(readingConditions(filter));
}

// The profile a reading was taken under; unknown in files before profiles
// were kept.
std::string profileColumn(int version) { return version >= kProfilesSince ? "profile" : "NULL"; }

std::string batchQuery(const HistoryFilter& filter, int version)
{
    // Rows of schema 1 name no line.
    const std::string source = version == 1 ? "'', NULL" : "port, unit";
    // By meter: in the order of saving, through the index of a meter's rows
    // by row; otherwise through the rows themselves.
    std::string conditions = "id > ?4 AND id <= ?5";
    if (const std::string bounds = readingConditions(filter, true); !bounds.empty())
        conditions = bounds + " AND " + conditions;
    return "SELECT id, device_type, data_id, reading_time, reading_epoch, saved_at, image, " + source + ", " +
           profileColumn(version) + " FROM reading WHERE " + conditions + " ORDER BY id LIMIT ?6";
}

std::string spansQuery(const HistoryFilter& filter)
{
    // A period of every meter: through the time's index, which SQLite would
    // pass over for the order by meter that the other gives.
    const bool period = (filter.since || filter.until) && !filter.dataId;
    return std::string("SELECT data_id, count(*), min(reading_epoch), max(reading_epoch) FROM reading") +
           (period ? " INDEXED BY reading_by_epoch" : "") + whereOf(readingConditions(filter)) +
           " GROUP BY data_id ORDER BY data_id";
}

// Each meter's profiles among the filter's readings, with the latest row
// of each: through the same index as the spans.
std::string profileUsesQuery(const HistoryFilter& filter, int version)
{
    const bool period = (filter.since || filter.until) && !filter.dataId;
    return "SELECT data_id, " + profileColumn(version) + ", max(id) FROM reading" +
           (period ? " INDEXED BY reading_by_epoch" : "") + whereOf(readingConditions(filter)) + " GROUP BY data_id, " +
           profileColumn(version) + " ORDER BY data_id";
}

// A meter's changes (?1), and within a period (?2, ?3) those of the runs
// that overlap it: an outage never reaches past its run. Changes stored
// before runs were kept are all read.
std::string changesQuery(const HistoryFilter& filter, int version)
{
    const bool runs = version >= kRunsSince;
    std::string where;
    if (filter.dataId)
        where = "data_id = ?1";
    if (runs && (filter.since || filter.until)) {
        std::string overlap;
        if (filter.since)
            overlap = "max(started_epoch, last_epoch) >= ?2";
        if (filter.until)
            overlap += std::string(overlap.empty() ? "" : " AND ") + "min(started_epoch, last_epoch) < ?3 + 1";
        where += std::string(where.empty() ? "" : " AND ") + "(run IS NULL OR run IN (SELECT id FROM run WHERE " +
                 overlap + "))";
    }
    return std::string("SELECT id, data_id, port, unit, at_epoch, state, kind, failed_polls, ") +
           (runs ? "run, steady" : "NULL, NULL") + " FROM meter_event" + whereOf(where) + " ORDER BY id";
}

void bindChanges(sqlite3_stmt* statement, const HistoryFilter& filter)
{
    if (filter.dataId)
        sqlite3_bind_int64(statement, 1, *filter.dataId);
    if (filter.since)
        sqlite3_bind_int64(statement, 2, *filter.since);
    if (filter.until)
        sqlite3_bind_int64(statement, 3, *filter.until);
}

std::string latestReadingQuery(int version)
{
    return "SELECT id, device_type, data_id, reading_time, reading_epoch, saved_at, image, port, unit, " +
           profileColumn(version) + " FROM reading WHERE data_id = ?1 ORDER BY id DESC LIMIT 1";
}
constexpr const char* kFirstReadingAfterQuery =
    "SELECT min(reading_epoch) FROM reading WHERE data_id = ?1 AND reading_epoch > ?2";

StoredReading readingAt(sqlite3_stmt* statement)
{
    StoredReading reading;
    reading.row = sqlite3_column_int64(statement, 0);
    reading.deviceType = columnText(statement, 1);
    reading.dataId = sqlite3_column_int64(statement, 2);
    reading.readingTime = columnText(statement, 3);
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL)
        reading.readingEpoch = sqlite3_column_int64(statement, 4);
    reading.savedAt = columnText(statement, 5);
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 6));
    reading.image.assign(bytes, bytes + sqlite3_column_bytes(statement, 6));
    reading.port = columnText(statement, 7);
    if (sqlite3_column_type(statement, 8) != SQLITE_NULL)
        reading.unit = sqlite3_column_int(statement, 8);
    if (sqlite3_column_type(statement, 9) != SQLITE_NULL)
        reading.profile = sqlite3_column_int64(statement, 9);
    return reading;
}

// Steps a statement to its end, each row to `row`; throws on a failure.
template <typename Row>
void eachRow(sqlite3* db, sqlite3_stmt* statement, const std::string& path, const Row& row)
{
    for (int step = sqlite3_step(statement); step != SQLITE_DONE; step = sqlite3_step(statement)) {
        if (step != SQLITE_ROW)
            throw HistoryError(path + ": " + failureOf(db));
        row(statement);
    }
}

}  // namespace

std::int64_t HistoryStore::lastRow() const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, "SELECT ifnull(max(id), 0) FROM reading");
    std::int64_t last = 0;
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) { last = sqlite3_column_int64(row, 0); });
    return last;
}

HistoryStore::Walk HistoryStore::walk(const HistoryFilter& filter) const
{
    Walk walk;
    walk.store = this;
    walk.filter = filter;
    walk.last = lastRow();
    if (!filter.since && !filter.until)
        return walk;
    // The rows within the time: found through the time's index, and then
    // walked by row, so that the order is that of saving.
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement bounds = prepare(connection->db, boundsQuery(filter));
    bindFilter(bounds.get(), filter);
    eachRow(connection->db, bounds.get(), path, [&](sqlite3_stmt* row) {
        if (sqlite3_column_type(row, 0) == SQLITE_NULL) {
            walk.after = walk.last;
            return;
        }
        walk.after = std::max<std::int64_t>(0, sqlite3_column_int64(row, 0) - 1);
        walk.last = std::min<std::int64_t>(walk.last, sqlite3_column_int64(row, 1));
    });
    return walk;
}

std::vector<StoredReading> HistoryStore::Walk::next(int limit)
{
    if (after >= last)
        return {};
    std::vector<StoredReading> rows = store->batch(*this, limit);
    after = rows.size() < static_cast<std::size_t>(limit) || rows.empty() ? last : rows.back().row;
    return rows;
}

std::vector<StoredReading> HistoryStore::batch(const Walk& walk, int limit) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    const Statement select = prepare(db, batchQuery(walk.filter, version));
    sqlite3_stmt* statement = select.get();
    bindFilter(statement, walk.filter);
    sqlite3_bind_int64(statement, 4, walk.after);
    sqlite3_bind_int64(statement, 5, walk.last);
    sqlite3_bind_int(statement, 6, limit);
    std::vector<StoredReading> rows;
    eachRow(db, statement, path, [&](sqlite3_stmt* row) { rows.push_back(readingAt(row)); });
    return rows;
}

void HistoryStore::forEach(const HistoryFilter& filter, const std::function<bool(const StoredReading&)>& visit) const
{
    constexpr int kBatch = 500;
    Walk rows = walk(filter);
    for (std::vector<StoredReading> batch = rows.next(kBatch); !batch.empty(); batch = rows.next(kBatch))
        for (const StoredReading& reading : batch)
            if (!visit(reading))
                return;
}

std::vector<MeterSpan> HistoryStore::spans(const HistoryFilter& filter) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, spansQuery(filter));
    bindFilter(select.get(), filter);
    std::vector<MeterSpan> spans;
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) {
        MeterSpan span;
        span.dataId = sqlite3_column_int64(row, 0);
        span.readings = sqlite3_column_int64(row, 1);
        if (sqlite3_column_type(row, 2) != SQLITE_NULL) {
            span.first = sqlite3_column_int64(row, 2);
            span.last = sqlite3_column_int64(row, 3);
        }
        spans.push_back(span);
    });
    return spans;
}

std::vector<ProfileUse> HistoryStore::profileUses(const HistoryFilter& filter) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, profileUsesQuery(filter, version));
    bindFilter(select.get(), filter);
    std::vector<ProfileUse> uses;
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) {
        ProfileUse use;
        use.dataId = sqlite3_column_int64(row, 0);
        if (sqlite3_column_type(row, 1) != SQLITE_NULL)
            use.profile = sqlite3_column_int64(row, 1);
        use.lastRow = sqlite3_column_int64(row, 2);
        uses.push_back(use);
    });
    return uses;
}

std::map<std::int64_t, std::string> HistoryStore::storedProfiles() const
{
    std::map<std::int64_t, std::string> found;
    if (version < kProfilesSince)
        return found;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, "SELECT id, text FROM profile");
    eachRow(connection->db, select.get(), path,
            [&](sqlite3_stmt* row) { found.emplace(sqlite3_column_int64(row, 0), columnText(row, 1)); });
    return found;
}

std::vector<StoredChange> HistoryStore::changes(const HistoryFilter& filter) const
{
    std::vector<StoredChange> found;
    if (version < kChangesSince)
        return found;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, changesQuery(filter, version));
    bindChanges(select.get(), filter);
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) {
        StoredChange change;
        change.row = sqlite3_column_int64(row, 0);
        change.dataId = sqlite3_column_int64(row, 1);
        change.port = columnText(row, 2);
        if (sqlite3_column_type(row, 3) != SQLITE_NULL)
            change.unit = sqlite3_column_int(row, 3);
        change.atEpoch = sqlite3_column_double(row, 4);
        change.state = columnText(row, 5);
        change.kind = columnText(row, 6);
        change.failedPolls = sqlite3_column_int64(row, 7);
        if (sqlite3_column_type(row, 8) != SQLITE_NULL)
            change.run = sqlite3_column_int64(row, 8);
        if (sqlite3_column_type(row, 9) != SQLITE_NULL)
            change.steady = sqlite3_column_double(row, 9);
        found.push_back(std::move(change));
    });
    return found;
}

std::vector<StoredRun> HistoryStore::runs() const
{
    std::vector<StoredRun> found;
    if (version < kRunsSince)
        return found;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    const Statement select = prepare(db, "SELECT id, started_epoch, last_epoch, last_steady, stopped FROM run ORDER BY id");
    std::map<std::int64_t, std::size_t> byId;
    eachRow(db, select.get(), path, [&](sqlite3_stmt* row) {
        StoredRun run;
        run.id = sqlite3_column_int64(row, 0);
        run.started = sqlite3_column_double(row, 1);
        run.last = sqlite3_column_double(row, 2);
        run.lastSteady = sqlite3_column_double(row, 3);
        run.stopped = sqlite3_column_int(row, 4) != 0;
        byId[run.id] = found.size();
        found.push_back(std::move(run));
    });
    const Statement meters = prepare(db, "SELECT run, data_id FROM run_meter ORDER BY run, data_id");
    eachRow(db, meters.get(), path, [&](sqlite3_stmt* row) {
        const auto run = byId.find(sqlite3_column_int64(row, 0));
        if (run != byId.end())
            found[run->second].dataIds.push_back(sqlite3_column_int64(row, 1));
    });
    return found;
}

std::vector<StoredClockStep> HistoryStore::clockSteps() const
{
    std::vector<StoredClockStep> found;
    if (version < kRunsSince)
        return found;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, "SELECT run, at_epoch, steady, step FROM clock_step ORDER BY id");
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) {
        found.push_back({sqlite3_column_int64(row, 0), sqlite3_column_double(row, 1), sqlite3_column_double(row, 2),
                         sqlite3_column_double(row, 3)});
    });
    return found;
}

std::optional<double> HistoryStore::firstReadingAfter(std::int64_t dataId, double after) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, kFirstReadingAfterQuery);
    sqlite3_bind_int64(select.get(), 1, dataId);
    sqlite3_bind_double(select.get(), 2, after);
    if (sqlite3_step(select.get()) != SQLITE_ROW || sqlite3_column_type(select.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(select.get(), 0);
}

std::optional<StoredReading> HistoryStore::latestReading(std::int64_t dataId) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, latestReadingQuery(version));
    sqlite3_bind_int64(select.get(), 1, dataId);
    std::optional<StoredReading> latest;
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) { latest = readingAt(row); });
    return latest;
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

std::vector<std::string> HistoryStore::queryPlans(const HistoryFilter& filter) const
{
    std::vector<std::pair<std::string, std::string>> queries{
        {"walk", batchQuery(filter, version)},
        {"spans", spansQuery(filter)},
        {"profiles", profileUsesQuery(filter, version)},
    };
    if (filter.since || filter.until)
        queries.emplace_back("bounds", boundsQuery(filter));
    if (version >= kChangesSince)
        queries.emplace_back("changes", changesQuery(filter, version));
    if (filter.dataId) {
        queries.emplace_back("latest", latestReadingQuery(version));
        queries.emplace_back("first after", kFirstReadingAfterQuery);
    }
    std::vector<std::string> plans;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    for (const auto& query : queries) {
        const Statement plan = prepare(connection->db, "EXPLAIN QUERY PLAN " + query.second);
        eachRow(connection->db, plan.get(), path,
                [&](sqlite3_stmt* row) { plans.push_back(query.first + ": " + columnText(row, 3)); });
    }
    return plans;
}

std::int64_t HistoryStore::count() const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(connection->db, "SELECT count(*) FROM reading");
    std::int64_t rows = 0;
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) { rows = sqlite3_column_int64(row, 0); });
    return rows;
}

}  // namespace tools::history
