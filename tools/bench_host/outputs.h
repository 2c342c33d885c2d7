// The outputs beyond standard output (the history, the page, the broker)
// and the history command live in a library of their own, loaded only by a
// run or a command that asks for one of them: a run without them never
// loads SQLite, OpenSSL or libmosquitto, whose binding at load was most of
// a one-shot poll's start.
#pragma once

#include "tools/bench_host/forget_command.h"
#include "tools/bench_host/history_command.h"
#include "tools/bench_host/meter_slot.h"
#include "tools/bench_host/run.h"
#include "tools/reading/profile.h"
#include "tools/reading/reading.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tools::bench {

using Identities = std::vector<std::shared_ptr<const reading::MeterIdentity>>;

// What a run tells its outputs, and how they speak to it.
struct OutputsSettings {
    RunOptions options;
    std::string softwareVersion;
    std::size_t meterCount = 0;
    std::size_t lineCount = 0;
    std::function<void(const std::string&)> message;  // always shown
    std::function<void(const std::string&)> info;     // unless quiet
    std::function<void(const std::string&)> fail;     // the run must stop: why
    std::function<void(const std::string&)> refuse;   // the same, for a file given it at fault
    std::function<bool()> stopping;
};

// What a run of `site` under `options` tells its outputs; how they speak to
// it is the caller's to fill in.
OutputsSettings outputsSettingsOf(const RunOptions& options, const Site& site);

// The outputs a run asked for, in their order: the history, then standard
// output, the page and the broker.
class RunOutputs {
public:
    virtual ~RunOutputs() = default;
    // A meter's latest reading and open outage from the runs before.
    virtual MeterSlot::Remembered remembered(std::int64_t dataId) = 0;
    // Wires the outputs to the meters polled; `printed` is standard output,
    // if the run prints. The sink returned takes every reading.
    virtual reading::ReadingSink& open(const reading::MeterDirectory& directory, const Identities& meters,
                                       const std::string& deviceType, reading::ReadingSink* printed) = 0;
    virtual void start() = 0;
    // A reload: the meters it added, and all polled now.
    virtual void followed(const Identities& added, const Identities& all) = 0;
    // SIGHUP: the page's users and token read again, if it has them.
    virtual void reloadAccess() = 0;
    // A reload: the days the site file now keeps readings as read (none:
    // for ever), where the command line did not say.
    virtual void keepFor(std::optional<int> days) = 0;
    // What waits is stored and published; the page stops.
    virtual void close() = 0;
};

// Whether a run asks for any of them.
bool asksForOutputs(const RunOptions& options);

// Throws UsageError for a setting at fault (the history file, the page's
// or the broker's address, a file of theirs), std::runtime_error for a
// history another program holds, or an install without the library.
std::unique_ptr<RunOutputs> loadRunOutputs(const OutputsSettings& settings);

// What the outputs a run asks for would be, each setting read and checked
// as the run reads it, nothing opened; throws UsageError for a setting at
// fault.
std::vector<std::string> checkOutputs(const OutputsSettings& settings);

// bench-host history, with the site's profiles by dataId.
int printHistory(const HistoryOptions& options, const std::map<std::int64_t, reading::ProfilePtr>& profiles);

// The names the library's entry points are exported by, and their types.
inline constexpr const char* kRunOutputsEntry = "bench_host_run_outputs";
inline constexpr const char* kPrintHistoryEntry = "bench_host_print_history";
inline constexpr const char* kForgetRetainedEntry = "bench_host_forget_retained";
inline constexpr const char* kCheckOutputsEntry = "bench_host_check_outputs";
using RunOutputsEntry = void (*)(const OutputsSettings&, std::unique_ptr<RunOutputs>&);
using PrintHistoryEntry = int (*)(const HistoryOptions&, const std::map<std::int64_t, reading::ProfilePtr>&);
using ForgetRetainedEntry = int (*)(const ForgetOptions&);
using CheckOutputsEntry = void (*)(const OutputsSettings&, std::vector<std::string>&);

}  // namespace tools::bench
