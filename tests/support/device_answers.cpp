/*
 * Asks a device for its snapshot text through DeviceIoControl, by a size query and then calls with
 * a buffer resized to the latest size, and copies a snapshot address out of an answer's bytes.
 */
#include "tests/support/device_answers.h"

#include "meter/control_codes.h"

#include <cstring>

std::optional<std::string> snapshotTextOf(KvelSPDevice& device, int tries)
{
    int size = 0;
    device.DeviceIoControl(kSnapshotTextCode, nullptr, 0, nullptr, 0, size);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    for (int attempt = 0; attempt < tries; ++attempt) {
        // Size goes in by value as the capacity and comes back as the length needed, which the
        // resize uses.
        if (device.DeviceIoControl(kSnapshotTextCode, nullptr, 0, text.data(), size, size) == 0)
            return text;
        text.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    }
    return std::nullopt;
}

const Json::Value* snapshotAddressIn(const void* answer)
{
    const Json::Value* address = nullptr;
    std::memcpy(&address, answer, sizeof address);
    return address;
}
