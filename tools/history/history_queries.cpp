// What the history's readers ask of the file. Each filter's bounds are
// written into the query only when given, so that SQLite answers them
// through an index: a meter's hour is found as fast in a year of a site as
// in a day of it.
#include "tools/history/history_sqlite.h"
#include "tools/history/minute_aggregates.h"
#include "tools/history/reading_block.h"
#include "tools/reading/reading.h"

#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>

namespace tools::history {

namespace {

// The filter's bounds on readings as ?1 (since), ?2 (until) and ?3 (data
// id), those given only. `hidden`: the time bounds keep their rows without
// choosing the index, where the query walks another one.
std::string readingConditions(const HistoryFilter& filter, bool hidden = false)
{
    std::string where;
    // Parameter numbers stay fixed whichever conditions are present: a data id and a start give
    // "data_id = ?3 AND reading_epoch >= ?1".
    const auto add = [&](const std::string& condition) { where += (where.empty() ? "" : " AND ") + condition; };
    // The unary plus leaves the value alone but makes the term an expression, which SQLite does
    // not look up in an index on the column.
    const std::string epoch = hidden ? "+reading_epoch" : "reading_epoch";
    if (filter.dataId)
        add("data_id = ?3");
    if (filter.since)
        add(epoch + " >= ?1");
    if (filter.until)
        add(epoch + " <= ?2");
    return where;
}

// Must bind by the same tests and numbers as readingConditions() writes. A parameter left unbound
// is NULL, and a comparison with NULL keeps no row.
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
    // An aggregate without GROUP BY gives one row even when nothing matches, then with NULL for
    // both; walk() tests for that.
    return "SELECT min(id), max(id) FROM reading" + whereOf(readingConditions(filter));
}

// The profile a reading was taken under; unknown in files before profiles
// were kept.
std::string profileColumn(int version) { return version >= kProfilesSince ? "profile" : "NULL"; }
std::string checksumColumn(int version) { return version >= kBlocksSince ? "checksum" : "NULL"; }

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
           profileColumn(version) + ", " + checksumColumn(version) + " FROM reading WHERE " + conditions +
           " ORDER BY id LIMIT ?6";
}

std::string spansQuery(const HistoryFilter& filter)
{
    // A period of every meter: through the time's index, which SQLite would
    // pass over for the order by meter that the other gives.
    const bool period = (filter.since || filter.until) && !filter.dataId;
    // INDEXED BY is a demand, not a hint: if the index is not there or cannot serve the query,
    // preparing it fails. With a data id the choice is left to SQLite.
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

// A meter's changes (?1), or every meter's.
std::string changesQuery(const HistoryFilter& filter, int version)
{
    const bool runs = version >= kRunsSince;
    return std::string("SELECT id, data_id, port, unit, at_epoch, state, kind, failed_polls, ") +
           (runs ? "run, steady" : "NULL, NULL") + " FROM meter_event" + whereOf(filter.dataId ? "data_id = ?1" : "") +
           " ORDER BY id";
}

// In a schema without runs the query has no ?2 or ?3; SQLite then refuses these binds with
// SQLITE_RANGE and the statement runs as it is.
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
           profileColumn(version) + ", " + checksumColumn(version) +
           " FROM reading WHERE data_id = ?1 ORDER BY id DESC LIMIT 1";
}

// The filter's bounds on blocks, as readingConditions() gives them on
// rows. A block's readings are of one hour, so one that reaches into the
// period began less than an hour before it: the index of its start answers.
std::string blockConditions(const HistoryFilter& filter, bool hidden = false)
{
    std::string where;
    const auto add = [&](const std::string& condition) {
        where += (where.empty() ? "" : " AND ") + std::string(hidden ? "+" : "") + condition;
    };
    if (filter.dataId)
        add("data_id = ?3");
    if (filter.since) {
        add("max_epoch >= ?1");
        add("min_epoch > ?1 - " + std::to_string(kBlockSpan));
    }
    if (filter.until)
        add("min_epoch <= ?2");
    return where;
}

constexpr const char* kBlockHeadColumns = "id, data_id, min_epoch, max_epoch, first_row, last_row, readings, profile";

std::string blocksQuery(const HistoryFilter& filter)
{
    return std::string("SELECT ") + kBlockHeadColumns + " FROM block" + whereOf(blockConditions(filter));
}

