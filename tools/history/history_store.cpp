#include "tools/history/history_store.h"

#include "meter/record_image.h"
#include "tools/history/history_sqlite.h"
#include "tools/history/reading_block.h"
#include "tools/reading/time_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tools::history {

namespace {

// Waits for another program's lock: at the start, long enough for a short
// transaction of the sqlite3 shell; while running, briefly, as the writer
// tries again itself with the readings kept.
constexpr int kBusyAtStart = 2000;
constexpr int kBusyWhileRunning = 250;

// The low byte of an SQLite code is its primary code, the rest says more. SQLITE_BUSY_SNAPSHOT is
// 517, and 517 & 0xff is 5, SQLITE_BUSY, so the extended forms count as busy too.
bool busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

std::string damaged(const std::string& path, const std::string& found)
{
    return path + " is damaged (SQLite found: " + found + "); it is left as it is. To keep what can still be read: " +
           "sqlite3 " + path + " .recover | sqlite3 RECOVERED.db, then use RECOVERED.db in its place";
}

// The one integer a query such as "PRAGMA user_version" answers.
std::int64_t scalar(sqlite3* db, const std::string& sql, const std::string& path)
{
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    const Statement statement(raw);
    const int step = prepared == SQLITE_OK ? sqlite3_step(statement.get()) : prepared;
    if (step == SQLITE_NOTADB)
        throw HistoryError(path + " is not an SQLite database; name a new file or one this tool wrote");
    if (step == SQLITE_CORRUPT)
        throw HistoryError(damaged(path, sqlite3_errmsg(db)));
    if (busy(step))
        throw HistoryBusy(path + " is held by another program (" + failureOf(db) + "); try again once it is free");
    if (step != SQLITE_ROW && diskFull(db))
        throw HistoryFull(path + ": the disk is full");
    if (step != SQLITE_ROW)
        throw HistoryError(path + ": " + failureOf(db));
    return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace

void rewriteFailed(sqlite3* db, const std::string& path, const std::string& doing, const std::string& what)
{
    const int code = sqlite3_extended_errcode(db) & 0xff;
    const bool full = diskFull(db);
    const std::string why = what.empty() ? failureOf(db) : what;
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        throw HistoryBusy(path + " is held by another program (" + why + ")");
    if (full)
        throw HistoryFull(path + ": the disk is full");
    throw HistoryError(path + ": " + doing + ": " + why);
}

namespace {

// Runs `sql` in one transaction; nothing of it stays if any of it fails.
void transaction(sqlite3* db, const std::string& sql, const std::string& what)
{
    char* error = nullptr;
    if (sqlite3_exec(db, ("BEGIN IMMEDIATE;" + sql + "COMMIT;").c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db);
        const bool full = diskFull(db);
        const std::string message = error != nullptr ? error : failureOf(db);
        sqlite3_free(error);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (busy(code))
            throw HistoryBusy(what + ": it is held by another program (" + message + "); try again once it is free");
        if (full)
            throw HistoryFull(what + ": the disk is full");
        throw HistoryError(what + ": " + message);
    }
}

std::string folderOf(const std::string& path)
{
    // "h.db" gives ".", "/h.db" gives "/" and "/data/h.db" gives "/data". The root needs its own
    // case, as the part before its slash is empty.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool sameFile(const struct stat& info, dev_t device, ino_t inode)
{
    // An inode number is unique only within its device, so both must match.
    return info.st_dev == device && info.st_ino == inode;
}

// Where this process has the file (`device`, `inode`) open now, as the
// kernel names it ("... (deleted)" once it has no name); empty if nowhere.
std::string openedAs(dev_t device, ino_t inode)
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return "";
    std::string found;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        struct stat info {};
        // stat follows the link to the open file itself, so a file that was renamed or deleted
        // still matches by device and inode.
        if (stat(link.c_str(), &info) != 0 || !sameFile(info, device, inode))
            continue;
        char target[4096];
        // readlink adds no terminating zero, so the text is taken by the size it returns.
        const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
        if (size > 0) {
            found.assign(target, static_cast<std::size_t>(size));
            break;
        }
    }
    closedir(folder);
    return found;
}

// A free name beside `path` for a copy of it: PATH.rescued, .rescued-2, ...
std::string freeNameBeside(const std::string& path)
{
    // VACUUM INTO refuses a file that already has content, so earlier copies are stepped over.
    // With h.db.rescued present, k = 2 gives h.db.rescued-2.
    for (int k = 1;; ++k) {
        const std::string name = path + ".rescued" + (k == 1 ? std::string() : "-" + std::to_string(k));
        if (access(name.c_str(), F_OK) != 0)
            return name;
    }
}

}  // namespace

HistoryStore::Connection::~Connection()
{
    prepared = {};
    sqlite3_close_v2(db);
    if (writerLock >= 0)
        ::close(writerLock);
}

Statement prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    // SQLite sets the statement to null when it cannot prepare it, so the throw leaks nothing.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw HistoryError(std::string("SQLite: ") + failureOf(db));
    return Statement(statement);
}

