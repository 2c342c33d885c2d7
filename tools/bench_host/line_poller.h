// A line's poll loop: one thread per line, as the controller gives each of
// its serial ports one. The meters of the line are asked in turn, one
// exchange at a time; a cycle starts every --interval, and lines never wait
// for each other. Each reading goes to the run's outputs, in their order.
#pragma once

#include "host/serial_line.h"
#include "tools/bench_host/console.h"
#include "tools/bench_host/meter_slot.h"
#include "tools/reading/reading.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tools::bench {

// What ends a run, shared by every line's thread and the main thread.
class RunControl {
public:
    using Clock = std::chrono::steady_clock;

    // `count`: readings every meter must have (0: no such goal).
    explicit RunControl(unsigned long count) : count(count) {}

    // Every meter of the site, for the goal; set before any line starts.
    void watch(std::vector<const MeterSlot*> meters) { all = std::move(meters); }

    // SIGINT or SIGTERM, the goal: every line ends after its current
    // exchange.
    void stop();
    bool stopping() const { return stopped.load(); }
    // The stop was asked for from outside (a signal), not the run's goal.
    void stopAsked();
    bool asked() const { return askedToStop.load(); }
    // A failure that ends the run with exit code 1.
    void fail(const std::string& why);
    std::optional<std::string> failure() const;

    // Sleeps until `until`; false if the run is stopping.
    bool sleepUntil(Clock::time_point until);
    // After a reading: ends the run once every meter has `count` readings,
    // leaving out meters that are backing off, but not all of them.
    void readingDone();

    // Lines report their end; the main thread waits for all of them.
    void lineEnded();
    bool waitForLines(std::size_t lines, Clock::duration limit);

private:
    const unsigned long count;
    std::vector<const MeterSlot*> all;
    std::atomic<bool> stopped{false};
    std::atomic<bool> askedToStop{false};
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> failed;
    std::size_t ended = 0;
};

struct PollPlan {
    std::chrono::steady_clock::duration interval{};
    unsigned long polls = 0;  // cycles of each line (0: no limit)
};

class LinePoller {
public:
    // `outputs` take each reading, on this line's thread.
    LinePoller(std::shared_ptr<host::SerialLine> line, std::vector<std::unique_ptr<MeterSlot>> meters,
               PollPlan plan, reading::ReadingSink& outputs, Console& console, RunControl& run);
    // Waits for the thread, which the run's stop ends.
    ~LinePoller();
    LinePoller(const LinePoller&) = delete;
    LinePoller& operator=(const LinePoller&) = delete;

    void start();
    void join();
    const std::vector<std::unique_ptr<MeterSlot>>& meters() const { return slots; }
    const host::SerialLine& line() const { return *serial; }

private:
    void loop();
    void cycle(unsigned long number);
    // One line when a meter's state changes, and now and then while it
    // fails: never one a poll. The outputs hear of each change, and of each
    // failed poll.
    void tell(std::size_t meter, const reading::MeterStats& before, const MeterSlot::Poll& poll);

    std::shared_ptr<host::SerialLine> serial;
    std::vector<std::unique_ptr<MeterSlot>> slots;
    const PollPlan plan;
    reading::ReadingSink& outputs;
    Console& console;
    RunControl& run;
    std::vector<std::chrono::steady_clock::time_point> toldAt;  // a meter's latest line about its failure
    std::thread thread;
};

}  // namespace tools::bench
