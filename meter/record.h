// One complete reading of the meter, exactly as the host receives, stores and
// hands back it: a packed 127-byte image in the controller's byte order.
#pragma once

#include "framework/ttime.h"

#include <cstddef>
#include <cstdint>

// The meter answers one read of this block; registers[k] is the register at
// Modbus address kFirstRegister + k.
constexpr int kFirstRegister = 25;
constexpr int kRegisterCount = 58;

// Default visibility: the device classes built on it keep their run-time type
// information visible to the host.
struct [[gnu::packed, gnu::visibility("default")]] MirovantPowerMeter_Data_t {
    std::int32_t id;                           // the device's data id
    std::uint16_t registers[kRegisterCount];  // raw counts, as the Modbus layer decoded them
    TTime time;                                // local time of the reading
};

static_assert(sizeof(MirovantPowerMeter_Data_t) == 127, "the record image is 127 bytes");
static_assert(offsetof(MirovantPowerMeter_Data_t, id) == 0, "id at byte 0");
static_assert(offsetof(MirovantPowerMeter_Data_t, registers) == 4, "registers at byte 4");
static_assert(offsetof(MirovantPowerMeter_Data_t, time) == 120, "time at byte 120");
static_assert(sizeof(MirovantPowerMeter_Data_t::registers) == 116, "58 registers, 116 bytes");

// Record type code under which the host files meter records.
constexpr int kMeterRecordCode = 5156;
