// The three-phase electricity meter on one of the controller's serial ports.
#pragma once

#include "framework/kvel_device.h"
#include "framework/uni_data_device.h"
#include "meter/record.h"

#include <string>

// Polls a meter for its register block and answers the host's control requests. RefreshStatus
// marks currentCmd and asks for the registers; process_payload stores a reply in the record only
// while that mark stands, then calls RoundDone. A port request overwrites the mark, so a reply
// after it is not taken for a reading. Get_Value never returns a value: it throws the reason.
class [[gnu::visibility("default")]] MirovantPowerMeter
    : public UniDataDevice<MirovantPowerMeter_Data_t, SPModbus, kMeterRecordCode> {
public:
    using Base = UniDataDevice<MirovantPowerMeter_Data_t, SPModbus, kMeterRecordCode>;

    MirovantPowerMeter();
    ~MirovantPowerMeter() override;

    double Get_Value(unsigned int id, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outSize) override;
    bool InitSetting(const Json::Value& config) override;
    int RefreshStatus() override;
    int process_payload(tab_type table, unsigned int count) override;
    void RunCheckThreshold() override;

protected:
    // Reset to -1 by each port request, and copied out by answerOtherCode when the caller's buffer
    // has room for an int.
    int controlValue = -1;

private:
    // Snapshot requests (snapshot.cpp).
    void refreshSnapshotLocked();
    int answerSnapshotText(void* out, int outLen, int& outSize);
    int answerSnapshotObject(void* out, int outLen, int& outSize);

    // Port control and the remaining codes (control.cpp).
    int controlPort(int code, const void* in, int inLen, void* out, int outLen, int& outSize);
    int answerOtherCode(int code, const void* in, int inLen, void* out, int outLen, int& outSize);
};