sqlite3_stmt* kept(sqlite3* db, Statement& slot, const char* sql)
{
    // The slot is filled only by a successful prepare, so after a failure the next call tries
    // again. The flag tells SQLite that the statement will be held for long. The slot keeps
    // ownership; callers get a borrowed pointer.
    if (!slot) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            throw HistoryError(std::string("SQLite: ") + failureOf(db));
        slot.reset(statement);
    }
    // sqlite3_reset returns the error of the statement's previous step, not one of its own, so its
    // result says nothing about this use.
    sqlite3_reset(slot.get());
    // Parameters that are not bound this time must be NULL and not the last row's values: commit
    // leaves some unbound on purpose.
    sqlite3_clear_bindings(slot.get());
    return slot.get();
}

bool diskFull(sqlite3* db)
{
    const int code = sqlite3_extended_errcode(db) & 0xff;
    return code == SQLITE_FULL ||
           ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && sqlite3_system_errno(db) == ENOSPC);
}

std::string failureOf(sqlite3* db)
{
    const int code = sqlite3_extended_errcode(db) & 0xff;
    const int reason = sqlite3_system_errno(db);
    if (diskFull(db))
        return "the disk is full";
    std::string words = sqlite3_errmsg(db);
    // The system's reason says which of the many faults "disk I/O error"
    // stands for: a medium gone read-only, an I/O error, a quota.
    if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_READONLY) && reason != 0)
        words += " (" + std::string(std::strerror(reason)) + ")";
    return words;
}

std::string columnText(sqlite3_stmt* statement, int column)
{
    const auto* value = sqlite3_column_text(statement, column);
    // A NULL column gives a null pointer, which std::string must not be built from; it becomes
    // empty text.
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
}

HistoryStore::HistoryStore(std::string path, std::unique_ptr<Connection> connection)
    : path(std::move(path)), connection(std::move(connection))
{
}

// The destructor and the moves are defined here, where Connection is a complete type, as
// unique_ptr needs it to delete one. Moving a store moves only the pointer, so the mutex and the
// statements stay where they are.
HistoryStore::~HistoryStore() = default;
HistoryStore::HistoryStore(HistoryStore&&) noexcept = default;
HistoryStore& HistoryStore::operator=(HistoryStore&&) noexcept = default;

void HistoryStore::checkSchema(bool forAppending, bool wholeLater)
{
    sqlite3* db = connection->db;
    version = static_cast<int>(scalar(db, "PRAGMA user_version", path));
    const std::int64_t tables = scalar(db, "SELECT count(*) FROM sqlite_master", path);
    if (version > kHistorySchema)
        throw HistoryError(path + " was written by a newer bench-host (history schema " + std::to_string(version) +
                           "); this one knows schemas " + std::to_string(kOldestSchema) + " to " +
                           std::to_string(kHistorySchema) + ": use the newer bench-host, or name a new file");
    if (version >= kOldestSchema) {
        for (const SchemaCheck& check : checksOf(version))
            if (scalar(db, check.sql, path) != check.expected)
                throw HistoryError(path + " claims the history schema " + std::to_string(version) +
                                   " but its tables are not that schema's; it is left as it is");
        if (!forAppending)
            return;
        if (wholeLater) {
            unchecked = true;
            return;
        }
        checkWhole();
        if (version < kHistorySchema)
            upgrade();
        return;
    }
    if (tables != 0)
        throw HistoryError(path + " is an SQLite database of another kind (schema version " + std::to_string(version) +
                           ", " + std::to_string(tables) + " tables); it is left as it is: name a new file");
    if (!forAppending)
        throw HistoryError(path + " holds no readings yet (an empty database)");
    transaction(db, createSchema(), path + ": cannot create the history");
    version = kHistorySchema;
}

