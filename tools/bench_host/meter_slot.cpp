#include "tools/bench_host/meter_slot.h"

#include "host/harness.h"
#include "meter/control_codes.h"
#include "meter/record_image.h"
#include "meter/verdicts.h"
#include "tools/bench_host/device_output.h"
#include "tools/reading/reading_text.h"

#include <stdexcept>

namespace tools::bench {

MeterSlot::MeterSlot(const KvelSPDeviceProvider& provider, std::shared_ptr<serial::SerialLine> line,
                     const MeterEntry& entry, bool mayBackOff, Remembered remembered, bool withAnswer)
    : id(std::make_shared<const reading::MeterIdentity>(line->settings().port, entry.unit, entry.dataId, entry.name,
                                                        entry.profile)),
      channel(std::make_shared<serial::UnitChannel>(std::move(line), entry.unit)),
      device(provider.create()),
      backOffAllowed(mayBackOff),
      answerWanted(withAnswer)
{
    type = device->DeviceType();
    auto before = std::make_shared<reading::MeterStats>();
    if (remembered.latest) {
        before->latest = reading::Reading::remembered(id, type, remembered.latestAt, *remembered.latest);
        // Its age on the run's own clock, from when the history has it.
        const auto age = std::max(std::chrono::system_clock::now() - remembered.latestAt,
                                  std::chrono::system_clock::duration::zero());
        before->latestAt = reading::MeterStats::Clock::now() -
                           std::chrono::duration_cast<reading::MeterStats::Clock::duration>(age);
    }
    before->beforeRestart = std::move(remembered.outage);
    published = std::move(before);
    host::DeviceScript script;
    script.transport = channel;
    // The device saves a record exactly when it completes a reading.
    script.onSave = [this](const unsigned char* record, unsigned int size) {
        if (const auto whole = recordOf(record, size)) {
            saved = *whole;
            savedAt = std::chrono::system_clock::now();
        }
    };
    host::script(*device, script);
    device->dataId = entry.dataId;
    const DeviceOutput::Speaker speaker(*id);
    try {
        device->InitSetting(entry.config);
    } catch (const Json::Exception& error) {
        throw SiteError(id->label() + ": the device refused its settings: " + error.what());
    }
}

MeterSlot::~MeterSlot() = default;

bool MeterSlot::due(unsigned long cycle) const { return !backOffAllowed || schedule.due(cycle, BackOff::Clock::now()); }

MeterSlot::Poll MeterSlot::poll(unsigned long cycle)
{
    saved.reset();
    const DeviceOutput::Speaker speaker(*id);
    // A meter that fails was already failing when it was asked.
    Poll result;
    result.at = std::chrono::system_clock::now();
    result.elapsed = reading::Elapsed::now();
    device->RefreshStatus();
    result.outcome = channel->lastOutcome();
    if (saved) {
        // Its text is passed on as the device wrote it, where an output
        // prints it; once, it is checked to be what 801 promises.
        std::string text = answerWanted || !checked ? snapshotInto(answerBuffer) : std::string();
        if (!checked) {
            try {
                reading::parseSnapshot(text);
            } catch (const std::runtime_error& error) {
                throw std::runtime_error(id->label() + ": " + error.what());
            }
            checked = true;
            if (!answerWanted)
                text.clear();
        }
        result.reading = reading::Reading::make(id, type, savedAt, *saved, std::move(text));
    } else if (!result.outcome.failed()) {
        // An answer the device did not take for a reading.
        result.outcome = serial::Outcome{serial::LineError::BadReply, 0, "the device took no reading from the reply"};
    }
    // A line that is away costs the others nothing, and is no meter's fault.
    if (backOffAllowed && result.outcome.error != serial::LineError::Port)
        schedule.record(static_cast<bool>(result.reading), cycle, BackOff::Clock::now());

    if (result.reading) {
        result.at = std::chrono::system_clock::now();
        result.elapsed = reading::Elapsed::now();
    }
    auto stats = next(result.outcome, result.reading, result.at, result.elapsed);
    // A line that is away had no exchange to time.
    if (result.outcome.error != serial::LineError::Port)
        stats->exchanges.add(std::chrono::duration<double>(channel->lastDuration()).count());
    result.stats = stats;
    const std::lock_guard<std::mutex> lock(mutex);
    published = std::move(stats);
    return result;
}

std::shared_ptr<reading::MeterStats> MeterSlot::next(const serial::Outcome& outcome, const reading::ReadingPtr& taken,
                                                     std::chrono::system_clock::time_point at,
                                                     reading::Elapsed::time_point elapsed) const
{
    using reading::MeterState;
    auto stats = std::make_shared<reading::MeterStats>(*this->stats());
    ++stats->polls;
    MeterState state = MeterState::Reading;
    if (taken) {
        ++stats->readings;
        stats->latest = taken;
        stats->latestAt = reading::MeterStats::Clock::now();
        stats->lastFailure.reset();
        stats->failuresInRow = 0;
        stats->failuresSince = {};
        stats->beforeRestart.reset();
    } else {
        stats->errors.add(outcome);
        stats->lastFailure = outcome;
        if (stats->failuresInRow++ == 0) {
            stats->failuresSince = {};
            stats->failingSince = at;
            stats->failingSinceElapsed = elapsed;
        }
        stats->failuresSince.add(outcome);
        state = outcome.error == serial::LineError::Port ? MeterState::PortError
                : schedule.backingOff()                ? MeterState::BackingOff
                                                       : MeterState::Silent;
    }
    if (state != stats->state) {
        stats->state = state;
        stats->since = at;
    }
    return stats;
}

std::shared_ptr<const reading::MeterStats> MeterSlot::stats() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return published;
}

std::string MeterSlot::snapshotText() const
{
    std::vector<char> buffer;
    return snapshotInto(buffer);
}

std::string MeterSlot::snapshotInto(std::vector<char>& buffer) const
{
    // Room for the usual answer at once: asking for the size first would
    // have the device write its text twice. A larger one says its size.
    if (buffer.size() < 4096)
        buffer.resize(4096);
    for (int tries = 0; tries < 8; ++tries) {
        int size = 0;
        if (device->DeviceIoControl(kSnapshotTextCode, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()),
                                    size) == 0 &&
            size >= 0 && static_cast<std::size_t>(size) <= buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(size));
        if (size <= static_cast<int>(buffer.size()))
            break;
        buffer.resize(static_cast<std::size_t>(size));
    }
    throw std::runtime_error(id->label() + ": the meter refused its snapshot (code 801)");
}

std::string MeterSlot::verdict() const
{
    // In the device's own words: "Variable not supported" is what a fresh
    // reading answers.
    try {
        device->Get_Value(0, "");
    } catch (const std::out_of_range& answer) {
        return answer.what();
    }
    return "ready";
}

}  // namespace tools::bench
