// What a meter costs the host, through the built library with the host
// stand-in's recording off: a complete reading, the 801 and 803 answers,
// and beside them the floor of the same work done with nothing around it
// (filling a JSON object of the 30 members, writing one, copying a record).
// Each is reported with its heap allocations per operation, and at the end
// as a ratio to its floor. 803 and a complete reading must not allocate:
// the run fails if they do.
#include "bench/alloc_counter.h"
#include "tests/support/sample_reading.h"
#include "host/plugin_library.h"
#include "meter/control_codes.h"
#include "meter/signal_map.h"
#include "tests/support/built_library.h"
#include "tests/support/fake_clock.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::time_t kStart = 1797580800;  // 2026-12-18 00:00:00 UTC

// The device prints a line per reading; the host's console is not measured.
struct QuietRounds {
    QuietRounds() : saved(std::cout.rdbuf(nullptr)) {}
    ~QuietRounds() { std::cout.rdbuf(saved); }
    std::streambuf* saved;
};

// A meter from the built library, polled once so that a reply is expected.
std::unique_ptr<KvelSPDevice> newMeter()
{
    std::unique_ptr<KvelSPDevice> meter(builtLibrary().deviceProvider()->create());
    meter->currentCmd = kRegisterReadCmd;
    return meter;
}

// One reading: the reply through SPModbus::process, as the host delivers it,
// a second after the last so that it is a new reading.
void completeReading(KvelSPDevice& meter)
{
    fake_clock::advance(1);
    static std::vector<unsigned char> bytes = sampleReply();
    meter.process(bytes.data(), static_cast<unsigned>(bytes.size()));
}

int answer801(KvelSPDevice& meter, std::string& buffer)
{
    int size = 0;
    return meter.DeviceIoControl(kSnapshotTextCode, nullptr, 0, buffer.data(),
                                 static_cast<int>(buffer.size()), size);
}

void reportAllocations(benchmark::State& state, std::size_t made)
{
    state.counters["allocs_per_op"] =
        static_cast<double>(made) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void CompleteReading(benchmark::State& state)
{
    const QuietRounds quiet;
    fake_clock::freeze(kStart);
    auto meter = newMeter();
    completeReading(*meter);
    const alloc_counter::Scope count;
    for (auto _ : state)
        completeReading(*meter);
    reportAllocations(state, count.made());
}
BENCHMARK(CompleteReading);

void TextAfterNewReading(benchmark::State& state)
{
    const QuietRounds quiet;
    fake_clock::freeze(kStart);
    auto meter = newMeter();
    std::string buffer(4096, '\0');
    std::size_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        completeReading(*meter);
        state.ResumeTiming();
        const alloc_counter::Scope count;
        benchmark::DoNotOptimize(answer801(*meter, buffer));
        made += count.made();
    }
    reportAllocations(state, made);
}
BENCHMARK(TextAfterNewReading);

void TextNoNewReading(benchmark::State& state)
{
    const QuietRounds quiet;
    fake_clock::freeze(kStart);
    auto meter = newMeter();
    completeReading(*meter);
    std::string buffer(4096, '\0');
    answer801(*meter, buffer);
    const alloc_counter::Scope count;
    for (auto _ : state)
        benchmark::DoNotOptimize(answer801(*meter, buffer));
    reportAllocations(state, count.made());
    int size = 0;
    meter->DeviceIoControl(kSnapshotTextCode, nullptr, 0, nullptr, 0, size);
    state.counters["bytes"] = size;
}
BENCHMARK(TextNoNewReading);

void AddressAnswer(benchmark::State& state)
{
    const QuietRounds quiet;
    fake_clock::freeze(kStart);
    auto meter = newMeter();
    completeReading(*meter);
    unsigned char out[sizeof(void*)];
    int size = 0;
    meter->DeviceIoControl(kSnapshotObjectCode, nullptr, 0, out, sizeof out, size);
    const alloc_counter::Scope count;
    for (auto _ : state) {
        meter->DeviceIoControl(kSnapshotObjectCode, nullptr, 0, out, sizeof out, size);
        benchmark::DoNotOptimize(out);
    }
    reportAllocations(state, count.made());
}
BENCHMARK(AddressAnswer);

// ---- the floor --------------------------------------------------------------

void FloorFillFreshObject(benchmark::State& state)
{
    const MirovantPowerMeter_Data_t record = sampleRecord();
    const alloc_counter::Scope count;
    for (auto _ : state) {
        Json::Value object;
        for (const MeterSignal& signal : kMeterSignals)
            object[signal.key] = Json::Value(1.5);
        object[kReadingTimeKey] = Json::Value("2026-12-18 7:4:9");
        benchmark::DoNotOptimize(object);
    }
    reportAllocations(state, count.made());
    benchmark::DoNotOptimize(record);
}
BENCHMARK(FloorFillFreshObject);

