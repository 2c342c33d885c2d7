// A polling run: the site's lines, their meters and the outputs, wired and
// run until the run ends (--count, --polls, a signal, or a failure).
#pragma once

#include "tools/bench_host/site.h"

#include <functional>
#include <string>
#include <vector>

namespace tools::bench {

struct RunOptions {
    std::string plugin;
    double interval = 1.0;
    unsigned long count = 0;  // 0: no limit
    unsigned long polls = 0;
    bool raw = false;
    bool envelope = false;     // one meter's readings in their envelope too
    bool quiet = false;        // only what went wrong, and the summary
    bool strictPorts = false;  // a port missing at start refuses the run
    std::string deviceOutput;  // "stderr" or "off"; empty: off, or stderr with --verbose
    bool verbose = false;      // a line a poll on standard error
    std::string stdoutReadings = "on";
    std::string box;  // the box's name among others on a broker or a Prometheus
    std::string historyFile;
    // Days the history keeps readings as read, older hours as minutes'
    // aggregates (--keep, else the site's "keep"); none: for ever.
    std::optional<int> keepDays;
    std::string http;  // [ADDR:]PORT of the live page, if any
    std::vector<std::string> httpHosts;
    unsigned long httpConnections = 64;  // the page's connections served at once
    std::string httpAuth;      // the users the page asks for, if any
    std::string metricsToken;  // the token /metrics asks for, if any
    std::string mqtt;             // mqtt://HOST[:PORT][/PREFIX], if the run publishes
    std::string mqttCredentials;  // a file: user name, then password
    std::string mqttCa;           // for mqtts: a CA file instead of the system's store
    unsigned long mqttQueue = 1000;
    bool mqttDiscovery = false;
};

// Polls `site` until the run ends; readings go to `readingsDescriptor`.
// SIGHUP reads the site again with `reread` (which throws SiteError for a
// site with a fault), where the site comes from a file. Returns the exit
// code; throws UsageError for input found bad once the run is being set up
// (a port, the history file, the page's address).
int run(const RunOptions& options, const Site& site, int readingsDescriptor, const std::function<Site()>& reread = {});

}  // namespace tools::bench
