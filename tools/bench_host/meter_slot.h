// One meter of the site: the device the library made for it, the channel
// it reads its line through, and what its polls came to.
//
// Who may touch the device: only its line's thread polls it (poll()); any
// thread may ask for its snapshot and its verdict, which the device answers
// under its own lock, as the controller's web page asks while it is polled.
#pragma once

#include "framework/kvel_device.h"
#include "tools/serial/serial_line.h"
#include "meter/record.h"
#include "plugin/provider.h"
#include "tools/bench_host/back_off.h"
#include "tools/bench_host/site.h"
#include "tools/reading/reading.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tools::bench {

class MeterSlot : public reading::MeterView {
public:
    // What the history remembers of a meter from the runs before: its
    // latest reading, and the outage it was in when they ended.
    struct Remembered {
        std::optional<MirovantPowerMeter_Data_t> latest;
        std::chrono::system_clock::time_point latestAt;
        std::optional<reading::MeterStats::Before> outage;
    };

    // Makes the device with the provider's create() and initialises it with
    // its own configuration; throws SiteError if the device refuses it.
    // `mayBackOff`: the line has other meters that a dead one would hold up.
    // `withAnswer`: each reading carries the device's 801 text, which only
    // standard output prints.
    MeterSlot(const KvelSPDeviceProvider& provider, std::shared_ptr<serial::SerialLine> line, const MeterEntry& entry,
              bool mayBackOff, Remembered remembered = {}, bool withAnswer = true);
    ~MeterSlot() override;
    MeterSlot(const MeterSlot&) = delete;
    MeterSlot& operator=(const MeterSlot&) = delete;

    struct Poll {
        reading::ReadingPtr reading;  // after a reading
        serial::Outcome outcome;        // how the exchange ended
        std::shared_ptr<const reading::MeterStats> stats;  // as published after it
        std::chrono::system_clock::time_point at;  // when the meter was asked
        reading::Elapsed::time_point elapsed;
    };
    // One RefreshStatus and what came of it; the line's thread only.
    Poll poll(unsigned long cycle);
    // Whether this cycle asks the meter; the line's thread only.
    bool due(unsigned long cycle) const;

    const reading::MeterIdentity& identity() const override { return *id; }
    const std::shared_ptr<const reading::MeterIdentity>& identityShared() const { return id; }
    std::shared_ptr<const reading::MeterStats> stats() const override;
    std::string verdict() const override;
    std::string snapshotText() const override;
    const std::string& deviceType() const { return type; }

private:
    // The 801 text, asked of the device into `buffer`.
    std::string snapshotInto(std::vector<char>& buffer) const;
    std::shared_ptr<reading::MeterStats> next(const serial::Outcome& outcome, const reading::ReadingPtr& reading,
                                              std::chrono::system_clock::time_point at,
                                              reading::Elapsed::time_point elapsed) const;

    const std::shared_ptr<const reading::MeterIdentity> id;
    std::string type;
    std::shared_ptr<serial::UnitChannel> channel;
    // Declared after the channel: the device goes first.
    std::unique_ptr<KvelSPDevice> device;
    BackOff schedule;
    const bool backOffAllowed;
    const bool answerWanted;
    // During a poll: the record the device saved, and when.
    std::optional<MirovantPowerMeter_Data_t> saved;
    std::chrono::system_clock::time_point savedAt;
    bool checked = false;  // its 801 text was found to be JSON
    std::vector<char> answerBuffer;  // the line's, for the device's 801 answers

    mutable std::mutex mutex;  // guards the pointer only: what it points to never changes
    std::shared_ptr<const reading::MeterStats> published;
};

}  // namespace tools::bench