// Those packed since a walk looked (?4), that hold rows it has not handed
// out yet (after ?5, up to ?6).
std::string newBlocksQuery(const HistoryFilter& filter)
{
    std::string conditions = "id > ?4 AND +last_row > ?5 AND +first_row <= ?6";
    if (const std::string bounds = blockConditions(filter, true); !bounds.empty())
        conditions += " AND " + bounds;
    return std::string("SELECT ") + kBlockHeadColumns + " FROM block WHERE " + conditions;
}

HistoryStore::BlockHead headAt(sqlite3_stmt* row)
{
    HistoryStore::BlockHead head;
    head.id = sqlite3_column_int64(row, 0);
    head.dataId = sqlite3_column_int64(row, 1);
    head.minEpoch = sqlite3_column_int64(row, 2);
    head.maxEpoch = sqlite3_column_int64(row, 3);
    head.firstRow = sqlite3_column_int64(row, 4);
    head.lastRow = sqlite3_column_int64(row, 5);
    head.readings = sqlite3_column_int64(row, 6);
    if (sqlite3_column_type(row, 7) != SQLITE_NULL)
        head.profile = sqlite3_column_int64(row, 7);
    return head;
}

bool keeps(const HistoryFilter& filter, const StoredReading& reading)
{
    if (filter.dataId && reading.dataId != *filter.dataId)
        return false;
    if ((filter.since || filter.until) && !reading.readingEpoch)
        return false;
    return (!filter.since || *reading.readingEpoch >= *filter.since) &&
           (!filter.until || *reading.readingEpoch <= *filter.until);
}

bool keepsWhole(const HistoryFilter& filter, const HistoryStore::BlockHead& head)
{
    return (!filter.dataId || head.dataId == *filter.dataId) && (!filter.since || head.minEpoch >= *filter.since) &&
           (!filter.until || head.maxEpoch <= *filter.until);
}

// "2026-12-18 07:00:00" (UTC) for a message.
std::string utcText(std::int64_t epoch)
{
    std::string text = reading::utcMillis(reading::WallClock::time_point(std::chrono::seconds(epoch)));
    text[10] = ' ';
    return text.substr(0, 19) + " UTC";
}

// Ends a read transaction however the batch ends.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : db(db) { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }
    ~ReadTransaction() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db;
};
// Strictly after ?2, and by time rather than by row. With no such reading the one result row holds
// NULL.
constexpr const char* kFirstReadingAfterQuery =
    "SELECT min(reading_epoch) FROM reading WHERE data_id = ?1 AND reading_epoch > ?2";


// Steps a statement to its end, each row to `row`, which may end the walk
// by answering false; throws on a failure.
template <typename Row>
void eachRow(sqlite3* db, sqlite3_stmt* statement, const std::string& path, const Row& row)
{
    for (int step = sqlite3_step(statement); step != SQLITE_DONE; step = sqlite3_step(statement)) {
        if (step != SQLITE_ROW)
            throw HistoryError(path + ": " + failureOf(db));
        if constexpr (std::is_same_v<decltype(row(statement)), bool>) {
            if (!row(statement))
                return;
        } else {
            row(statement);
        }
    }
}

constexpr const char* kChangeColumns = "id, data_id, port, unit, at_epoch, state, kind, failed_polls, run, steady";

StoredChange changeOf(sqlite3_stmt* row)
{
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
    return change;
}

// How far a run's wall clock may go back without a stored step: a step is
// stored once the clock strays 2 s from time passed.
constexpr double kUnstoredStep = 3.0;

// The changes stored before runs were kept, of a meter (?1) or all.
std::string unrunChangesQuery(const HistoryFilter& filter)
{
    return std::string("SELECT ") + kChangeColumns + " FROM meter_event WHERE run IS NULL" +
           (filter.dataId ? " AND data_id = ?1" : "") + " ORDER BY id";
}

// A run's (?3) changes of a meter (?1) before a time (?2), the nearest
// first, and from a time on; through the index by time ("+run": not the
// index by run, which would read every change of the run).
constexpr const char* kChangesBeforeQuery =
    "SELECT id, state FROM meter_event WHERE data_id = ?1 AND at_epoch < ?2 AND +run = ?3 "
    "ORDER BY at_epoch DESC, id DESC";
constexpr const char* kChangesFromQuery =
    "SELECT id, state FROM meter_event WHERE data_id = ?1 AND at_epoch >= ?2 AND +run = ?3 ORDER BY at_epoch, id";
