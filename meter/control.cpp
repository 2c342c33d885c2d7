// Port-control codes 310 and 320, and every code the meter does not answer
// itself.
#include "meter/control_codes.h"
#include "meter/mirovant_power_meter.h"

#include <cstring>
#include <string>

namespace {
// The argument of a port-control request must be a JSON object whose
// "signal_id", if any, is a plain value. Anything else is refused rather
// than handed to the host.
bool isPortArgument(const void* in, int inLen)
{
    if (inLen < 0 || (in == nullptr && inLen > 0))
        return false;
    const std::string text(static_cast<const char*>(in), static_cast<std::size_t>(inLen));
    Json::Value root;
    try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
        if (!reader.parse(text, root, true))
            return false;
#pragma GCC diagnostic pop
    } catch (const Json::Exception&) {
        // Nesting deeper than the reader allows.
        return false;
    }
    if (!root.isObject())
        return false;
    const Json::Value& signalId = root["signal_id"];
    return !signalId.isArray() && !signalId.isObject();
}
}  // namespace

int MirovantPowerMeter::controlPort(int code, const void* in, int inLen, void* out, int outLen,
                                    int& outSize)
{
    // The next reply belongs to the port request, not to a meter read.
    currentCmd = code;
    controlValue = -1;
    KvelSPDevice::OpenPort();
    if (!isPortArgument(in, inLen))
        return -1;
    return KvelVDevice::DeviceIoControl(code, in, inLen, out, outLen, outSize);
}

int MirovantPowerMeter::answerOtherCode(int code, const void* in, int inLen, void* out,
                                        int outLen, int& outSize)
{
    if (answerFits(out, outLen, sizeof controlValue)) {
        std::memcpy(out, &controlValue, sizeof controlValue);
        outSize = static_cast<int>(sizeof controlValue);
    } else {
        outSize = 0;
    }
    return KvelVDevice::DeviceIoControl(code, in, inLen, out, outLen, outSize);
}
