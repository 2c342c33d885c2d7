// One meter of the site: the device the library made for it, the channel
// it reads its line through, and what its polls came to.
//
// Who may touch the device: only its line's thread polls it (poll()); any
// thread may ask for its snapshot and its verdict, which the device answers
// under its own lock, as the controller's web page asks while it is polled.
#pragma once

#include "framework/kvel_device.h"
#include "host/serial_line.h"
#include "meter/record.h"
#include "plugin/provider.h"
#include "tools/bench_host/back_off.h"
#include "tools/bench_host/site.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tools {

class HistoryStore;

struct MeterIdentity {
    std::string port;
    int unit = 1;
    std::int32_t dataId = 1;

    // "/dev/ttyUSB0 unit 2"
    std::string name() const { return port + " unit " + std::to_string(unit); }
};

struct MeterStats {
    using Clock = std::chrono::steady_clock;
    unsigned long polls = 0;
    unsigned long readings = 0;
    host::ErrorCounts errors;
    std::optional<Clock::time_point> latestAt;
    std::optional<std::chrono::system_clock::time_point> latestWallTime;
    std::string latestSnapshot;  // the 801 text of the latest reading
    std::optional<host::Outcome> lastFailure;  // of the latest poll, if it gave no reading
    bool backingOff = false;
};

class MeterSlot {
public:
    // Makes the device with the provider's create() and initialises it with
    // its own configuration; throws SiteError if the device refuses it.
    // `mayBackOff`: the line has other meters that a dead one would hold up.
    MeterSlot(const KvelSPDeviceProvider& provider, std::shared_ptr<host::SerialLine> line, const MeterEntry& entry,
              HistoryStore* history, bool mayBackOff);
    ~MeterSlot();
    MeterSlot(const MeterSlot&) = delete;
    MeterSlot& operator=(const MeterSlot&) = delete;

    struct Poll {
        bool reading = false;
        std::string snapshot;              // the device's 801 answer, after a reading
        MirovantPowerMeter_Data_t record{};  // and the record it saved
        std::chrono::system_clock::time_point at;
        host::Outcome outcome;             // why there was none
    };
    // One RefreshStatus; the line's thread only. Throws HistoryError when
    // the reading could not be stored.
    Poll poll(unsigned long cycle);
    // Whether this cycle asks the meter; the line's thread only.
    bool due(unsigned long cycle) const;

    // The device's 801 answer and its verdict; any thread.
    std::string snapshotText() const;
    std::string verdict() const;
    MeterStats stats() const;
    const MeterIdentity& identity() const { return id; }
    const std::string& deviceType() const { return type; }

private:
    const MeterIdentity id;
    std::string type;
    HistoryStore* const history;
    std::shared_ptr<host::UnitChannel> channel;
    // Declared after the channel: the device goes first.
    std::unique_ptr<KvelSPDevice> device;
    BackOff schedule;
    bool backOffAllowed;
    bool saved = false;    // during a poll: the device saved a reading
    MirovantPowerMeter_Data_t savedRecord{};
    bool checked = false;  // its 801 text was found to be JSON
    std::string historyFailure;

    mutable std::mutex mutex;  // guards `counters`
    MeterStats counters;
};

}  // namespace tools