void HistoryStore::checkWhole()
{
    // Appending to a damaged file buries what it still holds: found before
    // anything is written.
    const Statement check = prepare(connection->db, "PRAGMA quick_check");
    std::string first;
    int faults = 0;
    for (int step = sqlite3_step(check.get()); step != SQLITE_DONE; step = sqlite3_step(check.get())) {
        if (busy(step))
            throw HistoryBusy(path + " is held by another program (" + failureOf(connection->db) + ")");
        if (step != SQLITE_ROW)
            throw HistoryError(damaged(path, failureOf(connection->db)));
        const std::string line = columnText(check.get(), 0);
        if (line == "ok")
            return;
        if (faults++ == 0)
            first = line;
    }
    if (faults > 0)
        throw HistoryError(damaged(path, first + (faults > 1 ? " and " + std::to_string(faults - 1) + " more" : "")));
}

void HistoryStore::upgrade()
{
    transaction(connection->db, upgradeFrom(version),
                path + ": cannot bring the history to schema " + std::to_string(kHistorySchema) +
                    "; it is left as it was");
    // Reached only when the transaction has committed; if it throws, version still says what the
    // file holds.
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
    const bool logged = sqlite3_step(mode.get()) == SQLITE_ROW && columnText(mode.get(), 0) == "wal";
    if (!logged || sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (diskFull(db))
            throw HistoryFull(path + ": the disk is full");
        throw HistoryError(path + ": cannot keep a write-ahead log beside it: " + failureOf(db));
    }
    // The log and its index are opened now, not at the first reading.
    scalar(db, "SELECT count(*) FROM reading WHERE id = 0", path);
}

void HistoryStore::settleIdentity()
{
    sqlite3* db = connection->db;
    if (version < kMinutesSince)
        return;
    std::optional<std::int64_t> token;
    {
        const Statement select = prepare(db, "SELECT token FROM identity LIMIT 1");
        if (sqlite3_step(select.get()) == SQLITE_ROW)
            token = sqlite3_column_int64(select.get(), 0);
    }
    // In the file itself, not only in the log: a copy over the file, read
    // with the log, would find ours there otherwise.
    int logged = -1, copied = -2;
    if (token && sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK &&
        logged == copied)
        connection->identity = token;
}

void HistoryStore::rememberFile()
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return;
    connection->device = file.st_dev;
    connection->inode = file.st_ino;
    connection->largestSize = file.st_size;
    connection->watched = true;
}

namespace {

// SQLite takes an empty file for a new database and deletes the log beside
// it, readings and all, on a read-only connection too: such a pair is
// refused before SQLite sees it.
void refuseCutFile(const std::string& path, const struct stat& info)
{
    struct stat log {};
    if (info.st_size == 0 && stat((path + "-wal").c_str(), &log) == 0 && log.st_size > 0)
        throw HistoryError(path + " is empty, but " + path + "-wal beside it holds " + std::to_string(log.st_size) +
                           " bytes a run stored: the file was cut short while a run wrote it (as logrotate's "
                           "copytruncate does). Both are left as they are; move them aside to start a new history "
                           "at this path");
}

// Which process holds a lock on `file`, as /proc/locks tells: "bench-host
// (pid 4242)", or "another process" where it does not.
std::string lockHolder(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, at;
        if (fields >> number >> kind >> advisory >> mode >> pid >> at && kind == "FLOCK" && at == where) {
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            std::getline(comm, name);
            return (name.empty() ? std::string("a process") : name) + " (pid " + pid + ")";
        }
    }
    return "another process";
}

// One writer a file: a second is refused while the first holds it.
int holdForWriting(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw HistoryError(path + ": " + std::strerror(errno));
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
        return descriptor;
    const int error = errno;
    struct stat file {};
    fstat(descriptor, &file);
    ::close(descriptor);
    if (error != EWOULDBLOCK)
        throw HistoryError(path + ": cannot take it for writing: " + std::strerror(error));
    throw HistoryError(path + " is being written by " + lockHolder(file) +
                       ": a history has one writer; give this run a file of its own, or read this one with "
                       "bench-host history");
}

}  // namespace

