// One reading and one 801 answer through the built library, alone in a
// function of their own, for an instruction count that does not depend on
// the machine's load:
//
//   valgrind --tool=callgrind --toggle-collect='measuredCycle*' cycle_count
//
// and its floor, the same JSON work done alone (a fresh object of the 30
// members filled, then written by jsoncpp's compact writer):
//
//   valgrind --tool=callgrind --toggle-collect='measuredFloor*' cycle_count
#include "tests/support/sample_reading.h"
#include "host/plugin_library.h"
#include "meter/control_codes.h"
#include "meter/record.h"
#include "meter/signal_map.h"
#include "tests/support/built_library.h"
#include "tests/support/fake_clock.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

// A new reading (the reply through SPModbus::process), then 801.
[[gnu::noinline]] int cycle(KvelSPDevice& meter, std::vector<unsigned char>& reply, std::string& buffer)
{
    fake_clock::advance(1);
    meter.process(reply.data(), static_cast<unsigned>(reply.size()));
    int size = 0;
    return meter.DeviceIoControl(kSnapshotTextCode, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), size);
}

// A fresh object of the snapshot's 30 members, written out.
[[gnu::noinline]] std::size_t floorWork()
{
    Json::Value object;
    for (const MeterSignal& signal : kMeterSignals)
        object[signal.key] = Json::Value(1.2339999675750732);
    object[kReadingTimeKey] = Json::Value("2026-12-18 7:4:9");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Json::FastWriter().write(object).size();
#pragma GCC diagnostic pop
}

[[gnu::noinline]] std::size_t measuredFloor() { return floorWork(); }

// The one cycle counted.
[[gnu::noinline]] int measuredCycle(KvelSPDevice& meter, std::vector<unsigned char>& reply, std::string& buffer)
{
    return cycle(meter, reply, buffer);
}

int main()
{
    fake_clock::useUtc();
    fake_clock::freeze(1797580800);
    std::unique_ptr<KvelSPDevice> meter(builtLibrary().deviceProvider()->create());
    meter->currentCmd = kRegisterReadCmd;
    std::vector<unsigned char> reply = sampleReply();
    std::string buffer(4096, '\0');
    std::streambuf* console = std::cout.rdbuf(nullptr);
    int result = 0;
    // Warm: the first rounds pay for first-time allocations and lookups.
    for (int round = 0; round < 10; ++round)
        result |= cycle(*meter, reply, buffer);
    result |= measuredCycle(*meter, reply, buffer);
    for (int round = 0; round < 10; ++round)
        floorWork();
    result |= measuredFloor() == 0;
    std::cout.rdbuf(console);
    return result;
}
