// Runs the meter driver as the controller would: loads the device library,
// makes one device per meter of the site and polls each line from a thread
// of its own over Modbus RTU, printing each completed reading as the
// device's 801 answer.
//
// A line without a port gets a meter-sim on a pseudo-terminal pair of its
// own, so every reading still crosses a line discipline as RTU frames.
#include "host/harness.h"
#include "host/plugin_library.h"
#include "host/serial_line.h"
#include "tools/bench_host/line_poller.h"
#include "tools/bench_host/output.h"
#include "tools/bench_host/sim_process.h"
#include "tools/bench_host/site.h"
#include "tools/history/history_export.h"
#include "tools/history/history_store.h"
#include "tools/line/line_fields.h"
#include "tools/line/line_scan.h"
#include "tools/web/report.h"
#include "tools/web/web_server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bad usage or input: the run does not start, exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string plugin = MPM_DEFAULT_PLUGIN;
    tools::LineOptions line;
    std::vector<int> units;
    std::string configFile;
    double interval = 1.0;
    unsigned long count = 0;  // 0: no limit
    unsigned long polls = 0;
    bool raw = false;
    bool debug = false;
    std::string rts;
    std::string historyFile;
    std::string http;  // [ADDR:]PORT of the live page, if any
};

struct HistoryOptions {
    std::string file;
    bool jsonl = false;
    std::string since;
    std::string until;
    std::int64_t dataId = 0;
    std::string html;  // the report's file, if one is wanted
};

struct ScanOptions {
    tools::LineOptions line;
    int first = 1;
    int last = 247;
    bool debug = false;
};

// A port that cannot be opened is the user's to fix: bad input.
std::shared_ptr<host::SerialLine> openLine(const host::LineSettings& line)
{
    try {
        return std::make_shared<host::SerialLine>(line);
    } catch (const host::PortError& error) {
        throw UsageError(error.what());
    }
}

// "5 readings in 7 polls, 2 time-outs"
std::string pollSummary(const tools::MeterStats& stats)
{
    return std::to_string(stats.readings) + (stats.readings == 1 ? " reading in " : " readings in ") +
           std::to_string(stats.polls) + (stats.polls == 1 ? " poll, " : " polls, ") + stats.errors.summary();
}

// A meter's line of the status board.
std::string statusOf(const tools::MeterSlot& meter, bool named)
{
    const tools::MeterStats stats = meter.stats();
    std::ostringstream text;
    if (named)
        text << meter.identity().name() << " (" << meter.identity().dataId << "): ";
    text << stats.readings << (stats.readings == 1 ? " reading, " : " readings, ") << stats.errors.summary();
    if (stats.latestAt)
        text << ", latest "
             << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *stats.latestAt).count() << " s ago";
    text << ", " << meter.verdict();
    if (stats.backingOff)
        text << ", backing off";
    return text.str();
}

// "unit 3" or "units 1, 2, 5"
std::string unitsOf(const tools::LineEntry& line)
{
    std::string units = line.meters.size() == 1 ? "unit " : "units ";
    for (std::size_t k = 0; k < line.meters.size(); ++k)
        units += (k == 0 ? "" : ", ") + std::to_string(line.meters[k].unit);
    return units;
}

