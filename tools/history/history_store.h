// The bench host's device history: every record a device saves, as one row
// of an SQLite file. One file holds a whole site: each row names the line
// and the unit it was read from. The schema is stated once, in
// history_schema.cpp, as the columns and indexes each version added.
//
// Schema 7 (PRAGMA user_version = 7), eight tables:
//   reading(id INTEGER PRIMARY KEY,  the recent readings, one a row; the row is the
//                                    reading's place in the order of saving
//           device_type TEXT,       the saving device's type
//           data_id INTEGER,        the record's id field
//           reading_time TEXT,      the record's time field, "YYYY-MM-DD HH:MM:SS" (local)
//           reading_epoch INTEGER,  the same as seconds since 1970 (UTC), or NULL
//           saved_at TEXT,          the host's clock when the device saved it, ISO 8601 UTC
//           image BLOB,             the record exactly as the device handed it
//           port TEXT,              the line's device path; '' in rows of schema 1
//           unit INTEGER,           the meter's unit id; NULL in rows of schema 1
//           profile INTEGER,        the profile it was taken under; NULL before schema 5
//           checksum INTEGER)       CRC-32 of its every field, checked at every read; NULL
//                                   before schema 6
//   meter_event(id INTEGER PRIMARY KEY,   a meter's change of state, in its order
//           data_id INTEGER, port TEXT, unit INTEGER,
//           at_epoch REAL,          when, as seconds since 1970 (UTC, with milliseconds)
//           state TEXT,             "reading", "silent", "backing off", "port error", or
//                                   "stopped": the run ended while the meter was failing
//           kind TEXT,              the failure's kind ("time-out", "exception 04"), or ''
//           failed_polls INTEGER,   polls failed in a row, kept up to date while the state lasts;
//                                   when reading again, the whole outage's
//           run INTEGER,            the run that polled it (NULL before schema 4)
//           steady REAL)            seconds since that run began, on a clock that no step
//                                   of the wall clock moves (NULL before schema 4)
//   run(id INTEGER PRIMARY KEY, started_epoch REAL, last_epoch REAL,
//           last_steady REAL,       its last commit, by the wall clock and since its start
//           stopped INTEGER)        1 once it ended as asked; 0 while it runs or if it was cut short
//   run_meter(run, data_id, port, unit)   the meters each run polled
//   clock_step(id, run, at_epoch, steady,
//           step REAL)              the wall clock moved by this many seconds more than time passed
//   profile(id INTEGER PRIMARY KEY,
//           text TEXT UNIQUE)       each profile once, as unitsJson() writes it
//   block(id INTEGER PRIMARY KEY,   the readings of one source (meter, line, profile) of one
//           data_id INTEGER,        hour, packed (reading_block.h) once the hour is long closed;
//           min_epoch INTEGER,      their rows are their places in the order of saving,
//           max_epoch INTEGER,      as in reading, and each is in one of the two tables;
//           first_row INTEGER,      their reading_epoch are within one hour (by UTC)
//           last_row INTEGER,
//           readings INTEGER,
//           profile INTEGER,
//           size INTEGER,           the body unpacked, in bytes
//           checksum INTEGER,       the body's CRC-32, checked at every read
//           body BLOB,
//           minutes BLOB)           NULL; in a block of minutes' aggregates, what each
//                                   minute spread over (minute_aggregates.h)
//   identity(token INTEGER)         one number, drawn when the file was made (or migrated)
// Schema 6 has no minutes' aggregates, schema 5 no blocks, schema 4 also no profiles, schema 3 also no runs and no steady times,
// schema 2 also no meter_event, schema 1 also no port and unit; opened for
// appending, such a file is migrated in place, in one transaction.
#pragma once

#include "tools/history/history_schema.h"
#include "meter/signal_map.h"
#include "tools/reading/profile.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::history {

// The state stored when a run ended while its meter was failing.
constexpr const char* kStoppedState = "stopped";

