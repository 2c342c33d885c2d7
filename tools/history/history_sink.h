// The one writer of a run's history file. Lines hand it their readings and
// go on polling; a line's cycle joins a bounded queue whole, and a thread of
// the writer's own commits what has arrived, cycles whole, in one
// transaction, and only then passes each reading on to the outputs after it
// (standard output, the page), so that what was printed is stored. The
// disk's pace, or another program holding the file, never reaches a line
// unless the queue fills, and then the line waits, and says so. The same
// thread checks the file whole and begins the run first, while the lines
// poll: a year's file is minutes of reading.
//
// After each commit it checks that the path still names the file it
// writes: a file moved, removed or replaced, or its log removed, ends the
// run with what was stored put where the user finds it.
#pragma once

#include "tools/history/history_store.h"
#include "tools/reading/reading.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tools::history {

class HistorySink : public reading::ReadingSink, public reading::HistoryView {
public:
    struct Options {
        std::size_t capacity = 4096;  // entries waiting for the disk before a line waits too
        // Entries kept in memory while another program holds the file: a
        // hold is waited out with the lines at their pace, as long as
        // memory allows.
        std::size_t heldCapacity = 8192;
        // Told of a failure that must end the run: the file cannot be
        // written, or an output after it failed. On the writer's thread.
        std::function<void(const std::string& why)> onFailure;
        // Told instead when the file turns out damaged once the run polls
        // (its store opened with Check::Later).
        std::function<void(const std::string& why)> onRefusal;
        // The meters the run polls, for the run the writer begins.
        std::vector<RunMeter> runMeters;
        // One line per change: the disk fell behind, and caught up; the file
        // is held, and free; the clock was stepped.
        std::function<void(const std::string& line)> say;
        // Whether the run is ending: a line waiting for room goes on.
        std::function<bool()> stopping;
        // How many days readings are kept as read; an hour older than that is
        // kept as its minutes' aggregates. None: as read, for ever.
        std::optional<int> keepDays;
        // When the run began (the store's run), on the wall clock and on the
        // clock of time passed.
        std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
        reading::Elapsed::time_point startedElapsed = reading::Elapsed::now();
    };

    HistorySink(HistoryStore store, reading::ReadingSink& next, Options options);
    // A file that could not be opened yet for want of room on its disk:
    // opened by the writer once there is.
    HistorySink(std::string path, reading::ReadingSink& next, Options options);
    // Closes.
    ~HistorySink() override;
    HistorySink(const HistorySink&) = delete;
    HistorySink& operator=(const HistorySink&) = delete;

    // Any line's thread: kept with its cycle. Throws SinkFailure once the
    // file could not be written.
    void take(const reading::ReadingPtr& reading) override;
    void changed(const reading::MeterChange& change) override;
    void stillFailing(const reading::MeterChange& change) override;
    // The calling line's cycle into the queue, waiting only while it is full.
    void cycleEnded() override;
    // Meters a reload added to the run: stored with the next commit.
    void polling(std::vector<RunMeter> meters);
    // A reload's days to keep readings as read (none: for ever), from the
    // next look on; a change is said.
    void keepFor(std::optional<int> days);
    reading::HistoryHealth health() const override;
    // Stores and passes on what is queued, ends the run as asked, and ends
    // the writer.
    void close();

private:
    struct FailedSoFar {
        std::int64_t dataId;
        std::int64_t polls;
    };
    using Entry = std::variant<reading::ReadingPtr, reading::MeterChange, FailedSoFar, std::vector<RunMeter>>;

    void stage(Entry entry);
    void write();
    // Finishes opening the file and begins the run, waiting out another
    // program's lock or a full disk; false once the run must end.
    bool begin();
    // `step` until it succeeds, waiting out another program's lock or a
    // full disk; false once the run must end (`fault`: whose, for a
    // failure of any other kind). `pending` readings go with the step.
    enum class Fault { OfTheRun, OfTheFile };
    bool attempt(Fault fault, std::size_t pending, std::optional<std::chrono::steady_clock::time_point>& endingSince,
                 const std::function<void()>& step);
    // After a try that met a lock or a full disk: waits to try again;
    // false (the run failed, with what is lost counted) once a run told
    // to end has waited long enough. `pending` readings of the try count too.
    bool retryLater(std::optional<std::chrono::steady_clock::time_point>& endingSince, std::size_t pending);
    // A try met another program's lock or a full disk: said once.
    void heldBy(const HistoryError& error);
    // Said once a try succeeds after a lock or a full disk.
    void freed();
    // Commits `group`, waiting out another program's lock; false once the
    // run must end.
    bool store(const std::vector<Entry>& group, bool ending);
    void passOn(const std::vector<Entry>& group);
    // Packs the hours that closed a while ago into blocks, one after each
    // commit and more while nothing waits: a cycle that arrives meanwhile
    // waits for one block.
    void packClosedHours();
    void fail(const std::string& why, Fault fault = Fault::OfTheRun);
    double steadyOf(reading::Elapsed::time_point at) const;

    const std::string path;
    std::optional<HistoryStore> file;
    reading::ReadingSink& next;
    const Options options;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable room;
    std::map<std::thread::id, std::vector<Entry>> staged;  // each line's cycle so far
    // When each failing meter's count of failed polls was last staged: a
    // fault is stored once a change, and its count once a second, not a
    // commit each failed poll.
    std::map<std::int64_t, reading::Elapsed::time_point> countStagedAt;
    std::deque<Entry> queue;
    bool closing = false;
    bool behind = false;   // said that the disk fell behind
    bool halfHeld = false;  // said that the queue is half full while the file is held
    std::string failure;   // the file's
    // The writer's own.
    bool passingOn = true;  // until an output after it fails
    std::atomic<bool> held{false};  // said that another program holds the file, or that the disk is full
    std::atomic<bool> full{false};  // which of the two
    // Until the file is checked whole and the run begun: the readings
    // meanwhile wait in memory as for a lock.
    std::atomic<bool> opening{true};
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> commitNanoseconds{0};
    double clockOffset = 0;  // the wall clock's lead over time passed at the last commit
    double aliveSaid = -1e9;  // when the run was last stored alive, in steady seconds
    static constexpr double kAliveResolution = 1.0;
    std::vector<StoredClockStep> steps;  // seen, to store with the next commit
    // An hour is packed once it has been over this long (seconds); found
    // all packed, the file is looked at again this much later.
    static constexpr std::int64_t kPackAfter = 15 * 60;
    static constexpr std::chrono::seconds kPackingLooks{60};
    bool packing = true;  // until packing failed
    bool expiring = true;  // until keeping an hour as minutes failed
    bool expiredAny = false;  // an hour was kept as minutes in this run
    std::atomic<int> keptDays{0};  // options.keepDays as a reload leaves it; 0: for ever
    std::atomic<bool> lookNow{false};  // a reload changed keptDays: look before nextPacking
    std::chrono::steady_clock::time_point nextPacking{};
    std::thread writer;
};

}  // namespace tools::history
