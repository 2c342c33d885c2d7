#include "tools/history/history_sink.h"

#include "meter/record_image.h"
#include "tools/reading/time_text.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

namespace tools::history {

namespace {

// Entries committed together at most: a slow commit gathers the cycles of
// its time for the next.
constexpr std::size_t kLargestGroup = 1024;
// A step of the wall clock against time passed that is told and stored; a
// clock kept by NTP is slewed by far less.
constexpr double kClockStep = 2.0;
// How often the writer tries a file that another program holds, and how
// long a run that ends waits for it.
constexpr auto kHeldRetry = std::chrono::milliseconds(200);
constexpr auto kHeldAtTheEnd = std::chrono::seconds(5);
constexpr auto kFullRetry = std::chrono::seconds(1);
// A file whose check at the start is worth telling of: some seconds' worth.
constexpr off_t kSaidCheckFrom = off_t{1} << 30;
// How often a failing meter's count of failed polls is stored meanwhile:
// as often as the run's sign of life, which those commits carry, and the
// check of the clock, but not a commit each failed poll.
constexpr auto kFailedPollsEvery = std::chrono::seconds(1);

double epochOf(std::chrono::system_clock::time_point at)
{
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

std::string signedDuration(double seconds)
{
    return (seconds >= 0 ? "forward by " : "back by ") +
           reading::durationText(std::chrono::seconds(std::llround(std::fabs(seconds))));
}

}  // namespace

HistorySink::HistorySink(HistoryStore store, reading::ReadingSink& next, Options options)
    : path(store.file()), file(std::move(store)), next(next), options(std::move(options))
{
    keptDays = this->options.keepDays.value_or(0);
    clockOffset = epochOf(this->options.startedAt);
    writer = std::thread([this] { write(); });
}

HistorySink::HistorySink(std::string path, reading::ReadingSink& next, Options options)
    : path(std::move(path)), next(next), options(std::move(options))
{
    keptDays = this->options.keepDays.value_or(0);
    clockOffset = epochOf(this->options.startedAt);
    writer = std::thread([this] { write(); });
}

HistorySink::~HistorySink() { close(); }

// Seconds since the run began; a moment before the start counts as 0.
double HistorySink::steadyOf(reading::Elapsed::time_point at) const
{
    return std::max(0.0, reading::secondsBetween(options.startedElapsed, at));
}

void HistorySink::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // What a line or the run's end staged and did not hand over.
        for (auto& [thread, entries] : staged)
            for (Entry& entry : entries)
                queue.push_back(std::move(entry));
        staged.clear();
        // Set under the same lock that queued the last entries, so the writer cannot see the end
        // without them.
        closing = true;
    }
    arrived.notify_all();
    room.notify_all();
    // A second call finds nothing to join. It must not come from the writer's own thread, where
    // onFailure runs, because a thread cannot join itself.
    if (writer.joinable())
        writer.join();
}

// Entries are kept under the calling thread's id, so a line must call cycleEnded() from the thread
// that staged them.
void HistorySink::stage(Entry entry)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!failure.empty())
        throw reading::SinkFailure(failure);
    staged[std::this_thread::get_id()].push_back(std::move(entry));
}

void HistorySink::take(const reading::ReadingPtr& reading) { stage(reading); }

void HistorySink::changed(const reading::MeterChange& change)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        countStagedAt[change.meter->dataId] = change.elapsed;
    }
    stage(change);
}

void HistorySink::stillFailing(const reading::MeterChange& change)
{
    // The change that ends the outage, or the run's end, stores the final
    // count.
    {
        const std::lock_guard<std::mutex> lock(mutex);
        auto& last = countStagedAt[change.meter->dataId];
        if (change.elapsed - last < kFailedPollsEvery)
            return;
        last = change.elapsed;
    }
    stage(FailedSoFar{change.meter->dataId, static_cast<std::int64_t>(change.failedPolls)});
}

reading::HistoryHealth HistorySink::health() const
{
    reading::HistoryHealth health;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        health.queued = queue.size();
        health.behind = behind;
    }
    health.full = full;
    health.held = held && !health.full;
    health.commits = commits;
    health.commitSeconds = static_cast<double>(commitNanoseconds.load()) / 1e9;
    return health;
}

// Goes straight to the queue, past the staging and the capacity limit, so it does not wait for
// room.
void HistorySink::polling(std::vector<RunMeter> meters)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        queue.emplace_back(std::move(meters));
    }
    arrived.notify_one();
}

