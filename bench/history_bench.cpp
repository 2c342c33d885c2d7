// What keeping a reading costs the bench host: one committed insert per
// completed reading, against a poll every second or so, and the room one
// reading takes in the file.
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tools/history/history_store.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One reading stored and committed (synced to disk) per iteration.
void CommittedInsert(benchmark::State& state)
{
    const TempPath fresh(".db");
    const std::string& path = fresh.path();
    auto store = tools::history::HistoryStore::openForAppend(path);
    const MirovantPowerMeter_Data_t record = sampleRecord();
    for (auto _ : state)
        store.append({"mirovantpowermeter", "/dev/ttyUSB0", 1}, reinterpret_cast<const unsigned char*>(&record),
                     sizeof record);
    state.SetItemsProcessed(state.iterations());
    struct stat info {};
    stat(path.c_str(), &info);
    state.counters["file_bytes_per_reading"] =
        static_cast<double>(info.st_size) / static_cast<double>(store.count());
}
BENCHMARK(CommittedInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// A group of readings committed together, as the history's writer commits
// what arrived while the disk took its time; per reading.
void CommittedGroup(benchmark::State& state)
{
    const TempPath fresh(".db");
    auto store = tools::history::HistoryStore::openForAppend(fresh.path());
    const MirovantPowerMeter_Data_t record = sampleRecord();
    const std::vector<tools::history::NewRow> group(
        static_cast<std::size_t>(state.range(0)),
        tools::history::NewRow{{"mirovantpowermeter", "/dev/ttyUSB0", 1},
                               reinterpret_cast<const unsigned char*>(&record),
                               sizeof record,
                               std::chrono::system_clock::now()});
    for (auto _ : state)
        store.append(group);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(CommittedGroup)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
