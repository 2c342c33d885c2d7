// Keeping readings for as long as the run is told to: once a meter's hour is
// older, its blocks of readings are replaced by one of its minutes'
// aggregates, in one transaction, once that block has been unpacked and
// found to give back every aggregate.
#include "tools/history/history_sqlite.h"
#include "tools/history/minute_aggregates.h"
#include "tools/history/reading_block.h"

#include <algorithm>

namespace tools::history {

namespace {

bool sameSpread(const StoredReading& a, const StoredReading& b)
{
    if (a.minute.has_value() != b.minute.has_value())
        return false;
    return !a.minute || (a.minute->readings == b.minute->readings && a.minute->least == b.minute->least &&
                         a.minute->last == b.minute->last && a.minute->most == b.minute->most);
}

}  // namespace

bool HistoryStore::expire(std::int64_t before)
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    if (db == nullptr || unchecked || version < kMinutesSince)
        return false;
    const auto failed = [&](const std::string& what) {
        rewriteFailed(db, path, "cannot keep an hour of readings as minutes, which stay as they are", what);
    };
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed("");
    const Rollback undo{db};
    std::optional<std::pair<std::int64_t, std::int64_t>> oldest;  // data id, time
    {
        // Through the index of blocks of readings as read: those already
        // aggregated are not walked past, however many years of them.
        const Statement select = prepare(db, "SELECT data_id, min_epoch FROM block WHERE minutes IS NULL AND "
                                             "min_epoch < ?1 ORDER BY min_epoch, data_id LIMIT 1");
        // Whole hours only, as they were packed.
        sqlite3_bind_int64(select.get(), 1, hourOf(before));
        const int step = sqlite3_step(select.get());
        if (step == SQLITE_ROW)
            oldest.emplace(sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1));
        else if (step != SQLITE_DONE)
            failed("");
    }
    if (!oldest) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return false;
    }
    const std::int64_t hour = hourOf(oldest->second);
    std::vector<std::int64_t> blocks;
    {
        // Through the same index: whether a block is of minutes lies past
        // its body in its row.
        const Statement select = prepare(db, "SELECT id FROM block INDEXED BY block_of_readings_by_epoch WHERE "
                                             "minutes IS NULL AND min_epoch >= ?2 AND min_epoch < ?3 AND data_id = ?1 "
                                             "ORDER BY first_row");
        sqlite3_bind_int64(select.get(), 1, oldest->first);
        sqlite3_bind_int64(select.get(), 2, hour);
        sqlite3_bind_int64(select.get(), 3, hour + kBlockSpan);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW)
            blocks.push_back(sqlite3_column_int64(select.get(), 0));
        if (step != SQLITE_DONE)
            failed("");
    }
    // The hour's readings by source, each in the order of its rows; a
    // damaged block is refused here as at any read, and nothing changes.
    std::vector<std::vector<StoredReading>> sources;
    {
        std::vector<StoredReading> all;
        for (const std::int64_t block : blocks)
            for (StoredReading& stored : unpack(block))
                all.push_back(std::move(stored));
        std::sort(all.begin(), all.end(), [](const StoredReading& a, const StoredReading& b) { return a.row < b.row; });
        for (StoredReading& stored : all) {
            auto source = std::find_if(sources.begin(), sources.end(),
                                       [&](const std::vector<StoredReading>& s) { return sameSource(s.front(), stored); });
            if (source == sources.end())
                source = sources.insert(sources.end(), std::vector<StoredReading>{});
            source->push_back(std::move(stored));
        }
    }
    for (const std::vector<StoredReading>& readings : sources) {
        // Sixty minutes at most: one block.
        const std::vector<StoredReading> minutes = minuteAggregates(readings);
        const PackedBlock block = packReadings(minutes);
        const std::vector<unsigned char> spreads = packSpreads(minutes);
        std::vector<StoredReading> back;
        try {
            back = unpackReadings(block.body.data(), block.body.size(), block.size, block.checksum);
            unpackSpreads(spreads.data(), spreads.size(), back);
        } catch (const BlockDamaged& error) {
            failed(std::string("its minutes did not unpack: ") + error.what());
        }
        if (back.size() != minutes.size() || !std::equal(back.begin(), back.end(), minutes.begin(), [](auto& a, auto& b) {
                return sameReading(a, b) && sameSpread(a, b);
            }))
            failed("a block of minutes did not unpack to the minutes it was made of");
        if (!insertBlock(db, minutes, block, &spreads))
            failed("");
    }
    const Statement remove = prepare(db, "DELETE FROM block WHERE id = ?1");
    for (const std::int64_t block : blocks) {
        sqlite3_reset(remove.get());
        sqlite3_bind_int64(remove.get(), 1, block);
        if (sqlite3_step(remove.get()) != SQLITE_DONE)
            failed("");
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed("");
    return true;
}

}  // namespace tools::history
