// Inside the host stand-in: where its classes keep per-device answers and
// the call record.
#pragma once

#include "host/harness.h"

namespace host::detail {

// Records a call and runs the device's onCall hook, outside any lock, so a
// hook may call back into the device.
void record(const KvelVDevice* device, std::string op, std::vector<std::string> args = {},
            std::vector<unsigned char> bytes = {});

// A copy, so the answers run without the registry locked.
DeviceScript scriptOf(const KvelVDevice& device);

void forget(const KvelVDevice& device);

}  // namespace host::detail
