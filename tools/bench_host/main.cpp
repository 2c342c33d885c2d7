// Runs the meter driver as the controller would: loads the device library,
// makes one device per meter of the site and polls each line from a thread
// of its own over Modbus RTU, printing each completed reading as the
// device's 801 answer.
//
// A line without a port gets a meter-sim on a pseudo-terminal pair of its
// own, so every reading still crosses a line discipline as RTU frames.
#include "tools/bench_host/box_name.h"
#include "tools/bench_host/check_command.h"
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/forget_command.h"
#include "tools/bench_host/history_command.h"
#include "tools/bench_host/run.h"
#include "tools/bench_host/scan_command.h"
#include "tools/bench_host/site.h"
#include "tools/line/command_line.h"
#include "tools/line/line_fields.h"
#include "tools/reading/time_text.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace tools;

struct PollOptions {
    bench::RunOptions run;
    line::LineOptions line;
    serial::LineSettings lineDefaults;
    std::vector<int> units;
    std::string configFile;
};

void addPollOptions(CLI::App& app, PollOptions& options)
{
    app.add_option("--plugin", options.run.plugin, "the device library to load (default: the one installed with it)")
        ->type_name("FILE");
    options.line.add(app, options.lineDefaults);
    app.add_option("--unit", options.units, "Modbus unit ids of the meters on the line, each from 1 to 247, e.g. 1,2,5 "
                                            "(default 1)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(line::unitId())
        ->type_name("N[,N...]");
    app.add_option("--interval", options.run.interval,
                   "seconds from the start of one cycle of a line to the next, from 0 (back to back) to 86400; "
                   "fractions allowed (default 1)")
        ->check(line::seconds(0, 86400))
        ->type_name("SECONDS");
    app.add_option("--count", options.run.count,
                   "stop once every meter has N readings (meters backing off aside); N a whole number of 1 or more")
        ->check(line::wholeNumber(1))
        ->type_name("N");
    app.add_option("--polls", options.run.polls,
                   "stop after N cycles of each line, whatever their outcome; N a whole number of 1 or more")
        ->check(line::wholeNumber(1))
        ->type_name("N");
    app.add_option("--config", options.configFile,
                   "the device's JSON configuration (dataId, appSetting, line), or a site of several lines (lines)")
        ->type_name("FILE");
    app.add_flag("--raw", options.run.raw, "print the 801 text exactly as the device answers it");
    app.add_flag("--envelope", options.run.envelope,
                 "print each reading in its envelope, which names the meter, with one meter as with several");
    app.add_option("--history", options.run.historyFile, "store every reading in this SQLite file (created on first use)")
        ->type_name("FILE");
    app.add_option("--keep", options.run.keepDays,
                   "keep readings as read for DAYS (1 to 36500), then each meter's minutes' aggregates (least, mean, "
                   "most and last of each quantity) in their stead; over the site file's \"keep\" (default: every "
                   "reading, for ever)")
        ->needs("--history")
        ->check(line::wholeNumber(1, bench::kMostKeptDays))
        ->type_name("DAYS");
    app.add_option("--http", options.run.http,
                   "serve the live page and its JSON API at [ADDR:]PORT while polling (the address is 127.0.0.1 "
                   "unless given; port 0 takes a free one)")
        ->type_name("[ADDR:]PORT");
    app.add_option("--http-host", options.run.httpHosts,
                   "a name the page is reached by besides its address and localhost (repeatable)")
        ->allow_extra_args(false)
        ->type_name("NAME");
    app.add_option("--http-connections", options.run.httpConnections,
                   "connections the page serves at once, a quarter of them at most to one client address "
                   "(default 64)")
        ->needs("--http")
        ->check(line::wholeNumber(4, 4096))
        ->type_name("N");
    app.add_option("--http-auth", options.run.httpAuth,
                   "ask the page's readers for a user and password: FILE has a line NAME:HASH for each user, HASH "
                   "from mkpasswd -m yescrypt or openssl passwd -6 (read again on SIGHUP)")
        ->needs("--http")
        ->type_name("FILE");
    app.add_option("--metrics-token", options.run.metricsToken,
                   "ask /metrics for this bearer token, the first line of FILE (e.g. from openssl rand -hex 32), as "
                   "Prometheus's authorization credentials_file sends it; a user of --http-auth may scrape too "
                   "(read again on SIGHUP)")
        ->needs("--http")
        ->type_name("FILE");
    options.run.box = bench::defaultBoxName();
    app.add_option("--site", options.run.box,
                   "this box's name among others on one broker or one Prometheus: letters, digits, - and _ "
                   "(default: the host name, " + options.run.box + ")")
        ->check(
            [](const std::string& name) {
                const std::string problem = bench::boxNameProblem(name);
                return problem.empty() ? problem : "'" + name + "' cannot name a site: " + problem;
            })
        ->type_name("NAME");
    app.add_option("--mqtt", options.run.mqtt,
                   "publish each reading, each meter's state and availability and bench-host's presence to an MQTT "
                   "broker (topics PREFIX/DATAID/reading, PREFIX/DATAID/state, PREFIX/DATAID/availability, "
                   "PREFIX/status; the prefix defaults to bench-host/SITE)")
        ->type_name("mqtt[s]://HOST[:PORT][/PREFIX]");
    app.add_option("--mqtt-credentials", options.run.mqttCredentials,
                   "the broker's user name (first line) and password (second line); else MPM_MQTT_USERNAME and "
                   "MPM_MQTT_PASSWORD, if set")
        ->type_name("FILE");
    app.add_option("--mqtt-ca", options.run.mqttCa, "with mqtts://: this CA file instead of the system's store")
        ->type_name("FILE");
    app.add_option("--mqtt-queue", options.run.mqttQueue,
                   "MQTT messages that may wait for a broker that is away, the oldest dropped beyond it (default 1000)")
        ->check(line::wholeNumber(1, 10000000))
        ->type_name("N");
    app.add_flag("--mqtt-discovery", options.run.mqttDiscovery,
                 "also publish Home Assistant's discovery topics: a sensor for each quantity of each meter");
    app.add_option("--device-output", options.run.deviceOutput,
                   "where the devices' own lines (\"rvSize is 0\" a reading, \"SPModbus get error\" a failed poll) "
                   "go, each tagged with its meter: stderr or off (default off; stderr with --verbose)")
        ->check(line::oneOf({"stderr", "off"}))
        ->type_name("stderr|off");
    app.add_flag("--verbose", options.run.verbose,
                 "on standard error also a line a poll: the devices' own lines (see --device-output)");
    app.add_option("--stdout", options.run.stdoutReadings,
                   "readings on standard output, or off: none, for a service whose history and outputs keep them "
                   "(default on)")
        ->check(line::oneOf({"on", "off"}))
        ->type_name("on|off");
    app.add_flag("--quiet", options.run.quiet,
                 "on standard error only what went wrong and the summary at the end (and no device lines)");
    app.add_flag("--strict-ports", options.run.strictPorts,
                 "refuse to start (exit code 2) when a port is not there, another program holds it, or this user "
                 "may not open it yet, or a gateway does not answer, instead of waiting for it as for a port lost "
                 "during the run");
}

CLI::App* addHistoryCommand(CLI::App& app, bench::HistoryOptions& options)
{
    CLI::App* history = app.add_subcommand("history", "print the readings a --history file holds, oldest first, "
                                                      "as CSV with a header");
    history->add_option("FILE", options.file, "the history file")->required();
    CLI::Option* jsonl = history->add_flag("--jsonl", options.jsonl, "one JSON object per line instead");
    CLI::Option* html = history->add_option("--html", options.html,
                        "write a report instead: one HTML file with charts and a table of each meter, that opens "
                        "offline")
        ->type_name("OUT")
        ->excludes(jsonl);
    CLI::Option* outages = history->add_flag("--outages", options.outages,
                      "the meters' outages instead, as CSV: from a meter's first failed poll to its next reading")
        ->excludes(jsonl)
        ->excludes(html);
    history->add_option("--since", options.since, "only readings (outages) at or after this local time")
        ->type_name("TIME");
    history->add_option("--until", options.until, "only readings (outages) at or before this local time")
        ->type_name("TIME");
    history->add_option("--data-id", options.dataId, "only the readings (outages) of this meter (its dataId, a whole number)")
        ->check(line::wholeNumber(-2147483648L, 2147483647L))
        ->type_name("N");
    history->add_option("--config", options.config,
                        "the site file whose meters' profiles give the quantities their units, for --units and the "
                        "report, whatever profile a reading was taken under; without it, each reading is in the "
                        "profile stored with it (counts where none was)")
        ->type_name("FILE");
    history->add_flag("--units", options.units,
                      "CSV with each quantity in its unit, named in the header (\"A相相电压 [V]\"); \"[counts]\" where "
                      "no profile gives one")
        ->excludes(jsonl)
        ->excludes(html)
        ->excludes(outages);
    return history;
}

CLI::App* addScanCommand(CLI::App& app, bench::ScanOptions& options)
{
    CLI::App* scan = app.add_subcommand("scan", "ask every unit id on a line for the meter's block and list "
                                                "those that answer; exit code 0 when a meter answered in full");
    serial::LineSettings defaults;
    defaults.timeout = 0.1;
    options.line.add(*scan, defaults);
    scan->get_option("--port")->required();
    scan->add_option("--from", options.first, "first unit id, from 1 to 247 (default 1)")
        ->check(line::unitId())
        ->type_name("N");
    scan->add_option("--to", options.last, "last unit id, from 1 to 247 (default 247)")
        ->check(line::unitId())
        ->type_name("N");
    return scan;
}

CLI::App* addForgetCommand(CLI::App& app, bench::ForgetOptions& options)
{
    CLI::App* forget = app.add_subcommand(
        "mqtt-forget", "clear what a box left retained on an MQTT broker: its status, its meters' state and "
                       "availability, and Home Assistant's configs of them; the topics cleared on standard output");
    forget->add_option("--mqtt", options.mqtt, "the broker, and the prefix if the box's run gave one")
        ->required()
        ->type_name("mqtt[s]://HOST[:PORT][/PREFIX]");
    options.box = bench::defaultBoxName();
    forget->add_option("--site", options.box, "the box's name, as its run had it (default: the host name, " +
                                                  options.box + ")")
        ->check([](const std::string& name) {
            const std::string problem = bench::boxNameProblem(name);
            return problem.empty() ? problem : "'" + name + "' cannot name a site: " + problem;
        })
        ->type_name("NAME");
    forget->add_option("--data-id", options.dataIds,
                       "only these meters' topics, by dataId (the box's status stays); e.g. 101,102")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(line::wholeNumber(-2147483648L, 2147483647L))
        ->type_name("N[,N...]");
    forget->add_option("--mqtt-credentials", options.credentials,
                       "the broker's user name (first line) and password (second line); else MPM_MQTT_USERNAME and "
                       "MPM_MQTT_PASSWORD, if set")
        ->type_name("FILE");
    forget->add_option("--mqtt-ca", options.ca, "with mqtts://: this CA file instead of the system's store")
        ->type_name("FILE");
    return forget;
}

// The site as the command line and its file give it.
bench::Site siteOf(const PollOptions& options)
{
    bench::SiteRequest request;
    request.configFile = options.configFile;
    request.line = &options.line;
    request.units = options.units;
    request.defaults = options.lineDefaults;
    return bench::buildSite(bench::loadConfiguration(options.configFile), request);
}

// Sets up what holds for the whole process, then builds the site and runs it. The output
// descriptors are swapped first, before the device library can print anything.
int poll(const PollOptions& options)
{
    // The device prints its own lines on standard output; readings keep the
    // original standard output to themselves.
    const int readings = dup(STDOUT_FILENO);
    // Descriptor 1 now leads to standard error, while `readings` still leads to where standard
    // output went. If dup() fails the second call is not made, and the program ends with code 1
    // before any polling.
    if (readings < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("bench-host: standard output");
        return 1;
    }
    // stdio may buffer in full when its output is not a terminal; by the line, the device's output
    // appears as it is printed. setvbuf has to come before the first output on the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
#ifdef M_ARENA_MAX
    // glibc gives each new thread an arena of its own, 64 MiB of address
    // space apiece on 64 bits: the page's connections would take GiBs of
    // it for the little they allocate.
    mallopt(M_ARENA_MAX, 4);
#endif
    return bench::withExitCode([&] {
        const Json::Value config = bench::loadConfiguration(options.configFile);
        // `reread` holds this request by reference, and the request points into `options`; both
        // live until run() returns, and `reread` must not be used beyond that.
        bench::SiteRequest request;
        request.configFile = options.configFile;
        request.line = &options.line;
        request.units = options.units;
        request.defaults = options.lineDefaults;
        // Left empty without --config, as there is no file to read again. Otherwise a reload reads
        // the file anew but applies the same command-line options and units as at the start.
        std::function<bench::Site()> reread;
        if (!options.configFile.empty())
            reread = [&] { return bench::buildSite(bench::loadConfiguration(options.configFile), request); };
        return bench::run(options.run, bench::buildSite(config, request), readings, reread);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    tools::reading::settleTimeZone();
    CLI::App app{"Runs the meter driver as the controller would, polling meters over Modbus RTU: several on a "
                 "line, several lines at once.\nWithout --port it polls a simulated meter on a pseudo-terminal of "
                 "its own.",
                 "bench-host"};
    app.set_version_flag("--version", std::string("bench-host ") + line::kVersion);
    PollOptions options;
    addPollOptions(app, options);
    bench::HistoryOptions historyOptions;
    CLI::App* history = addHistoryCommand(app, historyOptions);
    bench::ScanOptions scanOptions;
    CLI::App* scan = addScanCommand(app, scanOptions);
    bench::ForgetOptions forgetOptions;
    CLI::App* forget = addForgetCommand(app, forgetOptions);
    // The run's own options, given after the word too.
    CLI::App* check = app.add_subcommand("check", "read and check the settings and the site file (with the profiles, "
                                                  "users, token and credentials files they name) as a run would, "
                                                  "print what it would poll, and poll nothing; exit code 0, or 2 "
                                                  "with the place of the fault")
                          ->fallthrough();
    app.require_subcommand(0, 1);

    if (const int code = line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    if (*history)
        return bench::withExitCode([&] { return bench::printHistory(historyOptions); });
    if (*scan)
        return bench::withExitCode([&] { return bench::scanLine(scanOptions); });
    if (*forget)
        return bench::withExitCode([&] { return bench::forgetRetained(forgetOptions); });
    if (*check)
        return bench::withExitCode([&] { return bench::checkRun(options.run, siteOf(options)); });
    return poll(options);
}