// The file is not one this tool may use; what() says why and what to do.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another program holds the file's write lock (the sqlite3 shell, a backup):
// a passing condition, to be waited out.
class HistoryBusy : public HistoryError {
public:
    using HistoryError::HistoryError;
};

// The disk under the file is full: passing too, once space is freed.
class HistoryFull : public HistoryError {
public:
    using HistoryError::HistoryError;
};

// What a minute's readings spread over, where a reading stands for the
// minute (kept in their stead once they are older than the run keeps
// readings): how many it stands for, and each quantity's least, last and
// most register count among them, by the device's table's rows.
struct MinuteSpread {
    std::int64_t readings = 0;
    std::array<std::uint16_t, kMeterSignals.size()> least{};
    std::array<std::uint16_t, kMeterSignals.size()> last{};
    std::array<std::uint16_t, kMeterSignals.size()> most{};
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
    std::optional<std::int64_t> profile;  // the stored profile it was taken under; unknown before schema 5
    // A minute's aggregate: its image is the minute's last reading with each
    // quantity's mean count in place (the energy counters' last), and this
    // says what the minute spread over. None for a reading as it was read.
    std::optional<MinuteSpread> minute;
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

// A meter's minutes' aggregates among those a filter keeps: the first's and
// the last's time (epoch seconds), and how many.
struct MinuteSpan {
    std::int64_t dataId = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t minutes = 0;
};

// Where a reading came from, and the profile it was taken under (none: the
// device's values, in counts).
struct ReadingSource {
    std::string deviceType;
    std::string port;
    int unit = 0;
    reading::ProfilePtr profile = nullptr;
};

// A profile a meter's readings were taken under, among those a filter
// keeps, and the latest of them that was.
struct ProfileUse {
    std::int64_t dataId = 0;
    std::optional<std::int64_t> profile;  // as stored; unknown for readings stored before profiles were
    std::int64_t lastRow = 0;
};

// A meter's change of state, as stored.
struct StoredChange {
    std::int64_t row = 0;
    std::int64_t dataId = 0;
    std::string port;
    std::optional<int> unit;
    double atEpoch = 0;
    std::string state;
    std::string kind;
    std::int64_t failedPolls = 0;
    std::optional<std::int64_t> run;  // schema 4 on
    std::optional<double> steady;
};

// A change of state to store, in the run that is writing (if it began one).
struct NewChange {
    std::int64_t dataId = 0;
    std::string port;
    int unit = 0;
    std::chrono::system_clock::time_point at;
    std::string state;
    std::string kind;
    std::int64_t failedPolls = 0;
    double steady = 0;  // seconds since the run began
};

// One record to store.
struct NewRow {
    ReadingSource source;
    const unsigned char* image = nullptr;
    std::size_t size = 0;
    std::chrono::system_clock::time_point savedAt;
};

// A meter the run polls.
struct RunMeter {
    std::int64_t dataId = 0;
    std::string port;
    int unit = 0;
};

// A run of bench-host, as stored.
struct StoredRun {
    std::int64_t id = 0;
    double started = 0;     // seconds since 1970
    double last = 0;        // its last commit
    double lastSteady = 0;  // seconds from its start to its last commit
    bool stopped = false;   // it ended as asked
    std::vector<std::int64_t> dataIds;
};

struct StoredClockStep {
    std::int64_t run = 0;
    double atEpoch = 0;  // the wall clock just after the step
    double steady = 0;
    double step = 0;     // seconds: forward if positive
};

// What one commit stores: readings and changes in their order, the failed
// polls so far of meters still failing, the clock's steps seen, and that
// the run is alive now (or has ended as asked).
struct Commit {
    std::vector<NewRow> rows;
    std::vector<NewChange> changes;
    std::vector<std::pair<std::int64_t, std::int64_t>> failedSoFar;  // data id, polls failed in a row
    std::vector<StoredClockStep> clockSteps;
    std::vector<RunMeter> runMeters;  // that the run polls from now on (a reload)
    std::optional<std::chrono::system_clock::time_point> aliveAt;
    double aliveSteady = 0;
    bool runEnded = false;
};

// How the file being written stands at its path.
struct FileCheck {
    // Truncated: shorter than it was, as logrotate's copytruncate leaves it;
    // Overwritten: another file copied over it in place (cp other.db h.db).
    enum class Kind { Fine, Moved, Removed, Replaced, LogRemoved, Truncated, Overwritten } kind = Kind::Fine;
    std::string movedTo;  // for Moved: where the file is now
};

class HistoryStore {
public:
    // For appending: creates the file and its schema on first use, migrates
    // an older schema; refuses (HistoryError, the file left as it was) a
    // file that is not an SQLite database, holds another schema, is
    // damaged, or cannot be written. HistoryBusy when another program holds
    // it. Writes go through a write-ahead log, each commit synced once.
    //
    // With Check::Later an existing file's schema is checked at once, but
    // the check of its every page (which reads the whole file), its
    // migration and its log wait for finishOpening(), which a run calls
    // beside its polling: nothing can be stored until then.
    enum class Check { AtOpen, Later };
    static HistoryStore openForAppend(const std::string& path, Check check = Check::AtOpen);
    // What Check::Later left: HistoryBusy while another program holds the
    // file, HistoryError (the file left as it was) for a damaged one or a
    // migration that failed.
    void finishOpening();
    // For reading only, any schema this tool knows; changes nothing. Where
    // the file cannot be written (a read-only medium or folder) it is read
    // as it is on the disk; a rollback journal left beside it is refused
    // with what to do.
    static HistoryStore openForReading(const std::string& path);
    ~HistoryStore();
    HistoryStore(HistoryStore&&) noexcept;
    HistoryStore& operator=(HistoryStore&&) noexcept;