void HistorySink::cycleEnded()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!failure.empty())
        throw reading::SinkFailure(failure);
    const auto mine = staged.find(std::this_thread::get_id());
    if (mine == staged.end() || mine->second.empty())
        return;
    // A disk that is slow holds the lines back once ten seconds or so wait;
    // a file another program holds, only once memory is short.
    const auto limit = [&] {
        return held || opening ? std::max(options.capacity, options.heldCapacity) : options.capacity;
    };
    if (held && !halfHeld && queue.size() >= limit() / 2) {
        halfHeld = true;
        if (options.say)
            options.say("bench-host: " + path + " is still held: " + std::to_string(queue.size()) +
                        " readings wait for it in memory, half of the " + std::to_string(limit()) +
                        " kept; the lines wait once it is full");
    }
    if (queue.size() >= limit()) {
        if (!behind && options.say)
            options.say("bench-host: " + path + ": the disk is " + std::to_string(queue.size()) +
                        " readings behind; lines wait for it");
        behind = true;
        // A run that ends does not wait for the disk: the cycle joins the
        // queue, which is stored before the run is over.
        while (queue.size() >= limit() && failure.empty() && !closing && !(options.stopping && options.stopping()))
            room.wait_for(lock, std::chrono::milliseconds(100));
        if (!failure.empty())
            throw reading::SinkFailure(failure);
    }
    for (Entry& entry : mine->second)
        queue.push_back(std::move(entry));
    mine->second.clear();
    lock.unlock();
    arrived.notify_one();
}

void HistorySink::fail(const std::string& why, Fault fault)
{
    // The run is told first: a line that meets the failure meanwhile
    // would tell it as its own.
    if (fault == Fault::OfTheFile && options.onRefusal)
        options.onRefusal(why);
    else if (options.onFailure)
        options.onFailure(why);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty())
            failure = why;
    }
    room.notify_all();
}

bool HistorySink::store(const std::vector<Entry>& group, bool ending)
{
    std::vector<std::array<unsigned char, kRecordImageSize>> images(group.size());
    Commit commit;
    std::map<std::int64_t, std::int64_t> failedSoFar;
    for (std::size_t k = 0; k < group.size(); ++k) {
        if (const auto* change = std::get_if<reading::MeterChange>(&group[k])) {
            commit.changes.push_back(NewChange{change->meter->dataId, change->meter->port, change->meter->unit,
                                               change->at,
                                               change->state == reading::MeterState::Waiting
                                                   ? kStoppedState
                                                   : reading::stateName(change->state),
                                               change->kind, static_cast<std::int64_t>(change->failedPolls),
                                               steadyOf(change->elapsed)});
            failedSoFar.erase(change->meter->dataId);
        } else if (const auto* polls = std::get_if<FailedSoFar>(&group[k])) {
            failedSoFar[polls->dataId] = polls->polls;
        } else if (const auto* meters = std::get_if<std::vector<RunMeter>>(&group[k])) {
            commit.runMeters.insert(commit.runMeters.end(), meters->begin(), meters->end());
        } else {
            const reading::Reading& reading = *std::get<reading::ReadingPtr>(group[k]);
            images[k] = imageOf(reading.record);
            commit.rows.push_back(NewRow{ReadingSource{reading.deviceType, reading.meter->port, reading.meter->unit,
                                                       reading.meter->profile},
                                         images[k].data(), images[k].size(), reading.at});
        }
    }
    commit.failedSoFar.assign(failedSoFar.begin(), failedSoFar.end());
    commit.runEnded = ending;
    // A run that ends while the file is held waits for it a while, from
    // the moment it is told to end.
    std::optional<std::chrono::steady_clock::time_point> endingSince;
    const auto tryCommit = [&] {
        // The run is alive now; and the wall clock, had it been stepped
        // since the last commit, no longer keeps pace with time passed.
        const auto now = std::chrono::system_clock::now();
        const auto elapsed = reading::Elapsed::now();
        const double steady = steadyOf(elapsed);
        const double offset = epochOf(now) - steady;
        if (std::fabs(offset - clockOffset) > kClockStep) {
            steps.push_back(StoredClockStep{0, epochOf(now), steady, offset - clockOffset});
            if (options.say)
                options.say("bench-host: the system clock was stepped " + signedDuration(offset - clockOffset) +
                            " (it reads " + reading::localClock(now) +
                            " now); outages and availability keep to the time that really passed");
            clockOffset = offset;
        }
        commit.clockSteps = steps;
        // The run's last sign of life, to the second: back-to-back cycles
        // do not rewrite it with every commit.
        if (ending || steady - aliveSaid >= kAliveResolution) {
            commit.aliveAt = now;
            commit.aliveSteady = steady;
        } else {
            commit.aliveAt.reset();
        }
        const auto started = std::chrono::steady_clock::now();
        file->commit(commit);
        ++commits;
        commitNanoseconds += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
        steps.clear();
        if (commit.aliveAt)
            aliveSaid = commit.aliveSteady;
        freed();
    };
    return attempt(Fault::OfTheRun, commit.rows.size(), endingSince, tryCommit);
}

