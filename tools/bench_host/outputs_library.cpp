#include "tools/bench_host/outputs.h"

#include "tools/bench_host/installed.h"
#include "tools/line/command_line.h"

#include <dlfcn.h>

#include <stdexcept>

namespace tools::bench {

namespace {

// Loaded once and kept to the process's end: what it made (threads, static
// objects) may outlive the objects a run holds.
void* outputsHandle()
{
    static void* const handle = [] {
        const std::string path = outputsLibrary();
        void* opened = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr)
            throw std::runtime_error("cannot load the library of the history, the page and MQTT (" +
                                     std::string(dlerror()) + "): install bench-host again");
        return opened;
    }();
    return handle;
}

template <typename Entry>
Entry entryOf(const char* name)
{
    void* found = dlsym(outputsHandle(), name);
    if (found == nullptr)
        throw std::runtime_error(outputsLibrary() + " exports no " + name + ": install bench-host again");
    return reinterpret_cast<Entry>(found);
}

}  // namespace

bool asksForOutputs(const RunOptions& options)
{
    // The MQTT options alone too: what they lack is said from there.
    return !options.historyFile.empty() || !options.http.empty() || !options.mqtt.empty() ||
           !options.mqttCredentials.empty() || !options.mqttCa.empty() || options.mqttDiscovery;
}

OutputsSettings outputsSettingsOf(const RunOptions& options, const Site& site)
{
    OutputsSettings settings;
    settings.options = options;
    if (!settings.options.keepDays)
        settings.options.keepDays = site.keepDays;
    settings.softwareVersion = line::kVersion;
    settings.meterCount = site.meterCount();
    settings.lineCount = site.lines.size();
    return settings;
}

std::unique_ptr<RunOutputs> loadRunOutputs(const OutputsSettings& settings)
{
    std::unique_ptr<RunOutputs> made;
    entryOf<RunOutputsEntry>(kRunOutputsEntry)(settings, made);
    return made;
}

int printHistory(const HistoryOptions& options, const std::map<std::int64_t, reading::ProfilePtr>& profiles)
{
    return entryOf<PrintHistoryEntry>(kPrintHistoryEntry)(options, profiles);
}

std::vector<std::string> checkOutputs(const OutputsSettings& settings)
{
    std::vector<std::string> described;
    entryOf<CheckOutputsEntry>(kCheckOutputsEntry)(settings, described);
    return described;
}

int forgetRetained(const ForgetOptions& options)
{
    return entryOf<ForgetRetainedEntry>(kForgetRetainedEntry)(options);
}

}  // namespace tools::bench
