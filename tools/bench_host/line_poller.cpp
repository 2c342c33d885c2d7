#include "tools/bench_host/line_poller.h"

#include "tools/reading/time_text.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace tools::bench {

// Non-blocking, so takeNews() returns at once when there is nothing to read.
RunControl::RunControl(unsigned long count) : count(count), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunControl::~RunControl() { ::close(wake); }

void RunControl::tell() const
{
    const std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
        // The counter is far from full: whoever waits is awake already.
    }
}

void RunControl::takeNews() const
{
    std::uint64_t news = 0;
    if (::read(wake, &news, sizeof news) < 0) {
        // None waiting: another read took it.
    }
}

void RunControl::watch(std::vector<std::shared_ptr<const MeterSlot>> meters)
{
    // The list is never changed once published, so readingDone() can copy the pointer under the
    // lock and walk the list without it.
    auto list = std::make_shared<const std::vector<std::shared_ptr<const MeterSlot>>>(std::move(meters));
    const std::lock_guard<std::mutex> lock(mutex);
    all = std::move(list);
}

void RunControl::stop()
{
    {
        // Set under the mutex although it is atomic: otherwise a line could check it, find it
        // false and miss the notification just before it starts to wait.
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    changed.notify_all();
    tell();
}

void RunControl::stopAsked()
{
    askedToStop = true;
    stop();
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

void RunControl::refuse(const std::string& why)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failed) {
            failed = why;
            failedForInput = true;
        }
    }
    stop();
}

bool RunControl::refused() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return failedForInput;
}

std::optional<std::string> RunControl::failure() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return failed;
}

bool RunControl::sleepUntil(Clock::time_point until, const std::atomic<bool>& retired)
{
    std::unique_lock<std::mutex> lock(mutex);
    // wait_until returns the predicate: true when stopping or retired, false when the time has
    // come, hence the negation.
    return !changed.wait_until(lock, until, [&] { return stopped.load() || retired.load(); });
}

void RunControl::wakeLines()
{
    {
        // The empty locked block matters: `retired` is set without the mutex, and a sleeper
        // between its check and its wait holds the mutex. Taking it once makes the notification
        // come after that wait has begun.
        const std::lock_guard<std::mutex> lock(mutex);
    }
    changed.notify_all();
}

void RunControl::readingDone()
{
    if (count == 0)
        return;
    std::shared_ptr<const std::vector<std::shared_ptr<const MeterSlot>>> meters;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        meters = all;
    }
    if (!meters)
        return;
    bool anyDone = false;
    // With a count of 10, readings of 10, 12 and 4 stop the run if the third meter is backing off,
    // and let it go on otherwise. If all are backing off below 10, anyDone stays false and the run
    // goes on.
    for (const auto& meter : *meters) {
        const auto stats = meter->stats();
        if (stats->readings >= count)
            anyDone = true;
        else if (!stats->backingOff())
            return;
    }
    if (anyDone)
        stop();
}

void RunControl::lineStarted()
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++running;
}

void RunControl::lineEnded()
{
    {
        // Counted down before tell(), so the woken thread sees the new number.
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
    }
    tell();
}

std::size_t RunControl::linesRunning() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return running;
}

LinePoller::LinePoller(std::shared_ptr<serial::SerialLine> line, std::vector<std::shared_ptr<MeterSlot>> meters,
                       PollPlan plan, reading::ReadingSink& outputs, Console& console, RunControl& run)
    : serial(std::move(line)), slots(std::move(meters)), plan(plan), outputs(outputs), console(console), run(run),
      toldAt(slots.size())
{
}

LinePoller::~LinePoller() { retire(); }

