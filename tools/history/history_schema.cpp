#include "tools/history/history_schema.h"

#include <array>

namespace tools::history {

namespace {

// A column later than its table is added by ALTER TABLE, where SQLite refuses NOT NULL without a
// non-null default: hence the default of `port`, while the other late columns allow null.
struct Column {
    const char* name;
    const char* declaration;
    int since;
};

struct Table {
    const char* name;
    int since;
    std::vector<Column> columns;
};

// Every table of the file. A column added to a table after the table itself
// carries its own version.
const std::array<Table, 8>& tables()
{
    static const std::array<Table, 8> all{{
        {"reading",
         1,
         {{"id", "INTEGER PRIMARY KEY", 1},
          {"device_type", "TEXT NOT NULL", 1},
          {"data_id", "INTEGER", 1},
          {"reading_time", "TEXT", 1},
          {"reading_epoch", "INTEGER", 1},
          {"saved_at", "TEXT NOT NULL", 1},
          {"image", "BLOB NOT NULL", 1},
          {"port", "TEXT NOT NULL DEFAULT ''", 2},
          {"unit", "INTEGER", 2},
          {"profile", "INTEGER", kProfilesSince},
          // CRC-32 of the reading's every field (readingChecksum()): a
          // changed byte of a recent row is found as a block's is.
          {"checksum", "INTEGER", kBlocksSince}}},
        {"meter_event",
         kChangesSince,
         {{"id", "INTEGER PRIMARY KEY", 3},
          {"data_id", "INTEGER", 3},
          {"port", "TEXT NOT NULL DEFAULT ''", 3},
          {"unit", "INTEGER", 3},
          {"at_epoch", "REAL NOT NULL", 3},
          {"state", "TEXT NOT NULL", 3},
          {"kind", "TEXT NOT NULL DEFAULT ''", 3},
          {"failed_polls", "INTEGER NOT NULL DEFAULT 0", 3},
          {"run", "INTEGER", 4},
          {"steady", "REAL", 4}}},
        {"run",
         kRunsSince,
         {{"id", "INTEGER PRIMARY KEY", 4},
          {"started_epoch", "REAL NOT NULL", 4},
          {"last_epoch", "REAL NOT NULL", 4},
          {"last_steady", "REAL NOT NULL DEFAULT 0", 4},
          {"stopped", "INTEGER NOT NULL DEFAULT 0", 4}}},
        {"run_meter",
         kRunsSince,
         {{"run", "INTEGER NOT NULL", 4},
          {"data_id", "INTEGER NOT NULL", 4},
          {"port", "TEXT NOT NULL DEFAULT ''", 4},
          {"unit", "INTEGER", 4}}},
        {"clock_step",
         kRunsSince,
         {{"id", "INTEGER PRIMARY KEY", 4},
          {"run", "INTEGER NOT NULL", 4},
          {"at_epoch", "REAL NOT NULL", 4},
          {"steady", "REAL NOT NULL", 4},
          {"step", "REAL NOT NULL", 4}}},
        // Each profile once, as its text; a reading names the one it was
        // taken under.
        {"profile",
         kProfilesSince,
         {{"id", "INTEGER PRIMARY KEY", kProfilesSince}, {"text", "TEXT NOT NULL UNIQUE", kProfilesSince}}},
        // A meter's readings of a closed hour, packed: what a query needs to
        // choose it in columns, the readings themselves in the body, last,
        // so that choosing reads none of it.
        {"block",
         kBlocksSince,
         {{"id", "INTEGER PRIMARY KEY", kBlocksSince},
          {"data_id", "INTEGER NOT NULL", kBlocksSince},
          {"min_epoch", "INTEGER NOT NULL", kBlocksSince},
          {"max_epoch", "INTEGER NOT NULL", kBlocksSince},
          {"first_row", "INTEGER NOT NULL", kBlocksSince},
          {"last_row", "INTEGER NOT NULL", kBlocksSince},
          {"readings", "INTEGER NOT NULL", kBlocksSince},
          {"profile", "INTEGER", kBlocksSince},
          {"size", "INTEGER NOT NULL", kBlocksSince},
          {"checksum", "INTEGER NOT NULL", kBlocksSince},
          {"body", "BLOB NOT NULL", kBlocksSince},
          // A block of minutes' aggregates: what each minute spread over
          // (minute_aggregates.h); NULL in a block of readings as read.
          {"minutes", "BLOB", kMinutesSince}}},
        // A number drawn when the file was made, never changed: another file
        // copied over this one in place holds another.
        {"identity", kMinutesSince, {{"token", "INTEGER NOT NULL", kMinutesSince}}},
    }};
    return all;
}

struct Index {
    const char* name;
    const char* on;
    int since;
};

// Each filter a reader uses has an index to answer it: by time, by meter and
// time, by meter in the order of saving, a meter's changes and runs (and by
// time passed, for a run whose clock was stepped), and the blocks by time,
// by meter and time, and by their latest row; those of readings as read
// by time, for the oldest that a run keeps no longer, and those of
// minutes by meter: a block's minutes column lies past its body, and is
// asked of the index, not of the row.
constexpr std::array<Index, 12> kIndexes{{
    {"reading_by_epoch", "reading(reading_epoch)", 1},
    {"reading_by_data_id", "reading(data_id, reading_epoch)", 2},
    {"meter_event_by_data_id", "meter_event(data_id, at_epoch)", 3},
    {"reading_by_data_id_row", "reading(data_id, id)", 4},
    {"run_meter_by_data_id", "run_meter(data_id, run)", 4},
    {"meter_event_by_run", "meter_event(run, data_id)", 4},
    {"block_by_epoch", "block(min_epoch)", kBlocksSince},
    {"block_by_data_id", "block(data_id, min_epoch)", kBlocksSince},
    {"block_by_last_row", "block(last_row)", kBlocksSince},
    {"meter_event_by_run_steady", "meter_event(run, data_id, steady)", kBlocksSince},
    {"block_of_readings_by_epoch", "block(min_epoch, data_id) WHERE minutes IS NULL", kMinutesSince},
    {"block_of_minutes_by_data_id", "block(data_id, min_epoch) WHERE minutes IS NOT NULL", kMinutesSince},
}};

// Writes the columns whatever their version, as a table made now takes its latest form. The last
// one is told by its address, so the loop must go by reference.
std::string createTable(const Table& table)
{
    std::string sql = std::string("CREATE TABLE ") + table.name + " (";
    for (const Column& column : table.columns)
        sql += std::string(column.name) + " " + column.declaration + (&column == &table.columns.back() ? "" : ", ");
    return sql + ");";
}

std::string userVersion(int version) { return "PRAGMA user_version = " + std::to_string(version) + ";"; }

}  // namespace

std::string createSchema() { return upgradeFrom(0); }

std::string upgradeFrom(int version)
{
    std::string sql;
    for (const Table& table : tables()) {
        if (table.since > version) {
            sql += createTable(table);
            continue;
        }
        for (const Column& column : table.columns)
            if (column.since > version)
                sql += std::string("ALTER TABLE ") + table.name + " ADD COLUMN " + column.name + " " +
                       column.declaration + ";";
    }
    for (const Index& index : kIndexes)
        if (index.since > version)
            sql += std::string("CREATE INDEX ") + index.name + " ON " + index.on + ";";
    if (version < kMinutesSince)
        sql += "INSERT INTO identity (token) VALUES (random());";
    return sql + userVersion(kHistorySchema);
}

// Version 1 gives one check, `reading` with 7 columns; version 2 expects 9 of it. Columns not
// named in the query are not counted, so extra ones do not fail it.
std::vector<SchemaCheck> checksOf(int version)
{
    std::vector<SchemaCheck> checks;
    for (const Table& table : tables()) {
        if (table.since > version)
            continue;
        std::string names;
        std::int64_t expected = 0;
        for (const Column& column : table.columns)
            if (column.since <= version) {
                names += std::string(names.empty() ? "" : ", ") + "'" + column.name + "'";
                ++expected;
            }
        checks.push_back({std::string("SELECT count(*) FROM pragma_table_info('") + table.name + "') WHERE name IN (" +
                              names + ")",
                          expected});
    }
    return checks;
}

}  // namespace tools::history