int run(const Options& options, const tools::Site& site, int readingsDescriptor)
{
    // SIGINT and SIGTERM are taken by the main thread only, which stops the
    // lines; blocked before any thread starts, so that every thread has them
    // blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const host::PluginLibrary library(options.plugin);
    const auto provider = library.deviceProvider();
    std::optional<tools::HistoryStore> history;
    if (!options.historyFile.empty()) {
        try {
            history = tools::HistoryStore::openForAppend(options.historyFile);
        } catch (const tools::HistoryError& error) {
            throw UsageError(error.what());
        }
    }
    host::setRecording(false);

    // In this order: the simulated meters outlive the lines polling them,
    // and the history outlives both.
    std::vector<std::unique_ptr<tools::SimulatorProcess>> simulators;
    tools::Console console(true);
    tools::ReadingWriter readings(readingsDescriptor, options.raw, site.meterCount() > 1);
    tools::RunControl control(options.count);
    const tools::PollPlan plan{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval)),
                               options.polls};
    std::vector<std::unique_ptr<tools::LinePoller>> pollers;
    std::vector<const tools::MeterSlot*> meters;
    for (const tools::LineEntry& entry : site.lines) {
        host::LineSettings settings = entry.settings;
        settings.debug = options.debug;
        settings.rts = options.rts == "up" ? host::Rts::Up : options.rts == "down" ? host::Rts::Down : host::Rts::None;
        const bool simulated = settings.port.empty();
        if (simulated) {
            std::vector<int> units;
            for (const tools::MeterEntry& meter : entry.meters)
                units.push_back(meter.unit);
            simulators.push_back(
                std::make_unique<tools::SimulatorProcess>(tools::defaultSimulator(), settings, units));
            settings.port = simulators.back()->port();
        }
        // Every port is opened and locked before the first poll.
        const auto line = openLine(settings);
        std::vector<std::unique_ptr<tools::MeterSlot>> slots;
        for (const tools::MeterEntry& meter : entry.meters) {
            slots.push_back(std::make_unique<tools::MeterSlot>(*provider, line, meter, history ? &*history : nullptr,
                                                               entry.meters.size() > 1));
            meters.push_back(slots.back().get());
        }
        console.message("bench-host: " + slots.front()->deviceType() + ", " + unitsOf(entry) + " on " +
                        host::describe(settings) +
                        (simulated ? entry.meters.size() == 1 ? " (simulated meter)" : " (simulated meters)" : ""));
        pollers.push_back(
            std::make_unique<tools::LinePoller>(line, std::move(slots), plan, readings, console, control));
    }
    control.watch(meters);

    // The page reads what the lines publish, from threads of its own.
    std::unique_ptr<tools::WebServer> web;
    if (!options.http.empty()) {
        try {
            web = std::make_unique<tools::WebServer>(tools::parseWebAddress(options.http), meters,
                                                     options.historyFile);
        } catch (const tools::WebError& error) {
            throw UsageError(error.what());
        }
        for (const auto& poller : pollers)
            poller->listen(web.get());
        web->start();
        console.message("bench-host: the live page is at " + web->url());
    }

    for (const auto& poller : pollers)
        poller->start();
    const bool named = meters.size() > 1;
    auto boardShown = Clock::now() - std::chrono::seconds(1);
    while (!control.waitForLines(pollers.size(), std::chrono::milliseconds(100))) {
        const timespec now{0, 0};
        if (sigtimedwait(&stopSignals, nullptr, &now) > 0)
            control.stop();
        if (console.terminal() && Clock::now() - boardShown >= std::chrono::milliseconds(500)) {
            std::vector<std::string> board;
            for (const tools::MeterSlot* meter : meters)
                board.push_back(statusOf(*meter, named));
            console.showBoard(std::move(board));
            boardShown = Clock::now();
        }
    }
    for (const auto& poller : pollers)
        poller->join();
    if (web)
        web->stop();
    console.finish();

    for (const tools::MeterSlot* meter : meters)
        console.message("bench-host: " + (named ? meter->identity().name() + ": " : std::string()) +
                        pollSummary(meter->stats()));
    if (const auto failure = control.failure()) {
        console.message("bench-host: stopped: " + *failure);
        return 1;
    }
    return 0;
}

std::optional<std::int64_t> timeOption(const std::string& option, const std::string& value)
{
    if (value.empty())
        return std::nullopt;
    const auto epoch = tools::parseLocalTime(value);
    if (!epoch)
        throw UsageError(option + " takes a local time such as 2026-12-18 or \"2026-12-18 07:30[:00]\", not '" +
                         value + "'");
    return epoch;
}

