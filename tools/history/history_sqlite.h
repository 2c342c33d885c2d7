// What the history's store and its queries share of SQLite: one
// connection, its statements, and how its failures are said. Private to
// tools/history.
#pragma once

#include "tools/history/history_store.h"

#include <sqlite3.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tools::history {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct HistoryStore::Connection {
    ~Connection();
    sqlite3* db = nullptr;
    // One connection: whoever uses it takes turns.
    mutable std::mutex mutex;
    // A commit's statements, each prepared at its first use and kept: a
    // cycle's commit would otherwise parse more SQL than it stores.
    struct Prepared {
        Statement begin, commit;
        Statement insert, insertChange, failedPolls, runMeter, clockStep, alive, insertProfile, findProfile, nextRow;
    } prepared;
    // The stored id of each profile readings were committed with. The
    // profile is held, so that no other is made at its address.
    std::vector<std::pair<reading::ProfilePtr, std::int64_t>> profileIds;
    std::int64_t run = 0;    // the run that is writing, once begun
    // Each meter's latest change in this run, whose failed polls are kept
    // up to date while its state lasts.
    std::map<std::int64_t, std::int64_t> latestChange;
    // The file and its log as they were when opened, to be found again.
    dev_t device = 0;
    ino_t inode = 0;
    ino_t logInode = 0;   // once known: the log is made at the first commit
    ino_t indexInode = 0;
    bool watched = false;
    // A writer's hold on the file (flock), which a second writer is refused
    // by; closed after SQLite's own descriptors, whose locks a close of any
    // descriptor of the file before them would drop.
    int writerLock = -1;
    // The file's size at the latest check: written through a log, with
    // nothing ever deleted, it never shrinks.
    off_t largestSize = 0;
    // The file's identity (schema 7 on), once it is in the file itself.
    std::optional<std::int64_t> identity;
};

Statement prepare(sqlite3* db, const std::string& sql);
// `slot`'s statement, prepared from `sql` the first time and reset since.
sqlite3_stmt* kept(sqlite3* db, Statement& slot, const char* sql);

// SQLite's words for the latest failure, with the system's reason when
// there is one: "disk I/O error (No space left on device)".
std::string failureOf(sqlite3* db);
// Whether the latest failure was for want of room on the disk.
bool diskFull(sqlite3* db);

std::string columnText(sqlite3_stmt* statement, int column);

// A block's readings are of one hour by UTC: one whose latest is at or
// after a time began less than this before it.
constexpr std::int64_t kBlockSpan = 3600;

// The hour (by UTC) a time is in, as its first second.
inline std::int64_t hourOf(std::int64_t epoch)
{
    const std::int64_t hour = epoch / kBlockSpan * kBlockSpan;
    return hour > epoch ? hour - kBlockSpan : hour;
}

// Rolls back the transaction still open when it goes: whatever ends a
// rewrite early leaves nothing of it.
struct Rollback {
    sqlite3* db;
    ~Rollback()
    {
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// Ends a rewrite of stored readings (packing, aggregating) that failed: its
// transaction rolled back, HistoryBusy, HistoryFull, or HistoryError that
// says `doing` and why (`what`, or SQLite's words).
[[noreturn]] void rewriteFailed(sqlite3* db, const std::string& path, const std::string& doing,
                                const std::string& what);

struct PackedBlock;

// Stores a block packed from `readings` (of one source, in the order of
// their rows), with its minutes' spreads where it is of aggregates; false
// where SQLite refused, its words then in failureOf(db).
bool insertBlock(sqlite3* db, const std::vector<StoredReading>& readings, const PackedBlock& block,
                 const std::vector<unsigned char>* minutes);

// What a query needs to know of a block, without its body.
struct HistoryStore::BlockHead {
    std::int64_t id = 0;
    std::int64_t dataId = 0;
    std::int64_t minEpoch = 0;
    std::int64_t maxEpoch = 0;
    std::int64_t firstRow = 0;
    std::int64_t lastRow = 0;
    std::int64_t readings = 0;
    std::optional<std::int64_t> profile;
};

// A reading's columns, in the order readingAt() takes them.
extern const char* const kReadingColumns;
// The reading of a row, checked against its checksum where it has one;
// HistoryError naming `path` where it does not match.
StoredReading readingAt(sqlite3_stmt* statement, const std::string& path);

}  // namespace tools::history
