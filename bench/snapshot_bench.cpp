// What a snapshot request costs the host: the rebuild paid once per reading,
// the text answer (801) paid on every request, and the address answer (803).
#include "host/harness.h"
#include "host/plugin_library.h"
#include "meter/control_codes.h"
#include "meter/signal_map.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

MirovantPowerMeter_Data_t sampleRecord()
{
    MirovantPowerMeter_Data_t record{};
    for (int k = 0; k < kRegisterCount; ++k) {
        const auto value = static_cast<std::uint16_t>(1000 + 37 * k);
        std::memcpy(reinterpret_cast<unsigned char*>(&record) + 4 + 2 * k, &value, 2);
    }
    record.time = TTime{2021, 3, 5, 7, 4, 9};
    return record;
}

void Rebuild(benchmark::State& state)
{
    const MirovantPowerMeter_Data_t record = sampleRecord();
    Json::Value snapshot;
    for (auto _ : state) {
        fillSignals(snapshot, record);
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(Rebuild);

// A meter from the built library holding one reading.
std::unique_ptr<KvelSPDevice> loadedMeter()
{
    static const host::PluginLibrary library(MPM_PLUGIN_PATH);
    std::unique_ptr<KvelSPDevice> meter(library.deviceProvider()->create());
    host::setRecording(false);
    const MirovantPowerMeter_Data_t record = sampleRecord();
    std::streambuf* out = std::cout.rdbuf(nullptr);  // the round's own line
    meter->LoadFromCache(reinterpret_cast<const unsigned char*>(&record), sizeof record);
    std::cout.rdbuf(out);
    return meter;
}

void TextAnswer(benchmark::State& state)
{
    auto meter = loadedMeter();
    std::string buffer(4096, '\0');
    int size = 0;
    for (auto _ : state) {
        meter->DeviceIoControl(kSnapshotTextCode, nullptr, 0, buffer.data(),
                               static_cast<int>(buffer.size()), size);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = size;
}
BENCHMARK(TextAnswer);

void AddressAnswer(benchmark::State& state)
{
    auto meter = loadedMeter();
    unsigned char out[sizeof(void*)];
    int size = 0;
    for (auto _ : state) {
        meter->DeviceIoControl(kSnapshotObjectCode, nullptr, 0, out, sizeof out, size);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(AddressAnswer);

}  // namespace

BENCHMARK_MAIN();
