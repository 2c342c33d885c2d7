// Values of the host's command state and of the control requests the meter
// answers.
#pragma once

#include <cstddef>

// currentCmd while a read of the meter's register block is outstanding.
constexpr int kRegisterReadCmd = 11;

// DeviceIoControl codes.
constexpr int kSnapshotTextCode = 801;    // latest reading as JSON text
constexpr int kSnapshotObjectCode = 803;  // address of the live JSON object
constexpr int kPortControlCodeA = 310;    // open the port, argument is JSON
constexpr int kPortControlCodeB = 320;    // the same, under its own code

constexpr bool isPortControlCode(int code)
{
    return code == kPortControlCodeA || code == kPortControlCodeB;
}

// Whether the caller's buffer holds an answer of `needed` bytes. A negative
// capacity or a missing buffer holds nothing: its real size is unknown.
inline bool answerFits(const void* out, int outLen, std::size_t needed)
{
    return out != nullptr && outLen >= 0 && static_cast<std::size_t>(outLen) >= needed;
}
