// What a test or a tool sees of the host stand-in: every call a device made
// of the host, in order, and the host's answers to choose.
#pragma once

#include "framework/kvel_device.h"
#include "host/transport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct Call {
    const KvelVDevice* device;        // null for free functions such as get_ttime
    std::string op;                   // e.g. "SendSP"
    std::vector<std::string> args;    // scalar arguments, as text
    std::vector<unsigned char> bytes; // data handed over (SendSP, SaveDeviceHistory, SendData)
};

// The host's side of one device. Unset answers are the host's defaults:
// checks answer false, DeviceIoControl answers 0, settings are accepted.
struct DeviceScript {
    std::function<bool(const Json::Value& config)> initSetting;
    std::function<bool(const std::string& name, float value)> checkAOReport;
    std::function<bool(const std::vector<rule_value>& rules)> batchCheck;
    std::function<int(int code, const void* in, int inLen, void* out, int outLen, int& outSize)>
        deviceIoControl;
    // Runs after each call of the device's is recorded, on the calling thread.
    std::function<void(const Call& call)> onCall;
    // Each record the device saves as history, on the calling thread, before
    // SaveDeviceHistory returns; costs no formatting of calls.
    std::function<void(const unsigned char* record, unsigned int size)> onSave;
    std::shared_ptr<Transport> transport;
};

void script(const KvelVDevice& device, DeviceScript answers);

std::vector<Call> calls();
// The names of the calls, in order; what most tests compare.
std::vector<std::string> callNames();
void clearCalls();
// Off until a test asks for it: recording costs time and memory, and only
// tests read it.
void setRecording(bool on);

}  // namespace host
