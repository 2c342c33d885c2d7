// A line's poll loop: one thread per line, as the controller gives each of
// its serial ports one. The meters of the line are asked in turn, one
// exchange at a time; a cycle starts every --interval, and lines never wait
// for each other. Each reading goes to the run's outputs, in their order.
#pragma once

#include "tools/serial/serial_line.h"
#include "tools/bench_host/console.h"
#include "tools/bench_host/meter_slot.h"
#include "tools/reading/reading.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tools::bench {

// What ends a run, shared by every line's thread and the main thread. The
// main thread sleeps on wakeDescriptor() until there is news: a stop, or a
// line that ended.
class RunControl {
public:
    using Clock = std::chrono::steady_clock;

    // `count`: readings every meter must have (0: no such goal).
    explicit RunControl(unsigned long count);
    ~RunControl();
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Every meter of the site, for the goal; again after a reload.
    void watch(std::vector<std::shared_ptr<const MeterSlot>> meters);

    // The goal, or a failure: every line ends after its current exchange.
    void stop();
    bool stopping() const { return stopped.load(); }
    // The stop was asked for from outside (a signal), not the run's goal.
    void stopAsked();
    bool asked() const { return askedToStop.load(); }
    // A failure that ends the run with exit code 1.
    void fail(const std::string& why);
    // A failure of the run's input found once it polls (a damaged history
    // file): the run ends with exit code 2, as it would have at the start.
    void refuse(const std::string& why);
    std::optional<std::string> failure() const;
    bool refused() const;

    // Sleeps until `until`; false if the run is stopping or `retired` is set.
    bool sleepUntil(Clock::time_point until, const std::atomic<bool>& retired);
    // Wakes every line that sleeps, to look at its own state.
    void wakeLines();
    // After a reading: ends the run once every meter has `count` readings,
    // leaving out meters that are backing off, but not all of them.
    void readingDone();

    // Lines tell their start and their end; the main thread asks how many
    // run, after its wake descriptor said there is news.
    void lineStarted();
    void lineEnded();
    std::size_t linesRunning() const;
    // Readable when there is news; read it with takeNews().
    int wakeDescriptor() const { return wake; }
    void takeNews() const;

private:
    void tell() const;

    const unsigned long count;
    std::atomic<bool> stopped{false};
    std::atomic<bool> askedToStop{false};
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const std::vector<std::shared_ptr<const MeterSlot>>> all;
    std::optional<std::string> failed;
    bool failedForInput = false;
    std::size_t running = 0;
    int wake = -1;
};

struct PollPlan {
    std::chrono::steady_clock::duration interval{};
    unsigned long polls = 0;  // cycles of each line (0: no limit)
};

class LinePoller {
public:
    // `outputs` take each reading, on this line's thread.
    LinePoller(std::shared_ptr<serial::SerialLine> line, std::vector<std::shared_ptr<MeterSlot>> meters, PollPlan plan,
               reading::ReadingSink& outputs, Console& console, RunControl& run);
    // Ends the thread after its current exchange, and waits for it.
    ~LinePoller();
    LinePoller(const LinePoller&) = delete;
    LinePoller& operator=(const LinePoller&) = delete;

    void start();
    bool started() const { return thread.joinable(); }
    // Ends this line alone, after its current exchange (a reload that drops
    // or changes it), and waits for its thread.
    void retire();
    void join();
    const std::vector<std::shared_ptr<MeterSlot>>& meters() const { return slots; }
    const std::shared_ptr<serial::SerialLine>& line() const { return serial; }
    // Whether the line's thread has been in one exchange (or one try to
    // open the line) for longer than `limit`: stuck, where a watchdog must
    // no longer be fed. Any thread may ask.
    bool stuck(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit) const;

private:
    void loop();
    void cycle(unsigned long number);
    bool ending() const { return run.stopping() || retired.load(); }
    // One line when a meter's state changes, and now and then while it
    // fails: never one a poll. The outputs hear of each change, and of each
    // failed poll.
    void tell(std::size_t meter, const reading::MeterStats& before, const MeterSlot::Poll& poll);

    std::shared_ptr<serial::SerialLine> serial;
    std::vector<std::shared_ptr<MeterSlot>> slots;
    const PollPlan plan;
    reading::ReadingSink& outputs;
    Console& console;
    RunControl& run;
    std::atomic<bool> retired{false};
    std::vector<std::chrono::steady_clock::time_point> toldAt;  // a meter's latest line about its failure
    // Since when the thread is in an exchange, on the steady clock's ticks;
    // 0 between exchanges.
    std::atomic<std::int64_t> busySince{0};
    std::thread thread;
};

}  // namespace tools::bench
