// A reading as every output sees it, and what an output may know of a
// meter. Nothing here polls, opens a file or a socket: the engine makes
// readings, the outputs (the history, standard output, the page) take them.
#pragma once

#include "tools/serial/line_outcome.h"
#include "meter/record.h"
#include "tools/reading/profile.h"
#include "tools/reading/quantities.h"
#include "tools/reading/time_text.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::reading {

// Who a reading is from: the line's port, the meter's unit on it, the
// device's dataId, the name the site gives it, if any, and the profile that
// gives its quantities their units, if any.
struct MeterIdentity {
    MeterIdentity() = default;
    MeterIdentity(std::string port, int unit, std::int32_t dataId, std::string name = "", ProfilePtr profile = nullptr);

    std::string port;
    int unit = 1;
    std::int32_t dataId = 1;
    std::string name;
    ProfilePtr profile;

    // "/dev/ttyUSB0 unit 2"
    std::string label() const { return port + " unit " + std::to_string(unit); }
    // {"port":"/dev/ttyUSB0","unit":2,"dataId":102,"reading": (the envelope
    // up to its reading, made once a meter)
    const std::string& envelopeHead() const { return head; }

private:
    std::string head;
};

// One completed reading: the record the device saved, its 801 answer right
// after (where an output prints it), and its values decoded once with the
// meter's own table. Its text forms are made once each, by whichever
// thread first asks for them.
struct Reading {
    std::shared_ptr<const MeterIdentity> meter;
    std::string deviceType;
    std::chrono::system_clock::time_point at;  // when the device saved it, on the bench host's clock
    MirovantPowerMeter_Data_t record{};        // as the device handed it (the controller's byte order)
    // The 801 answer, byte for byte; empty where no output prints it. The
    // device rebuilds it once a second, so it may hold an earlier poll's
    // values when readings come faster.
    std::string text;
    Values values{};                           // by the device's signal table's rows

    // Completes a reading from what the device handed over: decodes the
    // record.
    static std::shared_ptr<const Reading> make(std::shared_ptr<const MeterIdentity> meter, std::string deviceType,
                                               std::chrono::system_clock::time_point at,
                                               const MirovantPowerMeter_Data_t& record, std::string text);
    // A reading of a run before, as the history kept its record.
    static std::shared_ptr<const Reading> remembered(std::shared_ptr<const MeterIdentity> meter, std::string deviceType,
                                                     std::chrono::system_clock::time_point at,
                                                     const MirovantPowerMeter_Data_t& record);
    std::int64_t epochSecond() const;

    // The device's answer on one line with plain UTF-8 names, and in its
    // envelope: what standard output prints.
    const std::string& answerLine() const;
    const std::string& answerEnvelope() const;
    // This reading's own values as the 801 object holds them (the device's
    // names, order and digits), on one line, and in its envelope: what the
    // page and the broker get.
    const std::string& valuesLine() const;
    const std::string& valuesEnvelope() const;
    // Its values in the units its meter's profile gives, by quantity id:
    // what a feed that names units carries.
    const std::string& engineeringValues() const;

private:
    // Made once, by whoever asks first. Not with std::call_once: glibc's
    // makes a system call (a futex wake) each time it runs, which a line
    // paid for every form of every reading.
    struct Form {
        std::atomic<bool> made{false};
        std::mutex making;
        std::string text;
    };
    mutable Form answerLineForm, answerEnvelopeForm, valuesLineForm, valuesEnvelopeForm, engineeringForm;
};

using ReadingPtr = std::shared_ptr<const Reading>;

// A meter's state as its line sees it.
enum class MeterState {
    Waiting,     // not polled yet
    Reading,     // its latest poll gave a reading
    Silent,      // its latest poll failed: no answer, or not one to use
    BackingOff,  // failed polls in a row; asked less often
    PortError,   // its line's port is away
};

// Each state once: its name (as the API, the history and the page spell
// it), whether it is an outage, its place when trouble comes first, and the
// look a page gives its word (one colour a state).
struct StateView {
    MeterState state;
    const char* name;
    bool failing;
    int rank;  // 0 first
    const char* look;
};

constexpr std::array<StateView, 5> kStates{{
    {MeterState::PortError, "port error", true, 0, "bad"},
    {MeterState::BackingOff, "backing off", true, 1, "bad"},
    {MeterState::Silent, "silent", true, 2, "warn"},
    {MeterState::Waiting, "waiting", false, 4, "idle"},
    {MeterState::Reading, "reading", false, 5, "good"},
}};
// The page's own state for a meter it has lost contact with, ranked
// between trouble and the rest.
constexpr StateView kUnknownState{MeterState::Waiting, "unknown", false, 3, "idle"};

const char* stateName(MeterState state);
bool failing(MeterState state);
// The same by name, as the history stores it: a state this tool does not
// know, and "stopped", are no outage.
bool failingState(const std::string& name);
// How long a meter's exchanges took, in buckets as a histogram counts them:
// each bucket holds the exchanges that took at most its bound.
struct ExchangeTimes {
    static constexpr std::array<double, 11> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    std::array<unsigned long, kBounds.size()> atMost{};
    unsigned long count = 0;
    double seconds = 0;
    void add(double took);
};