// The same by the clock of time passed, for a run whose wall clock was
// stepped: through the index of a run's meter's changes by steady time.
constexpr const char* kChangesBeforeSteadyQuery =
    "SELECT id, state FROM meter_event WHERE run = ?3 AND data_id = ?1 AND steady < ?2 ORDER BY steady DESC, id DESC";
constexpr const char* kChangesFromSteadyQuery =
    "SELECT id, state FROM meter_event WHERE run = ?3 AND data_id = ?1 AND steady >= ?2 ORDER BY steady, id";

// Where to look for a stepped run's outages that overlap a period, by the
// clock of time passed. An outage lies on the time axis of its start: from
// its start's wall time, for as long as it lasted. Between two steps the
// wall clock keeps pace with time passed, at the offset the earlier step
// left; an outage that begins in such a stretch overlaps the period if it
// begins by the period's end at that offset, and ends after its start.
// The first: the earliest such an outage can end; the second: the latest
// it can begin. Nothing if no outage of the run can overlap.
std::optional<std::pair<double, double>> steadySpan(double started, std::vector<StoredClockStep> steps,
                                                    const HistoryFilter& filter)
{
    constexpr double kAlways = 1e300;
    const double since = filter.since ? static_cast<double>(*filter.since) - kUnstoredStep : -kAlways;
    const double until = filter.until ? static_cast<double>(*filter.until) + 1 + kUnstoredStep : kAlways;
    std::sort(steps.begin(), steps.end(),
              [](const StoredClockStep& a, const StoredClockStep& b) { return a.steady < b.steady; });
    std::optional<std::pair<double, double>> span;
    double offset = started;  // the wall clock at steady 0
    double begins = -kAlways;
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        const double ends = k < steps.size() ? steps[k].steady : kAlways;
        const double latestStart = std::min(ends, until - offset);
        if (begins <= latestStart) {
            const double earliestEnd = std::max(begins, since - offset);
            span = span ? std::make_pair(std::min(span->first, earliestEnd), std::max(span->second, latestStart))
                        : std::make_pair(earliestEnd, latestStart);
        }
        if (k == steps.size())
            break;
        offset = steps[k].atEpoch - steps[k].steady;
        begins = ends;
    }
    return span;
}

// A run's (?1) changes of a meter (?2) after one change (?3) up to another (?4).
const std::string kChangesBetweenQuery = std::string("SELECT ") + kChangeColumns +
                                         " FROM meter_event WHERE run = ?1 AND data_id = ?2 AND id > ?3 AND id <= ?4 "
                                         "ORDER BY id";

}  // namespace

const char* const kReadingColumns =
    "id, device_type, data_id, reading_time, reading_epoch, saved_at, image, port, unit, profile, checksum";

StoredReading readingAt(sqlite3_stmt* statement, const std::string& path)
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
    // Rows stored before checksums were kept have none.
    if (sqlite3_column_count(statement) > 10 && sqlite3_column_type(statement, 10) != SQLITE_NULL &&
        static_cast<std::uint32_t>(sqlite3_column_int64(statement, 10)) != readingChecksum(reading))
        throw HistoryError(path + ": the reading stored as row " + std::to_string(reading.row) + " (data id " +
                           std::to_string(reading.dataId) + ", " + reading.readingTime +
                           ") is damaged (its checksum does not match): it is not read. Restore the file from a "
                           "backup; the rest of it can be read with --until and --since around that time");
    return reading;
}

std::int64_t HistoryStore::lastRow() const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement select = prepare(
        connection->db, version >= kBlocksSince ? "SELECT max(ifnull((SELECT max(id) FROM reading), 0), "
                                                  "ifnull((SELECT max(last_row) FROM block), 0))"
                                                : "SELECT ifnull(max(id), 0) FROM reading");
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
    walk.rawLast = walk.last;
    if (!filter.since && !filter.until)
        return walk;
    // The recent rows within the time: found through the time's index, and
    // then walked by row, so that the order is that of saving.
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const Statement bounds = prepare(connection->db, boundsQuery(filter));
    bindFilter(bounds.get(), filter);
    eachRow(connection->db, bounds.get(), path, [&](sqlite3_stmt* row) {
        if (sqlite3_column_type(row, 0) == SQLITE_NULL) {
            walk.rawLast = 0;
            return;
        }
        walk.rawFrom = std::max<std::int64_t>(0, sqlite3_column_int64(row, 0) - 1);
        walk.rawLast = std::min<std::int64_t>(walk.last, sqlite3_column_int64(row, 1));
    });
    return walk;
}

