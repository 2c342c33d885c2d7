// The meter's side of the host's polling cycle.
#include "meter/control_codes.h"
#include "meter/mirovant_power_meter.h"
#include "meter/record_image.h"
#include "meter/verdicts.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {
// A reading older than this is reported as timed out.
constexpr std::int64_t kFreshSeconds = 60;
}

// The meter's own, though the base sets the id too: the host's virtual
// table for this device has the meter's InitSetting in its slot
// (tests/contract/meter_vtable.txt), and that table is binary contract.
bool MirovantPowerMeter::InitSetting(const Json::Value& config)
{
    // Set before anything in the settings can fail.
    record.id = dataId;
    return Base::InitSetting(config);
}

int MirovantPowerMeter::RefreshStatus()
{
    KvelSPDevice::RefreshStatus();
    currentCmd = kRegisterReadCmd;
    modbus_read_registers(kFirstRegister, kRegisterCount);
    return 1;
}

int MirovantPowerMeter::process_payload(tab_type /*table*/, unsigned int /*count*/)
{
    // Replies to anything but our register read (a port-control request
    // came in between, or the host's own command) are not readings.
    if (currentCmd != kRegisterReadCmd)
        return 1;
    static_assert(sizeof rxRegisters >= sizeof(RegisterBlock), "a reply holds the whole block");
    RegisterBlock block;
    std::memcpy(block.data(), rxRegisters, sizeof block);
    setRegisters(record, block);
    RoundDone();
    return 0;
}

// Empty like the base's, and still the meter's own: its slot in the
// host's virtual table names this class (tests/contract/meter_vtable.txt).
void MirovantPowerMeter::RunCheckThreshold()
{
    // The meter has no thresholds of its own, whatever the configured mode;
    // the host's rules run in RoundDone.
}

double MirovantPowerMeter::Get_Value(unsigned int /*id*/, const std::string& /*name*/) const
{
    // Readings reach the host as records and snapshots only; this tells the
    // caller why there is no value.
    boost::posix_time::ptime taken;
    {
        std::lock_guard<std::mutex> lock(snapshotMutex);
        taken = latestReading().time;
    }
    if (taken.is_not_a_date_time())
        throw std::out_of_range(kNotReadyVerdict);
    const std::int64_t age =
        (boost::posix_time::second_clock::local_time() - taken).total_seconds();
    if (age > kFreshSeconds)
        throw std::out_of_range(kTimedOutVerdict);
    throw std::out_of_range(kUnsupportedVerdict);
}
