/*
 * Sets the meter's device type and port defaults, and routes each control request by its code: 801
 * and 803 to the snapshot answers, 310 and 320 to port control, all others to answerOtherCode.
 */
#include "meter/mirovant_power_meter.h"

#include "meter/control_codes.h"

MirovantPowerMeter::MirovantPowerMeter()
{
    deviceType = "mirovantpowermeter";
    baudRate = 9600;
    portFlag = 1;
}

MirovantPowerMeter::~MirovantPowerMeter() = default;

int MirovantPowerMeter::DeviceIoControl(int code, const void* in, int inLen, void* out,
                                        int outLen, int& outSize)
{
    if (code == kSnapshotTextCode)
        return answerSnapshotText(out, outLen, outSize);
    if (code == kSnapshotObjectCode)
        return answerSnapshotObject(out, outLen, outSize);
    if (isPortControlCode(code))
        return controlPort(code, in, inLen, out, outLen, outSize);
    return answerOtherCode(code, in, inLen, out, outLen, outSize);
}