void FloorWriteBuiltObject(benchmark::State& state)
{
    Json::Value object;
    fillSignals(object, sampleRecord());
    const alloc_counter::Scope count;
    for (auto _ : state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        std::string text = Json::FastWriter().write(object);
#pragma GCC diagnostic pop
        benchmark::DoNotOptimize(text);
    }
    reportAllocations(state, count.made());
}
BENCHMARK(FloorWriteBuiltObject);

void FloorCopyRecord(benchmark::State& state)
{
    const MirovantPowerMeter_Data_t record = sampleRecord();
    MirovantPowerMeter_Data_t copy{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(&record);
        std::memcpy(&copy, &record, sizeof copy);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FloorCopyRecord);

// Rebuilding the snapshot alone, with the library's table compiled in.
void Rebuild(benchmark::State& state)
{
    const MirovantPowerMeter_Data_t record = sampleRecord();
    Json::Value snapshot;
    fillSignals(snapshot, record);
    const alloc_counter::Scope count;
    for (auto _ : state) {
        fillSignals(snapshot, record);
        benchmark::DoNotOptimize(snapshot);
    }
    reportAllocations(state, count.made());
}
BENCHMARK(Rebuild);

// Heap one device holds once it has a reading and a built snapshot, for
// 1 to 1000 devices at once.
void DeviceMemory(benchmark::State& state)
{
    const QuietRounds quiet;
    const MirovantPowerMeter_Data_t record = sampleRecord();
    std::string buffer(4096, '\0');
    std::size_t perDevice = 0;
    for (auto _ : state) {
        const std::size_t before = alloc_counter::liveBytes();
        std::vector<std::unique_ptr<KvelSPDevice>> meters;
        meters.reserve(static_cast<std::size_t>(state.range(0)));
        const std::size_t withVector = alloc_counter::liveBytes();
        for (int n = 0; n < state.range(0); ++n) {
            meters.push_back(newMeter());
            meters.back()->LoadFromCache(reinterpret_cast<const unsigned char*>(&record), sizeof record);
            answer801(*meters.back(), buffer);
        }
        perDevice = (alloc_counter::liveBytes() - withVector) / static_cast<std::size_t>(state.range(0));
        benchmark::DoNotOptimize(before);
    }
    state.counters["bytes_per_device"] = static_cast<double>(perDevice);
    state.counters["bytes_all_devices"] = static_cast<double>(perDevice * static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(DeviceMemory)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1);

// ---- the report ----------------------------------------------------------

// Prints each measurement's ratio to its floor, and checks the allocation
// rules, once every benchmark has run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Single runs, or the mean of repetitions.
            if (run.iterations == 0 || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean"))
                continue;
            const std::string name = run.run_name.str();
            nanoseconds[name] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            const auto allocs = run.counters.find("allocs_per_op");
            if (allocs != run.counters.end())
                allocations[name] = allocs->second.value;
        }
    }

    // False if a rule is broken.
    bool finish(std::ostream& out)
    {
        const auto time = [&](const char* name) { return nanoseconds.count(name) ? nanoseconds[name] : 0.0; };
        struct Ratio {
            const char* what;
            const char* measured;
            std::vector<const char*> floor;
        };
        const Ratio ratios[] = {
            {"complete reading", "CompleteReading", {"FloorCopyRecord"}},
            {"801 after a new reading", "TextAfterNewReading", {"FloorFillFreshObject", "FloorWriteBuiltObject"}},
            {"801, no new reading", "TextNoNewReading", {"FloorWriteBuiltObject"}},
            {"803", "AddressAnswer", {"FloorCopyRecord"}},
        };
        out << "\nratio to the floor (time of the request / time of the same work done alone)\n";
        for (const Ratio& ratio : ratios) {
            double floor = 0;
            std::string floorNames;
            for (const char* name : ratio.floor) {
                floor += time(name);
                floorNames += std::string(floorNames.empty() ? "" : " + ") + name;
            }
            if (time(ratio.measured) > 0 && floor > 0)
                out << "  " << ratio.what << ": " << time(ratio.measured) << " ns / " << floor << " ns ("
                    << floorNames << ") = " << time(ratio.measured) / floor << "\n";
        }
        bool kept = true;
        for (const char* name : {"AddressAnswer", "CompleteReading"}) {
            const auto found = allocations.find(name);
            if (found != allocations.end() && found->second != 0) {
                out << "RULE BROKEN: " << name << " allocates " << found->second << " times per operation; "
                    << "it must allocate nothing\n";
                kept = false;
            }
        }
        return kept;
    }

private:
    static double multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }

    std::map<std::string, double> nanoseconds;
    std::map<std::string, double> allocations;
};

}  // namespace

int main(int argc, char** argv)
{
    fake_clock::useUtc();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.finish(std::cout) ? 0 : 1;
}