// The report goes to OUT only once it is whole.
void writeReportFile(const tools::HistoryStore& store, const tools::HistoryFilter& filter,
                     const HistoryOptions& options)
{
    const std::string partial = options.html + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
        throw UsageError(options.html + ": cannot be written");
    std::string title = options.file;
    if (!options.since.empty() || !options.until.empty())
        title += ", " + (options.since.empty() ? std::string("the start") : options.since) + " to " +
                 (options.until.empty() ? std::string("the end") : options.until);
    const auto summary = tools::writeReport(store, filter, title, out);
    out.close();
    if (!out || std::rename(partial.c_str(), options.html.c_str()) != 0) {
        std::remove(partial.c_str());
        throw std::runtime_error(options.html + ": cannot be written");
    }
    std::cerr << "bench-host: " << options.html << ": " << summary.readings << " readings of " << summary.meters
              << (summary.meters == 1 ? " meter" : " meters")
              << (summary.reduced ? "; charts reduced to the extremes of each stretch of time" : "") << "\n";
}

int printHistory(const HistoryOptions& options, bool dataIdGiven)
{
    tools::HistoryFilter filter;
    filter.since = timeOption("--since", options.since);
    filter.until = timeOption("--until", options.until);
    if (dataIdGiven)
        filter.dataId = options.dataId;
    try {
        const tools::HistoryStore store = tools::HistoryStore::openForReading(options.file);
        if (!options.html.empty()) {
            writeReportFile(store, filter, options);
            return 0;
        }
        const auto summary = tools::exportHistory(
            store, options.jsonl ? tools::ExportFormat::JsonLines : tools::ExportFormat::Csv, filter, std::cout,
            std::cerr);
        if (summary.skipped != 0)
            std::cerr << "bench-host: " << summary.skipped << " rows skipped, " << summary.written << " written\n";
    } catch (const tools::HistoryError& error) {
        throw UsageError(error.what());
    }
    return 0;
}

int scanLine(const ScanOptions& options)
{
    if (options.first > options.last)
        throw UsageError("--from must not be above --to");
    host::LineSettings line;
    line.timeout = 0.1;
    options.line.applyTo(line);
    line.debug = options.debug;
    const auto serial = openLine(line);
    tools::Console console(false);
    const int total = options.last - options.first + 1;
    const auto answers = tools::scanUnits(*serial, options.first, options.last, [&](int unit) {
        console.showBoard({"scanning unit " + std::to_string(unit) + " (" + std::to_string(unit - options.first + 1) +
                           " of " + std::to_string(total) + ")"});
    });
    console.finish();
    bool meterFound = false;
    for (const auto& answer : answers) {
        std::cout << "unit " << answer.unit << ": " << tools::describe(answer) << "\n" << std::flush;
        meterFound = meterFound || answer.outcome.error == host::LineError::None;
    }
    std::cerr << "bench-host: " << answers.size() << " of " << total << " unit ids answered on "
              << host::describe(line) << "\n";
    if (const std::string command = tools::pollCommand(line, answers); !command.empty())
        std::cerr << "bench-host: to poll the meters found: " << command << "\n";
    return meterFound ? 0 : 1;
}