void LinePoller::start()
{
    // Counted before the thread exists, so linesRunning() cannot miss a line about to run.
    run.lineStarted();
    thread = std::thread([this] {
        // An exception leaving a thread function would terminate the program; here it becomes a
        // failure that stops every line.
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

void LinePoller::retire()
{
    retired = true;
    run.wakeLines();
    join();
}

void LinePoller::join()
{
    if (thread.joinable())
        thread.join();
}

void LinePoller::loop()
{
    auto next = RunControl::Clock::now();
    for (unsigned long number = 1; !ending(); ++number) {
        // A cycle whose first exchange waits out a late reply's quiet time
        // begins then: the next is an interval after that, not at once.
        const auto began = std::max(next, serial->quietUntil());
        cycle(number);
        if (plan.polls != 0 && number >= plan.polls)
            return;
        // A slow cycle delays the next; cycles missed are not made up.
        // Back to back, the next starts at once: no sleep to a deadline
        // already passed. A line that is away is looked for again no sooner
        // than its next try, at any pace: a second at least.
        next = std::max(began + plan.interval, RunControl::Clock::now());
        const bool away = !serial->isOpen();
        if (away)
            next = std::max(next, serial->nextTry());
        if ((plan.interval.count() > 0 || away) && !run.sleepUntil(next, retired))
            return;
    }
}

bool LinePoller::stuck(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit) const
{
    const std::int64_t since = busySince.load();
    return since != 0 && now.time_since_epoch().count() - since > limit.count();
}

void LinePoller::cycle(unsigned long number)
{
    struct Busy {
        std::atomic<std::int64_t>& since;
        explicit Busy(std::atomic<std::int64_t>& since) : since(since)
        {
            since = std::chrono::steady_clock::now().time_since_epoch().count();
        }
        ~Busy() { since = 0; }
    };
    // A line that went away is looked for once a cycle, not once a meter.
    // A gateway is first dialled here, by its own line, and says so if it
    // does not answer.
    if (!serial->isOpen()) {
        const Busy dialling(busySince);
        if (!serial->reopen() && number == 1 && serial::namesGateway(serial->settings().port))
            console.message("bench-host: " + serial->awayReason() +
                            "; tried again after 1 s, then 2 s, 4 s, ... up to every 30 s");
    }
    for (std::size_t k = 0; k < slots.size() && !ending(); ++k) {
        MeterSlot& slot = *slots[k];
        if (!slot.due(number))
            continue;
        const auto before = slot.stats();
        const MeterSlot::Poll poll = [&] {
            const Busy exchanging(busySince);
            return slot.poll(number);
        }();
        tell(k, *before, poll);
        if (poll.reading) {
            outputs.take(poll.reading);
            run.readingDone();
        }
    }
    // What the cycle read is kept together.
    outputs.cycleEnded();
}

namespace {

// A failing meter's line repeats how it stands this often.
constexpr auto kFailureRetold = std::chrono::minutes(5);

std::string lasted(reading::Elapsed::time_point from)
{
    return reading::durationText(std::chrono::duration_cast<std::chrono::seconds>(reading::Elapsed::now() - from));
}

}  // namespace

// Compares the states around one poll. A recovery and a move into or between failing states go to
// console and sink at once; a failed poll in the same state goes to the sink each time, to the
// console once five minutes have passed since the last line.
void LinePoller::tell(std::size_t meter, const reading::MeterStats& before, const MeterSlot::Poll& poll)
{
    using reading::MeterState;
    const reading::MeterStats& after = *poll.stats;
    const std::string who = "bench-host: " + slots[meter]->identity().label() + ": ";
    const auto now = std::chrono::steady_clock::now();
    const auto change = [&](MeterState state, const std::string& kind, unsigned long failedPolls) {
        return reading::MeterChange{slots[meter]->identityShared(), poll.at, poll.elapsed, state, kind, failedPolls,
                                    after.shownSince(), after.sinceBeforeRestart()};
    };
    if (after.state == MeterState::Reading) {
        if (reading::failing(before.state)) {
            console.message(who + "reading again after " + lasted(before.failingSinceElapsed) + ", " +
                            before.failuresSince.summary() +
                            (before.sinceBeforeRestart() ? " (failing since " + reading::localClock(before.shownFailingSince()) +
                                                               ", before the restart)"
                                                         : ""));
            outputs.changed(change(MeterState::Reading, "", before.failuresInRow));
        }
        return;
    }
    if (!reading::failing(after.state))
        return;
    const std::string why = after.lastFailure ? after.lastFailure->describe() : std::string("no answer");
    const std::string kind = after.lastFailure ? after.lastFailure->kind() : std::string();
    if (after.state != before.state) {
        toldAt[meter] = now;
        outputs.changed(change(after.state, kind, after.failuresInRow));
        const std::string since = reading::localClock(after.shownSince()) +
                                  (after.sinceBeforeRestart() ? " (before the restart)" : "");
        if (after.state == MeterState::BackingOff)
            console.message(who + "backing off after " + std::to_string(after.failuresInRow) +
                          " failed polls: asked every 2nd, 4th, 8th ... cycle, at least every 30 s, until it answers");
        else if (after.state == MeterState::PortError)
            console.message(who + "port error since " + since + ": " + why);
        else
            console.message(who + "no reading since " + since + ": " + why);
        return;
    }
    outputs.stillFailing(change(after.state, kind, after.failuresInRow));
    if (now - toldAt[meter] >= kFailureRetold) {
        toldAt[meter] = now;
        console.message(who + "still no reading after " + lasted(after.failingSinceElapsed) + ": " +
                        after.failuresSince.summary());
    }
}

}  // namespace tools::bench
