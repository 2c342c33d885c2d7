// The record as bytes: what the host stores, a history file keeps and a
// test or a tool builds. The one place that knows where the registers sit
// in the image.
#pragma once

#include "meter/record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

constexpr std::size_t kRecordImageSize = sizeof(MirovantPowerMeter_Data_t);

using RegisterBlock = std::array<std::uint16_t, kRegisterCount>;

// The record an image holds, if it is exactly one record.
inline std::optional<MirovantPowerMeter_Data_t> recordOf(const unsigned char* image, std::size_t size)
{
    if (image == nullptr || size != kRecordImageSize)
        return std::nullopt;
    MirovantPowerMeter_Data_t record;
    std::memcpy(&record, image, sizeof record);
    return record;
}

// The packed field read through a copy: its address may be unaligned.
inline RegisterBlock registersOf(const MirovantPowerMeter_Data_t& record)
{
    RegisterBlock block;
    std::memcpy(block.data(), reinterpret_cast<const unsigned char*>(&record) + offsetof(MirovantPowerMeter_Data_t, registers),
                sizeof block);
    return block;
}

inline void setRegisters(MirovantPowerMeter_Data_t& record, const RegisterBlock& block)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + offsetof(MirovantPowerMeter_Data_t, registers),
                block.data(), sizeof block);
}

// Register k of an image (the controller's byte order, as the device keeps it).
inline std::uint16_t imageRegister(const unsigned char* image, int k)
{
    std::uint16_t value;
    std::memcpy(&value, image + offsetof(MirovantPowerMeter_Data_t, registers) + 2 * k, sizeof value);
    return value;
}

inline std::array<unsigned char, kRecordImageSize> imageOf(const MirovantPowerMeter_Data_t& record)
{
    std::array<unsigned char, kRecordImageSize> image;
    std::memcpy(image.data(), &record, sizeof record);
    return image;
}
