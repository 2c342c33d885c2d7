// Packing a closed hour: a meter's readings of it leave the table of recent
// rows for blocks, in one transaction, once each block has been unpacked
// and found to give back every field of every reading.
#include "tools/history/history_sqlite.h"
#include "tools/history/reading_block.h"

#include <algorithm>

namespace tools::history {

namespace {

// A reader holds a block's readings unpacked while it hands them out: a
// few hundred KiB, however often a meter is read.
constexpr std::size_t kBlockReadings = 512;

}  // namespace

bool insertBlock(sqlite3* db, const std::vector<StoredReading>& readings, const PackedBlock& block,
                 const std::vector<unsigned char>* minutes)
{
    std::int64_t least = *readings.front().readingEpoch, most = least;
    for (const StoredReading& stored : readings) {
        least = std::min(least, *stored.readingEpoch);
        most = std::max(most, *stored.readingEpoch);
    }
    const Statement insert = prepare(db, "INSERT INTO block (data_id, min_epoch, max_epoch, first_row, last_row, "
                                         "readings, profile, size, checksum, body, minutes) VALUES (?1, ?2, ?3, ?4, "
                                         "?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    sqlite3_bind_int64(insert.get(), 1, readings.front().dataId);
    sqlite3_bind_int64(insert.get(), 2, least);
    sqlite3_bind_int64(insert.get(), 3, most);
    sqlite3_bind_int64(insert.get(), 4, readings.front().row);
    sqlite3_bind_int64(insert.get(), 5, readings.back().row);
    sqlite3_bind_int64(insert.get(), 6, static_cast<std::int64_t>(readings.size()));
    if (readings.front().profile)
        sqlite3_bind_int64(insert.get(), 7, *readings.front().profile);
    else
        sqlite3_bind_null(insert.get(), 7);
    sqlite3_bind_int64(insert.get(), 8, static_cast<std::int64_t>(block.size));
    sqlite3_bind_int64(insert.get(), 9, block.checksum);
    sqlite3_bind_blob(insert.get(), 10, block.body.data(), static_cast<int>(block.body.size()), SQLITE_STATIC);
    if (minutes != nullptr)
        sqlite3_bind_blob(insert.get(), 11, minutes->data(), static_cast<int>(minutes->size()), SQLITE_STATIC);
    else
        sqlite3_bind_null(insert.get(), 11);
    return sqlite3_step(insert.get()) == SQLITE_DONE;
}

bool HistoryStore::compact(std::int64_t closedBefore)
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    // Files are written at the latest schema only (opening migrates them).
    if (db == nullptr || unchecked || version < kHistorySchema)
        return false;
    const auto failed = [&](const std::string& what) {
        rewriteFailed(db, path, "cannot pack an hour of readings, which stay as they are", what);
    };
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed("");
    // Whatever ends the packing early (a damaged row) leaves nothing of it.
    const Rollback undo{db};
    std::optional<std::pair<std::int64_t, std::int64_t>> oldest;  // data id, time
    {
        const Statement select = prepare(db, "SELECT data_id, reading_epoch FROM reading WHERE reading_epoch < ?1 "
                                             "AND data_id IS NOT NULL ORDER BY reading_epoch LIMIT 1");
        // Whole hours only: one still open would be packed half.
        sqlite3_bind_int64(select.get(), 1, hourOf(closedBefore));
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
    std::vector<std::vector<StoredReading>> sources;
    {
        const Statement select = prepare(db, std::string("SELECT ") + kReadingColumns +
                                                 " FROM reading WHERE data_id = ?1 AND reading_epoch >= ?2 AND "
                                                 "reading_epoch < ?3 ORDER BY id");
        sqlite3_bind_int64(select.get(), 1, oldest->first);
        sqlite3_bind_int64(select.get(), 2, hour);
        sqlite3_bind_int64(select.get(), 3, hour + kBlockSpan);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
            StoredReading stored = readingAt(select.get(), path);
            // Into the latest block of its source while that has room.
            std::vector<StoredReading>* block = nullptr;
            for (auto made = sources.rbegin(); made != sources.rend() && block == nullptr; ++made)
                if (sameSource(made->front(), stored))
                    block = &*made;
            if (block == nullptr || block->size() >= kBlockReadings)
                block = &sources.emplace_back();
            block->push_back(std::move(stored));
        }
        if (step != SQLITE_DONE)
            failed("");
    }
    const Statement remove = prepare(db, "DELETE FROM reading WHERE id = ?1");
    for (const std::vector<StoredReading>& readings : sources) {
        const PackedBlock block = packReadings(readings);
        const std::vector<StoredReading> back =
            unpackReadings(block.body.data(), block.body.size(), block.size, block.checksum);
        if (back.size() != readings.size() || !std::equal(back.begin(), back.end(), readings.begin(), sameReading))
            failed("a block did not unpack to the readings it was made of");
        if (!insertBlock(db, readings, block, nullptr))
            failed("");
        for (const StoredReading& stored : readings) {
            sqlite3_reset(remove.get());
            sqlite3_bind_int64(remove.get(), 1, stored.row);
            if (sqlite3_step(remove.get()) != SQLITE_DONE)
                failed("");
        }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed("");
    return true;
}

}  // namespace tools::history
