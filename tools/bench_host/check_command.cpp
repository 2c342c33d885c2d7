#include "tools/bench_host/check_command.h"

#include "host/plugin_library.h"
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/installed.h"
#include "tools/bench_host/outputs.h"
#include "tools/line/command_line.h"

#include <iostream>

namespace tools::bench {

int checkRun(const RunOptions& options, const Site& site)
{
    if (site.lines.empty() && (options.count != 0 || options.polls != 0))
        throw UsageError((site.file.empty() ? std::string("the site") : site.file) +
                         " names no line: with --count or --polls nothing would be polled, nor end the run");
    // The device library, as the run loads it, and each meter's settings as
    // its device takes them.
    const host::PluginLibrary library(options.plugin.empty() ? defaultPlugin() : options.plugin);
    const auto provider = library.deviceProvider();
    for (const LineEntry& line : site.lines)
        for (const MeterEntry& meter : line.meters) {
            const std::unique_ptr<KvelSPDevice> device(provider->create());
            try {
                device->InitSetting(meter.config);
            } catch (const Json::Exception& error) {
                throw SiteError((line.settings.port.empty() ? std::string("a simulated line") : line.settings.port) +
                                " unit " + std::to_string(meter.unit) + ": the device refuses its settings: " +
                                error.what());
            }
        }
    std::vector<std::string> outputs;
    if (asksForOutputs(options)) {
        OutputsSettings settings = outputsSettingsOf(options, site);
        settings.message = [](const std::string& said) { std::cerr << said << "\n"; };
        settings.info = settings.message;
        settings.fail = [](const std::string&) {};
        settings.refuse = settings.fail;
        settings.stopping = [] { return false; };
        outputs = checkOutputs(settings);
    }
    if (site.lines.empty())
        std::cout << "no line yet: nothing would be polled\n";
    for (const LineEntry& line : site.lines) {
        std::cout << (line.settings.port.empty() ? std::string("a simulated line") : serial::describe(line.settings))
                  << ":";
        for (std::size_t k = 0; k < line.meters.size(); ++k) {
            const MeterEntry& meter = line.meters[k];
            std::cout << (k == 0 ? " " : ", ") << "unit " << meter.unit << " (dataId " << meter.dataId
                      << (meter.name.empty() ? "" : ", " + meter.name) << (meter.profile ? ", with a profile" : "")
                      << ")";
        }
        std::cout << "\n";
    }
    for (const std::string& output : outputs)
        std::cout << output << "\n";
    std::cerr << "bench-host: " << (site.file.empty() ? std::string("the settings") : site.file) << ": "
              << site.lines.size() << (site.lines.size() == 1 ? " line, " : " lines, ") << site.meterCount()
              << (site.meterCount() == 1 ? " meter" : " meters") << ", as a run would read them\n";
    return 0;
}

}  // namespace tools::bench