std::vector<StoredReading> HistoryStore::Walk::next(int limit)
{
    if (done)
        return {};
    std::vector<StoredReading> rows = store->batch(*this, limit);
    done = done || rows.empty();
    return rows;
}

std::vector<StoredReading> HistoryStore::batch(Walk& walk, int limit) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    // One read of the file: rows packed into a block since the last batch
    // are found in the block, none twice.
    const ReadTransaction reading(db);
    if (version >= kBlocksSince) {
        std::int64_t newest = 0;
        const Statement latest = prepare(db, "SELECT ifnull(max(id), 0) FROM block");
        eachRow(db, latest.get(), path, [&](sqlite3_stmt* row) { newest = sqlite3_column_int64(row, 0); });
        if (newest > walk.knownBlock) {
            const bool first = walk.knownBlock == 0;
            const Statement select = prepare(db, first ? blocksQuery(walk.filter) : newBlocksQuery(walk.filter));
            bindFilter(select.get(), walk.filter);
            if (!first) {
                sqlite3_bind_int64(select.get(), 4, walk.knownBlock);
                sqlite3_bind_int64(select.get(), 5, walk.after);
                sqlite3_bind_int64(select.get(), 6, walk.last);
            }
            eachRow(db, select.get(), path, [&](sqlite3_stmt* row) {
                const BlockHead head = headAt(row);
                if (head.id <= newest && head.lastRow > walk.after && head.firstRow <= walk.last)
                    walk.blocks.emplace_back(head.firstRow, head.id);
            });
            std::sort(walk.blocks.begin(), walk.blocks.end());
            walk.knownBlock = newest;
        }
    }
    std::deque<StoredReading> recent;
    bool recentAll = true;  // every recent row up to rawLast is in `recent`
    if (const std::int64_t from = std::max(walk.after, walk.rawFrom); walk.rawLast > from) {
        const Statement select = prepare(db, batchQuery(walk.filter, version));
        sqlite3_stmt* statement = select.get();
        bindFilter(statement, walk.filter);
        sqlite3_bind_int64(statement, 4, from);
        sqlite3_bind_int64(statement, 5, walk.rawLast);
        sqlite3_bind_int(statement, 6, limit);
        eachRow(db, statement, path, [&](sqlite3_stmt* row) { recent.push_back(readingAt(row, path)); });
        recentAll = recent.size() < static_cast<std::size_t>(limit);
    }
    std::vector<StoredReading> rows;
    while (rows.size() < static_cast<std::size_t>(limit)) {
        std::optional<std::int64_t> next;
        if (!walk.unpacked.empty())
            next = walk.unpacked.front().row;
        if (!recent.empty())
            next = std::min(next.value_or(recent.front().row), recent.front().row);
        // A block may hold the next row only if it begins at or before it.
        if (!walk.blocks.empty() && (!next || walk.blocks.front().first <= *next)) {
            // A block of readings older than the run keeps is replaced by
            // their minutes' aggregates: the aggregates' block is new, and
            // found as such, its minutes not handed out yet.
            const std::vector<StoredReading> packed =
                unpackIfThere(walk.blocks.front().second).value_or(std::vector<StoredReading>{});
            walk.blocks.pop_front();
            const std::size_t before = walk.unpacked.size();
            for (const StoredReading& stored : packed)
                if (stored.row > walk.after && stored.row <= walk.last && keeps(walk.filter, stored))
                    walk.unpacked.push_back(stored);
            std::inplace_merge(walk.unpacked.begin(), walk.unpacked.begin() + static_cast<std::ptrdiff_t>(before),
                               walk.unpacked.end(),
                               [](const StoredReading& a, const StoredReading& b) { return a.row < b.row; });
            // A minute's aggregate is in the place of its last reading: one
            // unpacked before the minute was aggregated is handed out as read.
            walk.unpacked.erase(std::unique(walk.unpacked.begin(), walk.unpacked.end(),
                                            [](const StoredReading& a, const StoredReading& b) { return a.row == b.row; }),
                                walk.unpacked.end());
            continue;
        }
        if (!next)
            break;
        std::deque<StoredReading>& from =
            !recent.empty() && recent.front().row == *next ? recent : walk.unpacked;
        rows.push_back(std::move(from.front()));
        from.pop_front();
        walk.after = *next;
    }
    walk.done = walk.blocks.empty() && walk.unpacked.empty() && recent.empty() && recentAll;
    return rows;
}

