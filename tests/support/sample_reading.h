// Readings the tests and the benchmarks build: register k of the sample
// holds 1000 + 1103 k (plus an offset, for readings that must differ), so
// that every register is distinct and most scaled values are not exact in
// binary.
#pragma once

#include "meter/record_image.h"

#include <cstdint>
#include <string>
#include <vector>

inline std::uint16_t sampleRegister(int k, int offset = 0)
{
    return static_cast<std::uint16_t>(1000 + 1103 * k + offset);
}

inline std::vector<std::uint16_t> sampleRegisters(int offset = 0)
{
    std::vector<std::uint16_t> registers;
    for (int k = 0; k < kRegisterCount; ++k)
        registers.push_back(sampleRegister(k, offset));
    return registers;
}

// Register words as the line carries them: big-endian.
inline std::vector<unsigned char> wireOf(const std::vector<std::uint16_t>& registers)
{
    std::vector<unsigned char> wire;
    for (const std::uint16_t value : registers) {
        wire.push_back(static_cast<unsigned char>(value >> 8));
        wire.push_back(static_cast<unsigned char>(value & 0xFF));
    }
    return wire;
}

// The sample's registers as the host's Modbus layer hands them over.
inline std::vector<unsigned char> sampleReply() { return wireOf(sampleRegisters()); }

inline MirovantPowerMeter_Data_t recordWith(std::int32_t id, const std::vector<std::uint16_t>& registers,
                                            const TTime& time)
{
    MirovantPowerMeter_Data_t record{};
    record.id = id;
    RegisterBlock block{};
    for (std::size_t k = 0; k < block.size() && k < registers.size(); ++k)
        block[k] = registers[k];
    setRegisters(record, block);
    record.time = time;
    return record;
}

inline MirovantPowerMeter_Data_t sampleRecord() { return recordWith(0, sampleRegisters(), TTime{2026, 12, 18, 7, 4, 9}); }

// A record as the bytes the device hands over.
inline std::string imageText(const MirovantPowerMeter_Data_t& record)
{
    const auto image = imageOf(record);
    return std::string(image.begin(), image.end());
}