    // Begins a run that polls `meters`, at `at`; the changes stored after it
    // are the run's.
    void beginRun(std::chrono::system_clock::time_point at, const std::vector<RunMeter>& meters);
    // All of a commit in one transaction: all of it is stored, or none.
    // Throws HistoryBusy while another program holds the file, HistoryError
    // otherwise.
    void commit(const Commit& commit);
    // Records, and changes of state, in one transaction.
    void append(const std::vector<NewRow>& rows, const std::vector<NewChange>& changes = {});
    // One record in its own transaction, saved now.
    void append(const ReadingSource& source, const unsigned char* image, std::size_t size);

    // Packs a meter's oldest hour that ended by `closedBefore` (seconds
    // since 1970) into blocks, each checked to unpack to what it
    // was made of, in one transaction; false when there is none left.
    // Throws as commit() does.
    bool compact(std::int64_t closedBefore);
    // Keeps a meter's oldest packed hour that ended by `before` as one
    // aggregate a minute (minute_aggregates.h) instead of its readings, in
    // one transaction; false when there is none left. Throws as commit()
    // does, HistoryError for a damaged block (left as it is).
    bool expire(std::int64_t before);

    // Whether the path still names the file being written, with its log
    // beside it.
    FileCheck checkFile() const;
    // After a check that was not fine: puts what is stored where the user
    // finds it, as far as it can be, and says where; the store is closed
    // then.
    std::string secure(const FileCheck& check);

    // Readings oldest first (in the order they were stored), a batch at a
    // time, each batch a read transaction of its own that ends before the
    // batch is handed out, so that a reader that takes its time never holds
    // up a run that records. Rows stored after the walk began are not
    // visited. Every bound is answered through an index.
    class Walk {
    public:
        // Up to `limit` more; fewer at the end.
        std::vector<StoredReading> next(int limit);