std::vector<StoredReading> HistoryStore::unpack(std::int64_t block) const
{
    std::optional<std::vector<StoredReading>> readings = unpackIfThere(block);
    if (!readings)
        throw HistoryError(path + ": a block of readings went missing while it was read");
    return std::move(*readings);
}

std::optional<std::vector<StoredReading>> HistoryStore::unpackIfThere(std::int64_t block) const
{
    sqlite3* db = connection->db;
    const bool minutes = version >= kMinutesSince;
    const Statement select = prepare(db, std::string("SELECT ") + kBlockHeadColumns + ", size, checksum, body" +
                                             (minutes ? ", minutes" : "") + " FROM block WHERE id = ?1");
    sqlite3_bind_int64(select.get(), 1, block);
    std::vector<StoredReading> readings;
    bool found = false;
    eachRow(db, select.get(), path, [&](sqlite3_stmt* row) {
        found = true;
        const BlockHead head = headAt(row);
        const auto damaged = [&](const std::string& what) {
            return HistoryError(path + ": the block of data id " + std::to_string(head.dataId) + "'s readings from " +
                                utcText(head.minEpoch) + " to " + utcText(head.maxEpoch) + " is damaged (" + what +
                                "): its readings are not read. Restore the file from a backup; the rest of it "
                                "can be read with --until and --since around that hour");
        };
        try {
            const auto* body = static_cast<const unsigned char*>(sqlite3_column_blob(row, 10));
            readings = unpackReadings(body, static_cast<std::size_t>(sqlite3_column_bytes(row, 10)),
                                      static_cast<std::size_t>(sqlite3_column_int64(row, 8)),
                                      static_cast<std::uint32_t>(sqlite3_column_int64(row, 9)));
            if (minutes && sqlite3_column_type(row, 11) != SQLITE_NULL)
                unpackSpreads(static_cast<const unsigned char*>(sqlite3_column_blob(row, 11)),
                              static_cast<std::size_t>(sqlite3_column_bytes(row, 11)), readings);
        } catch (const BlockDamaged& error) {
            throw damaged(error.what());
        }
        // The head is what queries choose the block by: it must say what
        // the block holds.
        const bool agrees =
            static_cast<std::int64_t>(readings.size()) == head.readings && !readings.empty() &&
            readings.front().row == head.firstRow && readings.back().row == head.lastRow &&
            std::all_of(readings.begin(), readings.end(), [&](const StoredReading& r) {
                return r.dataId == head.dataId && r.profile == head.profile && r.readingEpoch &&
                       *r.readingEpoch >= head.minEpoch && *r.readingEpoch <= head.maxEpoch;
            });
        if (!agrees)
            throw damaged("its columns do not say what it holds");
    });
    if (!found)
        return std::nullopt;
    return readings;
}

void HistoryStore::eachBlockPart(
    const HistoryFilter& filter,
    const std::function<void(const BlockHead&, const std::vector<StoredReading>* kept)>& part) const
{
    if (version < kBlocksSince)
        return;
    std::vector<BlockHead> heads;
    {
        const Statement select = prepare(connection->db, blocksQuery(filter));
        bindFilter(select.get(), filter);
        eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) { heads.push_back(headAt(row)); });
    }
    for (const BlockHead& head : heads) {
        if (keepsWhole(filter, head)) {
            part(head, nullptr);
            continue;
        }
        std::vector<StoredReading> kept = unpack(head.id);
        kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const StoredReading& r) { return !keeps(filter, r); }),
                   kept.end());
        if (!kept.empty())
            part(head, &kept);
    }
}

void HistoryStore::forEach(const HistoryFilter& filter, const std::function<bool(const StoredReading&)>& visit) const
{
    constexpr int kBatch = 500;
    // `visit` runs on copied rows with no lock held, so it may take its time or call the store
    // itself. Returning false stops at once, and the rest of the batch is dropped.
    Walk rows = walk(filter);
    for (std::vector<StoredReading> batch = rows.next(kBatch); !batch.empty(); batch = rows.next(kBatch))
        for (const StoredReading& reading : batch)
            if (!visit(reading))
                return;
}

