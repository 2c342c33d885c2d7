// The one writer of a run's history file. Lines hand it their readings
// through a bounded queue and go on polling; a thread of its own commits
// what has arrived, a group in one transaction, and only then passes each
// reading on to the outputs after it (standard output, the page), so that
// what was printed is stored. The disk's pace never reaches a line unless
// the queue fills, and then the line waits, and says so.
#pragma once

#include "tools/history/history_store.h"
#include "tools/reading/reading.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

namespace tools::history {

class HistorySink : public reading::ReadingSink {
public:
    struct Options {
        std::size_t capacity = 4096;  // readings waiting for the disk before a line waits too
        // Told of a failure that must end the run: the file cannot be
        // written, or an output after it failed. On the writer's thread.
        std::function<void(const std::string& why)> onFailure;
        // One line per change: the disk fell behind, and caught up.
        std::function<void(const std::string& line)> say;
        // Whether the run is ending: a line waiting for room goes on.
        std::function<bool()> stopping;
    };

    HistorySink(HistoryStore store, reading::ReadingSink& next, Options options);
    // Closes.
    ~HistorySink() override;
    HistorySink(const HistorySink&) = delete;
    HistorySink& operator=(const HistorySink&) = delete;

    // Any line's thread: into the queue, waiting only while it is full.
    // Throws SinkFailure once the file could not be written.
    void take(const reading::ReadingPtr& reading) override;
    // A change of state joins the queue in its place among the readings,
    // and is stored and passed on with them. It never waits: a meter
    // changes state a few times an hour.
    void changed(const reading::MeterChange& change) override;
    // Stores and passes on what is queued, and ends the writer.
    void close();

    struct Counts {
        std::uint64_t commits = 0;
        std::uint64_t readings = 0;
        std::uint64_t changes = 0;
    };
    Counts counts() const;

private:
    void write();
    void fail(const std::string& why);

    HistoryStore store;
    reading::ReadingSink& next;
    const Options options;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable room;
    using Entry = std::variant<reading::ReadingPtr, reading::MeterChange>;
    std::deque<Entry> queue;
    bool closing = false;
    bool behind = false;     // said that the disk fell behind
    std::string failure;     // the file's
    bool passingOn = true;   // until an output after it fails
    Counts done;
    std::thread writer;
};

}  // namespace tools::history
