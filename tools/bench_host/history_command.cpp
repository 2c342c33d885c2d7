/*
 * Gathers the meter profiles of an optional site file and passes them on with the options to the
 * printHistory that takes both.
 */
#include "tools/bench_host/history_command.h"

#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/outputs.h"
#include "tools/bench_host/site.h"

#include <map>

namespace tools::bench {

namespace {

// The profiles of the site file's meters, by dataId.
std::map<std::int64_t, reading::ProfilePtr> profilesOf(const std::string& config)
{
    std::map<std::int64_t, reading::ProfilePtr> profiles;
    if (config.empty())
        return profiles;
    SiteRequest request;
    request.configFile = config;
    try {
        // If a dataId occurs twice, the profile of its last meter stays.
        for (const LineEntry& line : buildSite(loadConfiguration(config), request).lines)
            for (const MeterEntry& meter : line.meters)
                profiles[meter.dataId] = meter.profile;
    } catch (const SiteError& error) {
        // The message names the option at fault; the exit code is 2 either way.
        throw UsageError("--config: " + std::string(error.what()));
    }
    return profiles;
}

}  // namespace

int printHistory(const HistoryOptions& options) { return printHistory(options, profilesOf(options.config)); }

}  // namespace tools::bench