std::vector<MeterSpan> HistoryStore::spans(const HistoryFilter& filter) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const ReadTransaction reading(connection->db);
    std::map<std::int64_t, MeterSpan> spans;
    const auto widen = [&](std::int64_t dataId, std::int64_t readings, std::optional<std::int64_t> first,
                           std::optional<std::int64_t> last) {
        MeterSpan& span = spans[dataId];
        span.dataId = dataId;
        span.readings += readings;
        if (first)
            span.first = std::min(span.first.value_or(*first), *first);
        if (last)
            span.last = std::max(span.last.value_or(*last), *last);
    };
    const Statement select = prepare(connection->db, spansQuery(filter));
    bindFilter(select.get(), filter);
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) {
        const bool timed = sqlite3_column_type(row, 2) != SQLITE_NULL;
        widen(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1),
              timed ? std::optional<std::int64_t>(sqlite3_column_int64(row, 2)) : std::nullopt,
              timed ? std::optional<std::int64_t>(sqlite3_column_int64(row, 3)) : std::nullopt);
    });
    eachBlockPart(filter, [&](const BlockHead& head, const std::vector<StoredReading>* kept) {
        if (kept == nullptr) {
            widen(head.dataId, head.readings, head.minEpoch, head.maxEpoch);
            return;
        }
        for (const StoredReading& stored : *kept)
            widen(head.dataId, 1, stored.readingEpoch, stored.readingEpoch);
    });
    std::vector<MeterSpan> found;
    for (const auto& [dataId, span] : spans)
        found.push_back(span);
    return found;
}

std::vector<MinuteSpan> HistoryStore::minuteSpans(const HistoryFilter& filter) const
{
    std::vector<MinuteSpan> found;
    if (version < kMinutesSince)
        return found;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const ReadTransaction reading(connection->db);
    const std::string bounds = blockConditions(filter);
    const Statement select =
        prepare(connection->db, "SELECT data_id, min(min_epoch), max(max_epoch), sum(readings) FROM block "
                                "INDEXED BY block_of_minutes_by_data_id WHERE minutes IS NOT NULL" +
                                    (bounds.empty() ? "" : " AND " + bounds) + " GROUP BY data_id ORDER BY data_id");
    bindFilter(select.get(), filter);
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) {
        found.push_back({sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2),
                         sqlite3_column_int64(row, 3)});
    });
    return found;
}