    private:
        friend class HistoryStore;
        const HistoryStore* store = nullptr;
        HistoryFilter filter;
        std::int64_t after = 0;  // the last row handed out
        std::int64_t last = 0;   // the last row to hand out
        // The rows of the recent table within the filter's time.
        std::int64_t rawFrom = 0;
        std::int64_t rawLast = 0;
        // Blocks: the newest looked at, those still to read (first row,
        // id) in the order of rows, and the readings of those read that
        // are still to hand out, in theirs.
        std::int64_t knownBlock = 0;
        std::deque<std::pair<std::int64_t, std::int64_t>> blocks;
        std::deque<StoredReading> unpacked;
        bool done = false;
    };
    Walk walk(const HistoryFilter& filter) const;
    // The same, each row to `visit`, which ends the walk by answering false.
    void forEach(const HistoryFilter& filter, const std::function<bool(const StoredReading&)>& visit) const;
    std::int64_t lastRow() const;

    // Per meter (data id), in the order of data ids.
    std::vector<MeterSpan> spans(const HistoryFilter& filter) const;
    // Per meter, in the order of data ids, where the filter's readings are
    // minutes' aggregates (a block's times: the first and last it holds may
    // lie just outside the filter's). None in files before schema 7.
    std::vector<MinuteSpan> minuteSpans(const HistoryFilter& filter) const;
    // Per meter, in the order of data ids, each profile its readings were
    // taken under.
    std::vector<ProfileUse> profileUses(const HistoryFilter& filter) const;
    // Every profile stored, by its id, as the text its readings were taken
    // under ({"A相相电压":{"unit":"V","scale":0.1,"precision":1},...}); none
    // before schema 5.
    std::map<std::int64_t, std::string> storedProfiles() const;
    // The changes of state of the filter's meter (of every meter), in their
    // order: within a period, those of the runs that overlap it, and all
    // that were stored before runs were kept. None in files of a schema
    // before 3.
    std::vector<StoredChange> changes(const HistoryFilter& filter) const;
    // Every run, oldest first; none before schema 4.
    std::vector<StoredRun> runs() const;
    std::vector<StoredClockStep> clockSteps() const;
    // The time of a meter's first reading after `after` (seconds since
    // 1970), if any.
    std::optional<double> firstReadingAfter(std::int64_t dataId, double after) const;
    // A meter's latest reading, if any.
    std::optional<StoredReading> latestReading(std::int64_t dataId) const;
    // The latest time the file knows of: its latest reading or change of
    // state.
    std::optional<double> latestEpoch() const;

    // What queries know of a block of readings (history_sqlite.h).
    struct BlockHead;

    // How SQLite answers each query a filter uses, one line per step of its
    // plans (EXPLAIN QUERY PLAN), for the tests and for a person asking why
    // a query is slow.
    std::vector<std::string> queryPlans(const HistoryFilter& filter) const;

    std::int64_t count() const;
    int schema() const { return version; }
    const std::string& file() const { return path; }
    // When a file cannot be written and is read as it is, what is lost
    // thereby (readings its log holds); empty otherwise.
    const std::string& readingNote() const { return note; }

private:
    struct Connection;
    HistoryStore(std::string path, std::unique_ptr<Connection> connection);
    void checkSchema(bool forAppending, bool wholeLater = false);
    void checkWhole();
    void upgrade();
    void writeAhead();
    void rememberFile();
    // Knows the file's identity once it is in the file itself.
    void settleIdentity();
    std::vector<StoredReading> batch(Walk& walk, int limit) const;
    // A block's readings, as checked against its head and its checksum;
    // HistoryError for a damaged one.
    std::vector<StoredReading> unpack(std::int64_t block) const;
    // The same; none where no block has that id (any more).
    std::optional<std::vector<StoredReading>> unpackIfThere(std::int64_t block) const;
    // Of each block the filter may keep readings of: its head, and of one
    // that holds readings outside the filter too, those it keeps.
    void eachBlockPart(const HistoryFilter& filter,
                       const std::function<void(const BlockHead&, const std::vector<StoredReading>* kept)>& part) const;

    std::string path;
    int version = 0;
    bool unchecked = false;  // finishOpening() still to come
    std::string note;
    std::unique_ptr<Connection> connection;
};

}  // namespace tools::history
