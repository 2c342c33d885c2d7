// Codes 801 and 803: the latest reading by name, as JSON text or as the live
// object.
#include "meter/control_codes.h"
#include "meter/mirovant_power_meter.h"
#include "meter/signal_map.h"

#include <cstring>
#include <mutex>
#include <string>

void MirovantPowerMeter::refreshSnapshotLocked()
{
    // Rebuilt at most once per reading, however many requests come.
    const Reading& reading = latestReading();
    if (reading.time == snapshotTime)
        return;
    snapshotTime = reading.time;
    fillSignals(snapshot, reading.record);
}

int MirovantPowerMeter::answerSnapshotText(void* out, int outLen, int& outSize)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(snapshotMutex);
        refreshSnapshotLocked();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // The compact writer is what the host's jsoncpp offers and what its
        // readers expect.
        text = Json::FastWriter().write(snapshot);
#pragma GCC diagnostic pop
    }
    outSize = static_cast<int>(text.size());
    if (!answerFits(out, outLen, text.size()))
        return -1;
    std::memcpy(out, text.data(), text.size());
    return 0;
}

int MirovantPowerMeter::answerSnapshotObject(void* out, int outLen, int& outSize)
{
    {
        std::lock_guard<std::mutex> lock(snapshotMutex);
        refreshSnapshotLocked();
    }
    // The host reads the object in place; its address never changes.
    const Json::Value* const address = &snapshot;
    outSize = static_cast<int>(sizeof address);
    if (!answerFits(out, outLen, sizeof address))
        return -1;
    // Byte by byte: the caller's buffer need not be aligned for a pointer.
    std::memcpy(out, &address, sizeof address);
    return 0;
}