HistoryStore HistoryStore::openForAppend(const std::string& path, Check check)
{
    struct stat info {};
    const bool existed = stat(path.c_str(), &info) == 0;
    if (existed && !S_ISREG(info.st_mode))
        throw HistoryError(path + " is not a regular file");
    if (existed)
        refuseCutFile(path, info);
    auto connection = std::make_unique<Connection>();
    const int opened = sqlite3_open_v2(path.c_str(), &connection->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       nullptr);
    if (opened != SQLITE_OK)
        throw HistoryError(path + ": cannot open or create it: " +
                           (connection->db != nullptr ? failureOf(connection->db) : "out of memory"));
    if (sqlite3_db_readonly(connection->db, "main") == 1)
        throw HistoryError(path + " cannot be written; choose a file you may write");
    connection->writerLock = holdForWriting(path);
    // The log lives beside the file.
    if (access(folderOf(path).c_str(), W_OK) != 0)
        throw HistoryError(path + ": its folder cannot be written, and SQLite keeps its log there");
    sqlite3_busy_timeout(connection->db, kBusyAtStart);
    HistoryStore store(path, std::move(connection));
    try {
        store.checkSchema(true, check == Check::Later);
        if (!store.unchecked) {
            store.writeAhead();
            store.settleIdentity();
        }
    } catch (...) {
        if (!existed) {
            store.connection.reset();
            unlink(path.c_str());
        }
        throw;
    }
    store.rememberFile();
    sqlite3_busy_timeout(store.connection->db, kBusyWhileRunning);
    return store;
}

void HistoryStore::finishOpening()
{
    if (!unchecked)
        return;
    const std::lock_guard<std::mutex> lock(connection->mutex);
    checkWhole();
    if (version < kHistorySchema)
        upgrade();
    writeAhead();
    settleIdentity();
    unchecked = false;
}

