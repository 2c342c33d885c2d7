#include "tools/bench_host/meter_slot.h"

#include "host/harness.h"
#include "meter/control_codes.h"
#include "meter/record_image.h"
#include "meter/verdicts.h"
#include "tools/bench_host/output.h"
#include "tools/history/history_store.h"

#include <stdexcept>

namespace tools {

MeterSlot::MeterSlot(const KvelSPDeviceProvider& provider, std::shared_ptr<host::SerialLine> line,
                     const MeterEntry& entry, HistoryStore* history, bool mayBackOff)
    : id{line->settings().port, entry.unit, entry.dataId},
      history(history),
      channel(std::make_shared<host::UnitChannel>(std::move(line), entry.unit)),
      device(provider.create()),
      backOffAllowed(mayBackOff)
{
    type = device->DeviceType();
    host::DeviceScript script;
    script.transport = channel;
    script.onSave = [this](const unsigned char* record, unsigned int size) {
        saved = true;
        if (const auto whole = recordOf(record, size))
            savedRecord = *whole;
        // Stored before the poll is over, so a killed run keeps it.
        if (this->history != nullptr && historyFailure.empty()) {
            try {
                this->history->append(ReadingSource{type, id.port, id.unit}, record, size);
            } catch (const HistoryError& error) {
                historyFailure = error.what();
            }
        }
    };
    host::script(*device, script);
    device->dataId = entry.dataId;
    try {
        device->InitSetting(entry.config);
    } catch (const Json::Exception& error) {
        throw SiteError(id.name() + ": the device refused its settings: " + error.what());
    }
}

MeterSlot::~MeterSlot() = default;

bool MeterSlot::due(unsigned long cycle) const { return !backOffAllowed || schedule.due(cycle, BackOff::Clock::now()); }

MeterSlot::Poll MeterSlot::poll(unsigned long cycle)
{
    saved = false;
    device->RefreshStatus();
    if (!historyFailure.empty())
        throw HistoryError(historyFailure);
    Poll result;
    result.reading = saved;
    result.at = std::chrono::system_clock::now();
    if (saved) {
        result.record = savedRecord;
        result.snapshot = snapshotText();
        // Its text is passed on as the device wrote it; once, it is checked
        // to be what 801 promises.
        if (!checked) {
            try {
                parseSnapshot(result.snapshot);
            } catch (const std::runtime_error& error) {
                throw std::runtime_error(id.name() + ": " + error.what());
            }
            checked = true;
        }
    }
    else
        result.outcome = channel->lastOutcome();
    const auto now = MeterStats::Clock::now();
    // A line that is away costs the others nothing, and is no meter's fault.
    if (backOffAllowed && result.outcome.error != host::LineError::Port)
        schedule.record(result.reading, cycle, now);

    const std::lock_guard<std::mutex> lock(mutex);
    ++counters.polls;
    counters.errors = channel->counts();
    counters.lastFailure = result.reading ? std::nullopt : std::optional<host::Outcome>(result.outcome);
    counters.backingOff = schedule.backingOff();
    if (result.reading) {
        ++counters.readings;
        counters.latestAt = now;
        counters.latestWallTime = result.at;
        counters.latestSnapshot = result.snapshot;
    }
    return result;
}

std::string MeterSlot::snapshotText() const
{
    // Room for the usual answer at once: asking for the size first would
    // have the device write its text twice. A larger one says its size.
    std::string text(4096, '\0');
    for (int tries = 0; tries < 8; ++tries) {
        int size = 0;
        if (device->DeviceIoControl(kSnapshotTextCode, nullptr, 0, text.data(), static_cast<int>(text.size()), size) ==
                0 &&
            size >= 0 && static_cast<std::size_t>(size) <= text.size()) {
            text.resize(static_cast<std::size_t>(size));
            return text;
        }
        if (size <= static_cast<int>(text.size()))
            break;
        text.assign(static_cast<std::size_t>(size), '\0');
    }
    throw std::runtime_error(id.name() + ": the meter refused its snapshot (code 801)");
}

std::string MeterSlot::verdict() const
{
    try {
        device->Get_Value(0, "");
    } catch (const std::out_of_range& answer) {
        // "Variable not supported" is what a fresh reading answers.
        return answer.what() == std::string(kUnsupportedVerdict) ? "ready" : answer.what();
    }
    return "ready";
}

MeterStats MeterSlot::stats() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return counters;
}

}  // namespace tools