bool HistorySink::attempt(Fault fault, std::size_t pending,
                          std::optional<std::chrono::steady_clock::time_point>& endingSince,
                          const std::function<void()>& step)
{
    for (;;) {
        try {
            step();
            return true;
        } catch (const HistoryBusy& error) {
            heldBy(error);
        } catch (const HistoryFull& error) {
            heldBy(error);
        } catch (const HistoryError& error) {
            fail(error.what(), fault);
            return false;
        }
        if (!retryLater(endingSince, pending))
            return false;
    }
}

namespace {

// What the history takes on its disk, the file and its log, as a person
// reads it: "312.4 MB".
std::string sizeOnDisk(const std::string& path)
{
    double bytes = 0;
    for (const std::string& file : {path, path + "-wal"}) {
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0)
            bytes += static_cast<double>(status.st_size);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

}  // namespace

void HistorySink::heldBy(const HistoryError& error)
{
    const bool diskFull = dynamic_cast<const HistoryFull*>(&error) != nullptr;
    if (!held && options.say) {
        if (diskFull)
            // Not the end of the run: polling goes on, and what it reads
            // waits in memory for the room someone frees.
            options.say("bench-host: " + std::string(error.what()) + ": readings wait in memory (" +
                        std::to_string(std::max(options.capacity, options.heldCapacity)) +
                        " at most) and are stored once there is room; the history takes " + sizeOnDisk(path) +
                        ": free some space beside it, or keep readings as read for fewer days (--keep DAYS, or the "
                        "site file's \"keep\"; " +
                        (keptDays > 0 ? "now " + std::to_string(keptDays) : std::string("now for ever")) +
                        "), older hours then kept as minutes in the room they leave");
        else
            options.say("bench-host: " + std::string(error.what()) + "; readings wait for it in the queue");
    }
    full = diskFull;
    held = true;
}

void HistorySink::freed()
{
    if (!held)
        return;
    if (options.say)
        options.say("bench-host: " + path + (full ? ": there is room on the disk again" : " is free again") +
                    "; what waited for it is stored");
    const std::lock_guard<std::mutex> lock(mutex);
    held = false;
    halfHeld = false;
    full = false;
}

bool HistorySink::retryLater(std::optional<std::chrono::steady_clock::time_point>& endingSince, std::size_t pending)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (closing && !endingSince)
        endingSince = std::chrono::steady_clock::now();
    if (endingSince && std::chrono::steady_clock::now() - *endingSince >= kHeldAtTheEnd) {
        // The try's readings, and every one that waits behind them.
        std::size_t lost = pending;
        for (const Entry& entry : queue)
            lost += std::holds_alternative<reading::ReadingPtr>(entry) ? 1 : 0;
        for (const auto& [thread, entries] : staged)
            for (const Entry& entry : entries)
                lost += std::holds_alternative<reading::ReadingPtr>(entry) ? 1 : 0;
        lock.unlock();
        fail(path + (full ? ": the disk is still full: " : " is still held by another program: ") +
             std::to_string(lost) + " readings could not be stored, and were not printed");
        return false;
    }
    // A full disk is tried again less often: each try writes what it can.
    arrived.wait_for(lock, full ? kFullRetry : kHeldRetry);
    return true;
}

bool HistorySink::begin()
{
    std::optional<std::chrono::steady_clock::time_point> endingSince;
    if (!file && !attempt(Fault::OfTheFile, 0, endingSince,
                          [&] { file = HistoryStore::openForAppend(path, HistoryStore::Check::Later); }))
        return false;
    // A file checked whole only now: its readings so far stay as they are
    // until it passes, and a damaged one is refused as at the start.
    struct stat info {};
    const bool large = stat(path.c_str(), &info) == 0 && info.st_size >= kSaidCheckFrom;
    if (large && options.say)
        options.say("bench-host: checking " + path + " (" + std::to_string(info.st_size >> 20) +
                    " MiB) whole before anything is added to it; the meters are polled meanwhile, their "
                    "readings waiting in memory");
    const auto checkStarted = std::chrono::steady_clock::now();
    if (!attempt(Fault::OfTheFile, 0, endingSince, [&] { file->finishOpening(); }))
        return false;
    if (large && options.say)
        options.say("bench-host: " + path + " is whole (checked in " +
                    reading::durationText(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - checkStarted)) +
                    "); readings are stored again");
    if (!attempt(Fault::OfTheRun, 0, endingSince, [&] {
            file->beginRun(options.startedAt, options.runMeters);
            freed();
        }))
        return false;
    opening = false;
    return true;
}

