// Inside the host stand-in: where its classes keep per-device answers and
// the call record.
#pragma once

#include "host/harness.h"

#include <shared_mutex>

namespace host::detail {

// Whether a call of `device` is wanted at all: recording is on, or the
// device has an onCall hook. Without either, a call costs no formatting.
bool observed(const KvelVDevice* device);

// Records a call and runs the device's onCall hook, outside any lock, so a
// hook may call back into the device.
void record(const KvelVDevice* device, std::string op, std::vector<std::string> args = {},
            std::vector<unsigned char> bytes = {});

// One of the device's answers, copied, so that it runs without the
// registry locked; empty when the script has none.
template <typename Answer>
Answer answerOf(const KvelVDevice& device, Answer DeviceScript::*member);

void forget(const KvelVDevice& device);

}  // namespace host::detail

namespace host::detail {

// The registry's lock and lookup, shared by answerOf's instances.
const DeviceScript* lockedScript(const KvelVDevice& device, std::shared_lock<std::shared_mutex>& lock);

template <typename Answer>
Answer answerOf(const KvelVDevice& device, Answer DeviceScript::*member)
{
    std::shared_lock<std::shared_mutex> lock;
    const DeviceScript* script = lockedScript(device, lock);
    return script == nullptr ? Answer{} : script->*member;
}

}  // namespace host::detail