// What the line published of a meter after its latest poll; never changed
// once published, so any thread may read it without a lock.
struct MeterStats {
    using Clock = std::chrono::steady_clock;
    unsigned long polls = 0;
    unsigned long readings = 0;
    serial::ErrorCounts errors;
    MeterState state = MeterState::Waiting;
    std::chrono::system_clock::time_point since{};  // of the state, in this run
    unsigned long failuresInRow = 0;
    std::chrono::system_clock::time_point failingSince{};  // the first of the failed polls in a row
    Elapsed::time_point failingSinceElapsed{};
    serial::ErrorCounts failuresSince;                // the failures of those polls
    std::optional<serial::Outcome> lastFailure;       // of the latest poll, if it gave no reading
    std::optional<Clock::time_point> latestAt;      // when the latest reading was taken
    ReadingPtr latest;                              // the latest reading, if any
    ExchangeTimes exchanges;                        // every exchange on the line, failed ones too

    // The outage a meter was in when the run before this one ended, kept
    // from the history until the meter reads again: a meter dead across a
    // restart has been so since then, not since the restart.
    struct Before {
        std::chrono::system_clock::time_point from;
        MeterState state = MeterState::Silent;
        std::string kind;
    };
    std::optional<Before> beforeRestart;

    bool backingOff() const { return state == MeterState::BackingOff; }
    // The state and its start as a person is to see them: the outage before
    // the restart while it goes on, or before this run's first poll.
    MeterState shownState() const;
    std::chrono::system_clock::time_point shownSince() const;
    std::chrono::system_clock::time_point shownFailingSince() const;
    bool sinceBeforeRestart() const;
};

// What the page may know of a meter: who it is, what its line published,
// and the device's own verdict and 801 text, asked of the device (which
// answers under its own lock) at the time of asking.
class MeterView {
public:
    virtual ~MeterView() = default;
    virtual const MeterIdentity& identity() const = 0;
    virtual std::shared_ptr<const MeterStats> stats() const = 0;
    virtual std::string verdict() const = 0;
    virtual std::string snapshotText() const = 0;
};

// The meters a run polls now, which a reload of the site may change: each
// list handed out never changes, so that whoever holds it may read it.
using MeterList = std::vector<std::shared_ptr<const MeterView>>;

class MeterDirectory {
public:
    virtual ~MeterDirectory() = default;
    virtual std::shared_ptr<const MeterList> meters() const = 0;
};

// What an output that publishes elsewhere (MQTT) has done with a meter's
// messages: waiting for the broker, dropped as the oldest of a full
// queue, and handed over.
struct PublishCounts {
    std::uint64_t queued = 0;
    std::uint64_t dropped = 0;
    std::uint64_t published = 0;
};

class PublisherView {
public:
    virtual ~PublisherView() = default;
    virtual PublishCounts countsOf(std::int32_t dataId) const = 0;
    virtual bool connected() const = 0;
};

// How the history's one writer stands: what an operator watches.
struct HistoryHealth {
    std::uint64_t queued = 0;     // readings and changes waiting for the disk
    bool behind = false;          // so many that lines wait for it
    bool held = false;            // another program holds the file
    bool full = false;            // the disk under it is full
    std::uint64_t commits = 0;
    double commitSeconds = 0;     // the commits' time, all of them
};

class HistoryView {
public:
    virtual ~HistoryView() = default;
    virtual HistoryHealth health() const = 0;
};

// A meter's state changed: what the history keeps of what happened on the
// line besides readings, one row a change, not one a failed poll.
struct MeterChange {
    std::shared_ptr<const MeterIdentity> meter;
    std::chrono::system_clock::time_point at;  // of the poll that changed it
    Elapsed::time_point elapsed{};             // the same on the clock of time passed
    // Waiting: the run ended while the meter was failing, so that an
    // outage ends where its polling did.
    MeterState state = MeterState::Reading;
    std::string kind;              // the failure's ("time-out", "exception 04"); empty for a reading
    unsigned long failedPolls = 0;  // in a row: 1 at the first, more later; the outage's all, when reading again
    // Since when a person is to see it so: `at`, or an outage's start
    // before the restart.
    std::chrono::system_clock::time_point since;
    bool sinceBeforeRestart = false;
};

// An output could not take a reading and the run must stop; what() says why.
class SinkFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where readings go. take() is called once per reading, in the order they
// were taken on their line; it throws SinkFailure.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;
    virtual void take(const ReadingPtr& reading) = 0;
    // A meter's change of state, in its place among its readings; an output
    // that keeps no states leaves it.
    virtual void changed(const MeterChange& /*change*/) {}
    // A failed poll of a meter whose failing state did not change: its
    // failed polls so far.
    virtual void stillFailing(const MeterChange& /*change*/) {}
    // The calling line's cycle is over: what it handed over since the last
    // one belongs together.
    virtual void cycleEnded() {}
};

// Sinks that take each reading in turn, in the order given.
class SinkSequence : public ReadingSink {
public:
    explicit SinkSequence(std::vector<ReadingSink*> sinks) : sinks(std::move(sinks)) {}
    void take(const ReadingPtr& reading) override
    {
        for (ReadingSink* sink : sinks)
            sink->take(reading);
    }
    void changed(const MeterChange& change) override
    {
        for (ReadingSink* sink : sinks)
            sink->changed(change);
    }
    void stillFailing(const MeterChange& change) override
    {
        for (ReadingSink* sink : sinks)
            sink->stillFailing(change);
    }
    void cycleEnded() override
    {
        for (ReadingSink* sink : sinks)
            sink->cycleEnded();
    }

private:
    std::vector<ReadingSink*> sinks;
};

}  // namespace tools::reading