// Failed-poll counts and run meters are for the file alone. A group may join several lines'
// cycles, yet `next` sees one cycleEnded() for it.
void HistorySink::passOn(const std::vector<Entry>& group)
{
    if (!passingOn || group.empty())
        return;
    // Stored: now the outputs after the history may have them, as one cycle.
    try {
        for (const Entry& entry : group) {
            if (const auto* change = std::get_if<reading::MeterChange>(&entry))
                next.changed(*change);
            else if (const auto* reading = std::get_if<reading::ReadingPtr>(&entry))
                next.take(*reading);
        }
        next.cycleEnded();
    } catch (const reading::SinkFailure& error) {
        // The run ends; what is queued is still stored.
        passingOn = false;
        if (options.onFailure)
            options.onFailure(error.what());
    }
}

void HistorySink::write()
{
    if (!begin())
        return;
    std::vector<Entry> group;
    for (;;) {
        bool ending = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            arrived.wait(lock, [&] { return closing || !queue.empty(); });
            if (!failure.empty())
                return;  // nothing more can be stored, and nothing is passed on unstored
            group.clear();
            while (!queue.empty() && group.size() < kLargestGroup) {
                group.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            ending = closing && queue.empty();
            if (behind && queue.size() <= options.capacity / 2) {
                behind = false;
                if (options.say)
                    options.say("bench-host: " + path + ": the disk has caught up");
            }
        }
        room.notify_all();
        if (!store(group, ending))
            return;
        if (const FileCheck check = file->checkFile(); check.kind != FileCheck::Kind::Fine) {
            fail(file->secure(check));
            return;
        }
        passOn(group);
        if (ending)
            return;
        packClosedHours();
    }
}

void HistorySink::keepFor(std::optional<int> days)
{
    const int now = days.value_or(0);
    if (keptDays.exchange(now) == now || !options.say)
        return;
    options.say("bench-host: " + path + ": readings are kept as read " +
                (now > 0 ? "for " + std::to_string(now) + (now == 1 ? " day" : " days") : std::string("for ever")) +
                " from now on" + (now > 0 ? ", older hours as minutes' aggregates" : ""));
    // Looked at with the next commit, not a minute later.
    lookNow = true;
}

void HistorySink::packClosedHours()
{
    const auto now = std::chrono::steady_clock::now();
    const bool asked = lookNow.exchange(false);
    if (!packing || (now < nextPacking && !asked))
        return;
    const std::int64_t nowEpoch = reading::epochSecond(std::chrono::system_clock::now());
    const std::int64_t closedBefore = nowEpoch - kPackAfter;
    // One step a commit at least, so that a run that is never idle (at
    // --interval 0) packs too; more while nothing waits. Hours are packed
    // first, then those older than kept are kept as minutes.
    for (bool first = true;; first = false) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (closing || (!first && !queue.empty()) || queue.size() >= options.capacity / 2)
                return;
        }
        bool stepped = false;
        try {
            stepped = file->compact(closedBefore);
        } catch (const HistoryBusy&) {
            return;  // tried again after the next commit
        } catch (const HistoryFull&) {
            return;
        } catch (const HistoryError& error) {
            // Readings stay as they are, one a row: nothing is lost.
            packing = false;
            if (options.say)
                options.say("bench-host: " + std::string(error.what()) + "; no more are packed in this run");
            return;
        }
        if (const int days = keptDays; !stepped && expiring && days > 0) {
            try {
                stepped = file->expire(nowEpoch - std::int64_t{days} * 86400);
                // Once a run: the first hour it keeps as minutes.
                if (stepped && !expiredAny && options.say)
                    options.say("bench-host: " + path + ": hours older than " + std::to_string(days) +
                                (days == 1 ? " day" : " days") + " are kept as minutes' aggregates from now on");
                expiredAny = expiredAny || stepped;
            } catch (const HistoryBusy&) {
                return;
            } catch (const HistoryFull&) {
                return;
            } catch (const HistoryError& error) {
                // The hour stays as read: nothing is lost, the file grows.
                expiring = false;
                if (options.say)
                    options.say("bench-host: " + std::string(error.what()) +
                                "; no more hours are kept as minutes in this run");
            }
        }
        if (!stepped) {
            nextPacking = now + kPackingLooks;
            return;
        }
    }
}

}  // namespace tools::history
