#include "tools/bench_host/line_poller.h"

#include <algorithm>

namespace tools::bench {

void RunControl::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    changed.notify_all();
}

void RunControl::fail(const std::string& why)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failed)
            failed = why;
    }
    stop();
}

std::optional<std::string> RunControl::failure() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return failed;
}

bool RunControl::sleepUntil(Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex);
    return !changed.wait_until(lock, until, [&] { return stopped.load(); });
}

void RunControl::readingDone()
{
    if (count == 0)
        return;
    bool anyDone = false;
    for (const MeterSlot* meter : all) {
        const auto stats = meter->stats();
        if (stats->readings >= count)
            anyDone = true;
        else if (!stats->backingOff())
            return;
    }
    if (anyDone)
        stop();
}

void RunControl::lineEnded()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++ended;
    }
    changed.notify_all();
}

bool RunControl::waitForLines(std::size_t lines, Clock::duration limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ended >= lines; });
}

LinePoller::LinePoller(std::shared_ptr<host::SerialLine> line, std::vector<std::unique_ptr<MeterSlot>> meters,
                       PollPlan plan, reading::ReadingSink& outputs, Console& console, RunControl& run)
    : serial(std::move(line)), slots(std::move(meters)), plan(plan), outputs(outputs), console(console), run(run)
{
}

LinePoller::~LinePoller() { join(); }

void LinePoller::start()
{
    thread = std::thread([this] {
        try {
            loop();
        } catch (const reading::SinkFailure& error) {
            run.fail(error.what());
        } catch (const std::exception& error) {
            run.fail(serial->settings().port + ": " + error.what());
        }
        run.lineEnded();
    });
}

void LinePoller::join()
{
    if (thread.joinable())
        thread.join();
}

void LinePoller::loop()
{
    auto next = RunControl::Clock::now();
    for (unsigned long number = 1; !run.stopping(); ++number) {
        cycle(number);
        if (plan.polls != 0 && number >= plan.polls)
            return;
        // A slow cycle delays the next; cycles missed are not made up.
        // Back to back, the next starts at once: no sleep to a deadline
        // already passed.
        next = std::max(next + plan.interval, RunControl::Clock::now());
        if (plan.interval.count() > 0 && !run.sleepUntil(next))
            return;
    }
}

void LinePoller::cycle(unsigned long number)
{
    // A line that went away is looked for once a cycle, not once a meter.
    if (!serial->isOpen())
        serial->reopen();
    for (const auto& slot : slots) {
        if (run.stopping())
            return;
        if (!slot->due(number))
            continue;
        const MeterSlot::Poll poll = slot->poll(number);
        if (poll.reading) {
            outputs.take(poll.reading);
            run.readingDone();
        } else {
            console.message("bench-host: " + slot->identity().label() + ": poll " + std::to_string(poll.stats->polls) +
                            ": no reading: " + poll.outcome.describe());
        }
    }
}

}  // namespace tools::bench