namespace {

// "file:PATH?immutable=1", the path's own '%', '?' and '#' escaped.
std::string immutableUri(const std::string& path)
{
    std::string uri = "file:";
    for (const char c : path) {
        // Unescaped, '?' would start the URI's parameters, '#' would cut off the rest and '%'
        // would be read as an escape. "a#1.db" becomes "file:a%231.db?immutable=1". The buffer's
        // four bytes hold '%', two digits and the closing zero.
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

bool nonEmptyFile(const std::string& path)
{
    struct stat info {};
    // An empty journal or log holds no pages, so it counts the same as none.
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

// Whether a read-only connection failed for want of writing beside the
// file (its log's index, a folder or a medium that cannot be written).
bool cannotWriteBeside(int code)
{
    // Needs the extended code: the READONLY kinds listed here differ only above the low byte.
    // SQLITE_READONLY_ROLLBACK is not among them, as the caller has its own answer to it. I/O
    // errors are matched by their low byte, whatever their kind.
    return code == SQLITE_CANTOPEN || code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_DIRECTORY ||
           code == SQLITE_READONLY_RECOVERY || code == SQLITE_READONLY_CANTLOCK || (code & 0xff) == SQLITE_IOERR;
}

}  // namespace

HistoryStore HistoryStore::openForReading(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw HistoryError(path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw HistoryError(path + " is not a regular file");
    refuseCutFile(path, info);
    const std::string journal = path + "-journal";
    const auto leftJournal = [&] {
        return HistoryError(path + ": a run that was stopped while it changed the file left " + journal +
                            ", which holds the file's state from before that change; open it once where it can be "
                            "written (bench-host --polls 1 --history " + path + ", or sqlite3 " + path +
                            " .tables): SQLite then puts it back as it was, and it can be read");
    };
    const auto open = [&](const std::string& name, int flags) {
        auto connection = std::make_unique<Connection>();
        if (sqlite3_open_v2(name.c_str(), &connection->db, flags, nullptr) != SQLITE_OK)
            throw HistoryError(path + ": cannot open it: " +
                               (connection->db != nullptr ? failureOf(connection->db) : "out of memory"));
        sqlite3_busy_timeout(connection->db, kBusyAtStart);
        // A reader walks the file once, mostly in order: a small cache,
        // so that many at once (the page's downloads) take little memory.
        sqlite3_exec(connection->db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
        return connection;
    };
    auto connection = open(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* probe = nullptr;
    int code = sqlite3_prepare_v2(connection->db, "PRAGMA user_version", -1, &probe, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_step(probe) == SQLITE_ROW ? SQLITE_OK : sqlite3_extended_errcode(connection->db);
    sqlite3_finalize(probe);
    if (code == SQLITE_READONLY_ROLLBACK)
        throw leftJournal();
    std::string note;
    if (code != SQLITE_OK && cannotWriteBeside(code)) {
        // Nothing can be written beside it: read it as it stands on the
        // disk, which only a half-done change left in a journal spoils.
        if (nonEmptyFile(journal))
            throw leftJournal();
        connection = open(immutableUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        if (nonEmptyFile(path + "-wal"))
            note = path + "-wal holds readings that are not in " + path + " yet; where nothing can be written they "
                   "cannot be read: copy both files to a folder that can be written, and read the copy";
    }
    HistoryStore store(path, std::move(connection));
    store.checkSchema(false);
    store.note = note;
    return store;
}

void HistoryStore::beginRun(std::chrono::system_clock::time_point at, const std::vector<RunMeter>& meters)
{
    finishOpening();
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    const double epoch = std::chrono::duration<double>(at.time_since_epoch()).count();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw HistoryBusy(path + " is held by another program (" + failureOf(db) + ")");
    const auto failed = [&] {
        const bool full = diskFull(db);
        const std::string why = failureOf(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (full)
            throw HistoryFull(path + ": the disk is full");
        throw HistoryError(path + ": cannot record the run's start: " + why);
    };
    {
        const Statement run = prepare(db, "INSERT INTO run (started_epoch, last_epoch, last_steady, stopped) "
                                          "VALUES (?1, ?1, 0, 0)");
        sqlite3_bind_double(run.get(), 1, epoch);
        if (sqlite3_step(run.get()) != SQLITE_DONE)
            failed();
    }
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    const Statement meter = prepare(db, "INSERT INTO run_meter (run, data_id, port, unit) VALUES (?1, ?2, ?3, ?4)");
    for (const RunMeter& polled : meters) {
        sqlite3_reset(meter.get());
        sqlite3_bind_int64(meter.get(), 1, id);
        sqlite3_bind_int64(meter.get(), 2, polled.dataId);
        sqlite3_bind_text(meter.get(), 3, polled.port.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(meter.get(), 4, polled.unit);
        if (sqlite3_step(meter.get()) != SQLITE_DONE)
            failed();
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed();
    connection->run = id;
    connection->latestChange.clear();
}

void HistoryStore::commit(const Commit& commit)
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    if (db == nullptr)
        throw HistoryError(path + ": the file is closed");
    Connection::Prepared& prepared = connection->prepared;
    const auto failed = [&] {
        const int code = sqlite3_extended_errcode(db);
        const bool full = diskFull(db);
        const std::string why = failureOf(db);
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (busy(code))
            throw HistoryBusy(path + " is held by another program (" + why + ")");
        if (full)
            throw HistoryFull(path + ": the disk is full");
        throw HistoryError(path + ": cannot store the reading: " + why);
    };
    // Each statement is reset once stepped: one left open would hold its
    // read of the file past the commit. A failed one is halted already.
    const auto done = [](sqlite3_stmt* statement) {
        const bool ok = sqlite3_step(statement) == SQLITE_DONE;
        if (ok)
            sqlite3_reset(statement);
        return ok;
    };
    if (!done(kept(db, prepared.begin, "BEGIN IMMEDIATE")))
        failed();
    // Each profile's text is stored once; what this commit adds is known
    // for sure only once it is committed.
    std::vector<std::pair<reading::ProfilePtr, std::int64_t>> learned;
    const auto profileId = [&](const reading::ProfilePtr& profile) {
        for (const auto* known : {&connection->profileIds, &learned})
            for (const auto& [made, id] : *known)
                if (made == profile)
                    return id;
        const std::string text = reading::unitsJson(profile.get());
        sqlite3_stmt* insert = kept(db, prepared.insertProfile, "INSERT OR IGNORE INTO profile (text) VALUES (?1)");
        sqlite3_bind_text(insert, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        if (!done(insert))
            failed();
        sqlite3_stmt* find = kept(db, prepared.findProfile, "SELECT id FROM profile WHERE text = ?1");
        sqlite3_bind_text(find, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(find) != SQLITE_ROW)
            failed();
        const std::int64_t id = sqlite3_column_int64(find, 0);
        sqlite3_reset(find);
        learned.emplace_back(profile, id);
        return id;
    };
    // A reading's row is its place among all stored: one packed into a
    // block is not given again, as SQLite would once it has left the table.
    std::int64_t place = 0;
    if (!commit.rows.empty()) {
        sqlite3_stmt* latest = kept(db, prepared.nextRow,
                                    "SELECT max(ifnull((SELECT max(id) FROM reading), 0), "
                                    "ifnull((SELECT max(last_row) FROM block), 0))");
        if (sqlite3_step(latest) != SQLITE_ROW)
            failed();
        place = sqlite3_column_int64(latest, 0);
        sqlite3_reset(latest);
    }
    for (const NewRow& row : commit.rows) {
        // The reading as a reader will find it, which its checksum covers.
        StoredReading stored;
        stored.deviceType = row.source.deviceType;
        if (const auto record = recordOf(row.image, row.size)) {
            stored.dataId = record->id;
            stored.readingTime = reading::isoTime(record->time);
            stored.readingEpoch = reading::epochOf(record->time);
        }
        stored.savedAt = reading::utcMillis(row.savedAt);
        if (row.image != nullptr)
            stored.image.assign(row.image, row.image + row.size);
        stored.port = row.source.port;
        stored.unit = row.source.unit;
        stored.profile = profileId(row.source.profile);
        sqlite3_stmt* statement = kept(db, prepared.insert,
                                       "INSERT INTO reading (device_type, data_id, reading_time, reading_epoch, "
                                       "saved_at, image, port, unit, profile, id, checksum) VALUES (?1, ?2, ?3, ?4, ?5, "
                                       "?6, ?7, ?8, ?9, ?10, ?11)");
        sqlite3_bind_int64(statement, 10, ++place);
        sqlite3_bind_text(statement, 1, stored.deviceType.c_str(), -1, SQLITE_TRANSIENT);
        if (!stored.readingTime.empty()) {
            sqlite3_bind_int64(statement, 2, stored.dataId);
            sqlite3_bind_text(statement, 3, stored.readingTime.c_str(), -1, SQLITE_TRANSIENT);
        }
        if (stored.readingEpoch)
            sqlite3_bind_int64(statement, 4, *stored.readingEpoch);
        sqlite3_bind_text(statement, 5, stored.savedAt.c_str(), -1, SQLITE_TRANSIENT);
        // A zero-length blob is still a value, not NULL.
        sqlite3_bind_blob(statement, 6, stored.image.empty() ? reinterpret_cast<const unsigned char*>("") : stored.image.data(),
                          static_cast<int>(stored.image.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 7, stored.port.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 8, row.source.unit);
        sqlite3_bind_int64(statement, 9, *stored.profile);
        sqlite3_bind_int64(statement, 11, readingChecksum(stored));
        if (!done(statement))
            failed();
    }
    // Each meter's latest change, known for sure only once committed.
    std::map<std::int64_t, std::int64_t> latest = connection->latestChange;
    for (const NewChange& row : commit.changes) {
        sqlite3_stmt* change = kept(db, prepared.insertChange,
                                    "INSERT INTO meter_event (data_id, port, unit, at_epoch, state, kind, "
                                    "failed_polls, run, steady) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        sqlite3_bind_int64(change, 1, row.dataId);
        sqlite3_bind_text(change, 2, row.port.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(change, 3, row.unit);
        sqlite3_bind_double(change, 4, std::chrono::duration<double>(row.at.time_since_epoch()).count());
        sqlite3_bind_text(change, 5, row.state.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(change, 6, row.kind.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(change, 7, row.failedPolls);
        if (connection->run != 0) {
            sqlite3_bind_int64(change, 8, connection->run);
            sqlite3_bind_double(change, 9, row.steady);
        }
        if (!done(change))
            failed();
        latest[row.dataId] = sqlite3_last_insert_rowid(db);
    }
    for (const auto& [dataId, polls] : commit.failedSoFar) {
        const auto found = latest.find(dataId);
        if (found == latest.end())
            continue;
        sqlite3_stmt* update = kept(db, prepared.failedPolls, "UPDATE meter_event SET failed_polls = ?2 WHERE id = ?1");
        sqlite3_bind_int64(update, 1, found->second);
        sqlite3_bind_int64(update, 2, polls);
        if (!done(update))
            failed();
    }
    if (connection->run != 0) {
        for (const RunMeter& polled : commit.runMeters) {
            sqlite3_stmt* meter = kept(db, prepared.runMeter,
                                       "INSERT INTO run_meter (run, data_id, port, unit) VALUES (?1, ?2, ?3, ?4)");
            sqlite3_bind_int64(meter, 1, connection->run);
            sqlite3_bind_int64(meter, 2, polled.dataId);
            sqlite3_bind_text(meter, 3, polled.port.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(meter, 4, polled.unit);
            if (!done(meter))
                failed();
        }
        for (const StoredClockStep& seen : commit.clockSteps) {
            sqlite3_stmt* step = kept(db, prepared.clockStep,
                                      "INSERT INTO clock_step (run, at_epoch, steady, step) VALUES (?1, ?2, ?3, ?4)");
            sqlite3_bind_int64(step, 1, connection->run);
            sqlite3_bind_double(step, 2, seen.atEpoch);
            sqlite3_bind_double(step, 3, seen.steady);
            sqlite3_bind_double(step, 4, seen.step);
            if (!done(step))
                failed();
        }
        if (commit.aliveAt) {
            sqlite3_stmt* alive = kept(db, prepared.alive,
                                       "UPDATE run SET last_epoch = ?2, last_steady = ?3, stopped = ?4 WHERE id = ?1");
            sqlite3_bind_int64(alive, 1, connection->run);
            sqlite3_bind_double(alive, 2, std::chrono::duration<double>(commit.aliveAt->time_since_epoch()).count());
            sqlite3_bind_double(alive, 3, commit.aliveSteady);
            sqlite3_bind_int(alive, 4, commit.runEnded ? 1 : 0);
            if (!done(alive))
                failed();
        }
    }
    if (!done(kept(db, prepared.commit, "COMMIT")))
        failed();
    connection->latestChange = std::move(latest);
    connection->profileIds.insert(connection->profileIds.end(), learned.begin(), learned.end());
}

void HistoryStore::append(const std::vector<NewRow>& rows, const std::vector<NewChange>& changes)
{
    Commit group;
    group.rows = rows;
    group.changes = changes;
    commit(group);
}

// Stores a single reading with the present time as its saving time. The image has been copied and
// committed on return, so the caller may reuse its buffer.
void HistoryStore::append(const ReadingSource& source, const unsigned char* image, std::size_t size)
{
    append(std::vector<NewRow>{NewRow{source, image, size, std::chrono::system_clock::now()}});
}

namespace {

// Whether the file at `path`, read as another reader would, still holds the
// identity it was opened with: another file copied over it in place holds
// another, or none. A file held by another program is taken to.
bool holdsIdentity(const std::string& path, std::int64_t identity)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return true;  // not to be opened now: the checks of its name and size tell
    }
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db, "SELECT token FROM identity LIMIT 1", -1, &raw, nullptr);
    const Statement select(raw);
    const int step = prepared == SQLITE_OK ? sqlite3_step(select.get()) : prepared;
    const bool same = busy(step) || (step == SQLITE_ROW && sqlite3_column_int64(select.get(), 0) == identity);
    sqlite3_close_v2(db);
    return same;
}

}  // namespace

FileCheck HistoryStore::checkFile() const
{
    FileCheck check;
    if (!connection->watched)
        return check;
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || !sameFile(now, connection->device, connection->inode)) {
        const std::string where = openedAs(connection->device, connection->inode);
        const std::string deleted = " (deleted)";
        const bool nameless = where.empty() || (where.size() > deleted.size() &&
                                                where.compare(where.size() - deleted.size(), deleted.size(), deleted) == 0);
        if (!nameless) {
            check.kind = FileCheck::Kind::Moved;
            check.movedTo = where;
        } else {
            check.kind = access(path.c_str(), F_OK) == 0 ? FileCheck::Kind::Replaced : FileCheck::Kind::Removed;
        }
        return check;
    }
    if (now.st_size < connection->largestSize) {
        check.kind = FileCheck::Kind::Truncated;
        return check;
    }
    connection->largestSize = now.st_size;
    // The log is there from the first commit on.
    struct stat log {}, index {};
    const bool logThere = stat((path + "-wal").c_str(), &log) == 0 && log.st_dev == connection->device;
    if (connection->logInode == 0 && logThere) {
        connection->logInode = log.st_ino;
        if (stat((path + "-shm").c_str(), &index) == 0)
            connection->indexInode = index.st_ino;
    } else if (!logThere || log.st_ino != connection->logInode) {
        check.kind = FileCheck::Kind::LogRemoved;
    }
    if (check.kind == FileCheck::Kind::Fine && connection->identity && !holdsIdentity(path, *connection->identity))
        check.kind = FileCheck::Kind::Overwritten;
    return check;
}

std::string HistoryStore::secure(const FileCheck& check)
{
    const std::lock_guard<std::mutex> lock(connection->mutex);
    sqlite3* db = connection->db;
    // The log's pages into the file itself, through the descriptors this
    // process still holds of both, whatever their names are now.
    const auto checkpoint = [&] {
        return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
    };
    // A copy of everything stored, read through this connection.
    const auto copyTo = [&](const std::string& name) {
        const Statement copy = prepare(db, "VACUUM INTO ?1");
        sqlite3_bind_text(copy.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        return sqlite3_step(copy.get()) == SQLITE_DONE;
    };
    const auto close = [&] {
        connection->prepared = {};
        sqlite3_close_v2(db);
        connection->db = nullptr;
        // SQLite leaves the log and its index of a file that moved where they
        // are: beside whatever the path names now they would be taken for
        // its own, and spoil it. Ours, and only ours, go.
        for (const auto& [suffix, inode] : {std::pair{"-wal", connection->logInode}, std::pair{"-shm", connection->indexInode}}) {
            struct stat info {};
            const std::string name = path + suffix;
            if (inode != 0 && stat(name.c_str(), &info) == 0 && sameFile(info, connection->device, inode))
                unlink(name.c_str());
        }
    };
    std::string said;
    switch (check.kind) {
    case FileCheck::Kind::Fine:
        return "";
    case FileCheck::Kind::Moved:
        said = path + " was moved to " + check.movedTo + " while the run wrote it: " +
               (checkpoint() ? "everything stored is there" : "what its log held could not be put into it: " + failureOf(db));
        close();
        break;
    case FileCheck::Kind::LogRemoved:
        said = path + "-wal, the log beside " + path + ", was removed while the run wrote it: " +
               (checkpoint() ? "what it held was put into " + path + ", which holds everything stored"
                             : "what it held could not be put into " + path + ": " + failureOf(db));
        close();
        break;
    case FileCheck::Kind::Overwritten:
        // The copy stays as it was made: this run's log would spoil it.
        said = path + " was overwritten in place while the run wrote it (another file copied over it, as cp "
               "other.db " + path + " does): what the run stored there is lost (restore it from a backup, if "
               "one was taken); the file is left as the copy made it";
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        close();
        break;
    case FileCheck::Kind::Truncated:
        // What the log holds goes back to its places in the file; what was
        // cut away and not in the log is lost, and the file says so when
        // it is next opened.
        said = path + " was cut short while the run wrote it (as logrotate's copytruncate does: leave the history "
               "out of any rotation): what it held before the latest pages is lost; " +
               (checkpoint() ? "the latest pages were put back into a file that is damaged where it was cut, "
                               "which the next start refuses and says how to save what is left"
                             : "its log could not be put back (" + failureOf(db) + ")");
        close();
        break;
    case FileCheck::Kind::Removed:
    case FileCheck::Kind::Replaced: {
        if (access(folderOf(path).c_str(), W_OK) != 0) {
            said = path + " was removed with its folder while the run wrote it: what the run stored there is lost";
            close();
            break;
        }
        const bool removed = check.kind == FileCheck::Kind::Removed;
        const std::string copy = removed ? path + ".rescue-" + std::to_string(getpid()) : freeNameBeside(path);
        const bool copied = copyTo(copy);
        const std::string why = copied ? "" : failureOf(db);
        close();
        if (removed && copied && std::rename(copy.c_str(), path.c_str()) == 0)
            said = path + " was removed while the run wrote it: it was written again, with everything stored";
        else if (copied)
            said = path + (removed ? " was removed" : " now names another file") + " while the run wrote it: " +
                   "everything stored was written to " + copy;
        else
            said = path + (removed ? " was removed" : " now names another file") +
                   " while the run wrote it, and no copy of what it held could be written (" + why + ")";
        break;
    }
    }
    return said + "; the run stops rather than store readings where nobody finds them";
}

}  // namespace tools::history
