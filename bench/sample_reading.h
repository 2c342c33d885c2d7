// The reading every measurement uses: register k holds 1000 + 1103 k, so
// that most scaled values are not exact in binary.
#pragma once

#include "meter/record.h"

#include <cstdint>
#include <cstring>
#include <vector>

inline std::uint16_t sampleRegister(int k) { return static_cast<std::uint16_t>(1000 + 1103 * k); }

// The reply's registers as the host's Modbus layer hands them over
// (big-endian words).
inline std::vector<unsigned char> sampleReply()
{
    std::vector<unsigned char> wire;
    for (int k = 0; k < kRegisterCount; ++k) {
        wire.push_back(static_cast<unsigned char>(sampleRegister(k) >> 8));
        wire.push_back(static_cast<unsigned char>(sampleRegister(k) & 0xFF));
    }
    return wire;
}

// The same reading as the device's record holds it.
inline MirovantPowerMeter_Data_t sampleRecord()
{
    MirovantPowerMeter_Data_t record{};
    for (int k = 0; k < kRegisterCount; ++k) {
        const std::uint16_t value = sampleRegister(k);
        std::memcpy(reinterpret_cast<unsigned char*>(&record) + offsetof(MirovantPowerMeter_Data_t, registers) + 2 * k,
                    &value, sizeof value);
    }
    record.time = TTime{2026, 12, 18, 7, 4, 9};
    return record;
}