std::vector<ProfileUse> HistoryStore::profileUses(const HistoryFilter& filter) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const ReadTransaction reading(connection->db);
    std::map<std::pair<std::int64_t, std::optional<std::int64_t>>, std::int64_t> latest;
    const auto use = [&](std::int64_t dataId, std::optional<std::int64_t> profile, std::int64_t row) {
        std::int64_t& last = latest[{dataId, profile}];
        last = std::max(last, row);
    };
    const Statement select = prepare(connection->db, profileUsesQuery(filter, version));
    bindFilter(select.get(), filter);
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) {
        use(sqlite3_column_int64(row, 0),
            sqlite3_column_type(row, 1) != SQLITE_NULL ? std::optional<std::int64_t>(sqlite3_column_int64(row, 1))
                                                        : std::nullopt,
            sqlite3_column_int64(row, 2));
    });
    eachBlockPart(filter, [&](const BlockHead& head, const std::vector<StoredReading>* kept) {
        use(head.dataId, head.profile, kept == nullptr ? head.lastRow : kept->back().row);
    });
    std::vector<ProfileUse> uses;
    for (const auto& [key, row] : latest)
        uses.push_back(ProfileUse{key.first, key.second, row});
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
    const bool runs = version >= kRunsSince;
    if (!runs || (!filter.since && !filter.until)) {
        const std::lock_guard<std::mutex> lock(connection->mutex);
        const Statement select = prepare(connection->db, changesQuery(filter, version));
        bindChanges(select.get(), filter);
        eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) { found.push_back(changeOf(row)); });
        return found;
    }
    // A period: of each run that overlaps it, each meter's changes from
    // just after the last that ended an outage before the period, to the
    // first that ends one after it. Outages are followed anew from every
    // such change, so those around give the period's outages whole, and
    // a day of a run of a year reads that day's changes. A run whose wall
    // clock was stepped keeps no order by it: its changes are found by
    // time passed, around where its wall clock was within the period.
    const std::vector<StoredClockStep> steps = clockSteps();
    std::map<std::int64_t, double> started;
    for (const StoredRun& run : HistoryStore::runs())
        started[run.id] = run.started;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    {
        HistoryFilter older;
        older.dataId = filter.dataId;
        const Statement select = prepare(db, unrunChangesQuery(filter));
        bindChanges(select.get(), older);
        eachRow(db, select.get(), path, [&](sqlite3_stmt* row) { found.push_back(changeOf(row)); });
    }
    std::string overlap;
    if (filter.since)
        overlap = "max(started_epoch, last_epoch) >= ?2";
    if (filter.until)
        overlap += std::string(overlap.empty() ? "" : " AND ") + "min(started_epoch, last_epoch) < ?3 + 1";
    const Statement meters = prepare(db, "SELECT run, data_id FROM run_meter WHERE run IN (SELECT id FROM run WHERE " +
                                             overlap + ")" + (filter.dataId ? " AND data_id = ?1" : "") +
                                             " ORDER BY run, data_id");
    bindChanges(meters.get(), filter);
    std::vector<std::pair<std::int64_t, std::int64_t>> polled;
    eachRow(db, meters.get(), path, [&](sqlite3_stmt* row) {
        polled.emplace_back(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1));
    });
    const Statement before = prepare(db, kChangesBeforeQuery);
    const Statement after = prepare(db, kChangesFromQuery);
    const Statement beforeSteady = prepare(db, kChangesBeforeSteadyQuery);
    const Statement afterSteady = prepare(db, kChangesFromSteadyQuery);
    const Statement between = prepare(db, kChangesBetweenQuery);
    // The nearest change that ends an outage, from `at` on in `order`.
    const auto endingNear = [&](const Statement& order, std::int64_t run, std::int64_t dataId, double at) {
        std::optional<std::int64_t> id;
        sqlite3_reset(order.get());
        sqlite3_bind_int64(order.get(), 1, dataId);
        sqlite3_bind_double(order.get(), 2, at);
        sqlite3_bind_int64(order.get(), 3, run);
        eachRow(db, order.get(), path, [&](sqlite3_stmt* row) {
            if (reading::failingState(columnText(row, 1)))
                return true;
            id = sqlite3_column_int64(row, 0);
            return false;
        });
        return id;
    };
    for (const auto& [run, dataId] : polled) {
        const std::int64_t thisRun = run;
        std::vector<StoredClockStep> itsSteps;
        std::copy_if(steps.begin(), steps.end(), std::back_inserter(itsSteps),
                     [thisRun](const StoredClockStep& step) { return step.run == thisRun; });
        std::int64_t from = 0, to = std::numeric_limits<std::int64_t>::max();
        if (itsSteps.empty()) {
            if (filter.since)
                from = endingNear(before, run, dataId, static_cast<double>(*filter.since) - kUnstoredStep).value_or(0);
            if (filter.until)
                to = endingNear(after, run, dataId, static_cast<double>(*filter.until) + 1 + kUnstoredStep).value_or(to);
        } else {
            // By its wall clock its changes keep no order: by time passed,
            // they do.
            const auto span = steadySpan(started[run], itsSteps, filter);
            if (!span)
                continue;
            if (filter.since)
                from = endingNear(beforeSteady, run, dataId, span->first).value_or(0);
            if (filter.until)
                to = endingNear(afterSteady, run, dataId, span->second).value_or(to);
        }
        sqlite3_reset(between.get());
        sqlite3_bind_int64(between.get(), 1, run);
        sqlite3_bind_int64(between.get(), 2, dataId);
        sqlite3_bind_int64(between.get(), 3, from);
        sqlite3_bind_int64(between.get(), 4, to);
        eachRow(db, between.get(), path, [&](sqlite3_stmt* row) { found.push_back(changeOf(row)); });
    }
    std::sort(found.begin(), found.end(), [](const StoredChange& a, const StoredChange& b) { return a.row < b.row; });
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
    // From a run's id to its place in `found`. Places rather than pointers, since the vector moves
    // its elements as it grows.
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
    // Read under the same lock as the runs. A meter whose run was not among them is passed over.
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
        // Filled by position, so the columns must follow the order of StoredClockStep's fields.
        found.push_back({sqlite3_column_int64(row, 0), sqlite3_column_double(row, 1), sqlite3_column_double(row, 2),
                         sqlite3_column_double(row, 3)});
    });
    return found;
}