// Runs a command; what it throws becomes one message and the exit code: 2
// for bad usage or input (a site that cannot be polled and a library that
// does not load among them), 1 for anything else.
template <typename Command>
int withExitCode(const Command& command)
{
    try {
        return command();
    } catch (const UsageError& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 2;
    } catch (const tools::SiteError& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 2;
    } catch (const host::PluginError& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs the meter driver as the controller would, polling meters over Modbus RTU: several on a "
                 "line, several lines at once.\nWithout --port it polls a simulated meter on a pseudo-terminal of "
                 "its own.",
                 "bench-host"};
    Options options;
    app.add_option("--plugin", options.plugin, "the device library to load")
        ->capture_default_str()
        ->type_name("FILE");
    host::LineSettings lineDefaults;
    options.line.add(app, lineDefaults);
    app.add_option("--unit", options.units, "Modbus unit ids of the meters on the line, e.g. 1,2,5 (default 1)")
        ->delimiter(',')
        ->check(CLI::Range(1, 247))
        ->type_name("N[,N...]");
    app.add_option("--interval", options.interval, "seconds from the start of one cycle of a line to the next")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--count", options.count, "stop once every meter has N readings (meters backing off aside)")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    app.add_option("--polls", options.polls, "stop after N cycles of each line, whatever their outcome")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    app.add_option("--config", options.configFile,
                   "the device's JSON configuration (dataId, appSetting, line), or a site of several lines (lines)")
        ->type_name("FILE");
    app.add_flag("--raw", options.raw, "print the 801 text exactly as the device answers it");
    app.add_flag("--debug", options.debug, "print every frame sent and received (on standard error)");
    app.add_option("--rts", options.rts, "drive RTS for an RS-485 transceiver: up or down while sending")
        ->check(CLI::IsMember({"up", "down"}));
    app.add_option("--history", options.historyFile,
                   "store every reading in this SQLite file (created on first use)")
        ->type_name("FILE");
    app.add_option("--http", options.http,
                   "serve the live page and its JSON API at [ADDR:]PORT while polling (the address is 127.0.0.1 "
                   "unless given; port 0 takes a free one)")
        ->type_name("[ADDR:]PORT");

    HistoryOptions historyOptions;
    CLI::App* history = app.add_subcommand("history", "print the readings a --history file holds, oldest first, "
                                                      "as CSV with a header");
    history->add_option("FILE", historyOptions.file, "the history file")->required();
    CLI::Option* jsonl = history->add_flag("--jsonl", historyOptions.jsonl, "one JSON object per line instead");
    history->add_option("--html", historyOptions.html,
                        "write a report instead: one HTML file with charts and a table of each meter, that opens "
                        "offline")
        ->type_name("OUT")
        ->excludes(jsonl);
    history->add_option("--since", historyOptions.since, "only readings at or after this local time")
        ->type_name("TIME");
    history->add_option("--until", historyOptions.until, "only readings at or before this local time")
        ->type_name("TIME");
    CLI::Option* dataId =
        history->add_option("--data-id", historyOptions.dataId, "only the readings of this meter")->type_name("N");

    ScanOptions scanOptions;
    CLI::App* scan = app.add_subcommand("scan", "ask every unit id on a line for the meter's block and list "
                                                "those that answer; exit code 0 when a meter answered in full");
    host::LineSettings scanDefaults;
    scanDefaults.timeout = 0.1;
    scanOptions.line.add(*scan, scanDefaults);
    scan->get_option("--port")->required();
    scan->add_option("--from", scanOptions.first, "first unit id")->check(CLI::Range(1, 247))->capture_default_str();
    scan->add_option("--to", scanOptions.last, "last unit id")->check(CLI::Range(1, 247))->capture_default_str();
    scan->add_flag("--debug", scanOptions.debug, "print every frame sent and received");
    app.require_subcommand(0, 1);

    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    if (*history)
        return withExitCode([&] { return printHistory(historyOptions, dataId->count() > 0); });
    if (*scan)
        return withExitCode([&] { return scanLine(scanOptions); });

    // The device prints its own lines on standard output; readings keep the
    // original standard output to themselves.
    const int readings = dup(STDOUT_FILENO);
    if (readings < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("bench-host: standard output");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    return withExitCode([&] {
        const Json::Value config = tools::loadConfiguration(options.configFile);
        tools::SiteRequest request;
        request.configFile = options.configFile;
        request.line = &options.line;
        request.units = options.units;
        request.defaults = lineDefaults;
        return run(options, tools::buildSite(config, request), readings);
    });
}