std::optional<double> HistoryStore::firstReadingAfter(std::int64_t dataId, double after) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    const ReadTransaction reading(db);
    std::optional<double> first;
    const auto earlier = [&](double epoch) { first = std::min(first.value_or(epoch), epoch); };
    const auto least = [&](const char* sql) {
        const Statement select = prepare(db, sql);
        sqlite3_bind_int64(select.get(), 1, dataId);
        sqlite3_bind_double(select.get(), 2, after);
        if (sqlite3_step(select.get()) == SQLITE_ROW && sqlite3_column_type(select.get(), 0) != SQLITE_NULL)
            earlier(sqlite3_column_double(select.get(), 0));
    };
    least(kFirstReadingAfterQuery);
    if (version < kBlocksSince)
        return first;
    least("SELECT min(min_epoch) FROM block WHERE data_id = ?1 AND min_epoch > ?2");
    // A block that began before and ends after: within the hour before.
    const Statement around = prepare(db, "SELECT id FROM block WHERE data_id = ?1 AND min_epoch <= ?2 AND "
                                         "min_epoch > ?2 - " + std::to_string(kBlockSpan) + " AND max_epoch > ?2");
    sqlite3_bind_int64(around.get(), 1, dataId);
    sqlite3_bind_double(around.get(), 2, after);
    std::vector<std::int64_t> blocks;
    eachRow(db, around.get(), path, [&](sqlite3_stmt* row) { blocks.push_back(sqlite3_column_int64(row, 0)); });
    for (const std::int64_t block : blocks)
        for (const StoredReading& stored : unpack(block))
            if (stored.readingEpoch && static_cast<double>(*stored.readingEpoch) > after)
                earlier(static_cast<double>(*stored.readingEpoch));
    return first;
}

std::optional<StoredReading> HistoryStore::latestReading(std::int64_t dataId) const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    const ReadTransaction reading(db);
    const Statement select = prepare(db, latestReadingQuery(version));
    sqlite3_bind_int64(select.get(), 1, dataId);
    std::optional<StoredReading> latest;
    eachRow(db, select.get(), path, [&](sqlite3_stmt* row) { latest = readingAt(row, path); });
    if (version < kBlocksSince)
        return latest;
    const Statement block = prepare(db, "SELECT id, last_row FROM block WHERE data_id = ?1 ORDER BY last_row DESC LIMIT 1");
    sqlite3_bind_int64(block.get(), 1, dataId);
    std::optional<std::int64_t> packed;
    eachRow(db, block.get(), path, [&](sqlite3_stmt* row) {
        if (!latest || sqlite3_column_int64(row, 1) > latest->row)
            packed = sqlite3_column_int64(row, 0);
    });
    if (packed)
        latest = unpack(*packed).back();
    return latest;
}

std::optional<double> HistoryStore::latestEpoch() const
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    const std::string changes = version >= kChangesSince ? " UNION ALL SELECT max(at_epoch) FROM meter_event" : "";
    const std::string blocks = version >= kBlocksSince ? " UNION ALL SELECT max(max_epoch) FROM block" : "";
    const Statement select = prepare(connection->db, "SELECT max(latest) FROM (SELECT max(reading_epoch) AS latest "
                                                     "FROM reading" + changes + blocks + ")");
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
    if (version >= kChangesSince && version >= kRunsSince && (filter.since || filter.until)) {
        queries.emplace_back("changes before runs", unrunChangesQuery(filter));
        queries.emplace_back("change before", kChangesBeforeQuery);
        queries.emplace_back("change from", kChangesFromQuery);
        queries.emplace_back("change before, by time passed", kChangesBeforeSteadyQuery);
        queries.emplace_back("change from, by time passed", kChangesFromSteadyQuery);
        queries.emplace_back("changes between", kChangesBetweenQuery);
    } else if (version >= kChangesSince) {
        queries.emplace_back("changes", changesQuery(filter, version));
    }
    if (filter.dataId) {
        queries.emplace_back("latest", latestReadingQuery(version));
        queries.emplace_back("first after", kFirstReadingAfterQuery);
    }
    if (version >= kBlocksSince) {
        queries.emplace_back("blocks", blocksQuery(filter));
        queries.emplace_back("new blocks", newBlocksQuery(filter));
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
    const Statement select = prepare(connection->db, version >= kBlocksSince
                                                         ? "SELECT (SELECT count(*) FROM reading) + "
                                                           "(SELECT ifnull(sum(readings), 0) FROM block)"
                                                         : "SELECT count(*) FROM reading");
    std::int64_t rows = 0;
    eachRow(connection->db, select.get(), path, [&](sqlite3_stmt* row) { rows = sqlite3_column_int64(row, 0); });
    return rows;
}

}  // namespace tools::history
