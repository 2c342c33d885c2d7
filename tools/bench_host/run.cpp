#include "tools/bench_host/run.h"

#include "host/harness.h"
#include "host/plugin_library.h"
#include "host/serial_line.h"
#include "tools/bench_host/console.h"
#include "tools/bench_host/device_output.h"
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/installed.h"
#include "tools/bench_host/line_poller.h"
#include "tools/bench_host/sim_process.h"
#include "tools/bench_host/stdout_sink.h"
#include "meter/record_image.h"
#include "tools/history/history_sink.h"
#include "tools/history/outages.h"
#include "tools/mqtt/mqtt_sink.h"
#include "tools/web/web_server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

namespace tools::bench {

namespace {

using Clock = std::chrono::steady_clock;

// SIGINT, SIGTERM and SIGHUP are taken by the main thread only, which stops the
// lines; blocked before any thread starts, so that every thread has them
// blocked.
sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A terminal that goes away, or a service manager's "reload": the run
    // ends as it does on SIGTERM.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// As many open files as the system lets this process have: a page with
// many clients must never leave the history or a line without one.
void raiseFileLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// A port that is there but cannot be used is the user's to fix: bad input.
// One that is not there (yet), or that another program holds, is a fault
// of the line, tried again every cycle, unless `strict`.
std::shared_ptr<host::SerialLine> openLine(const host::LineSettings& line, bool strict)
{
    try {
        return std::make_shared<host::SerialLine>(line, !strict);
    } catch (const host::PortError& error) {
        throw UsageError(error.what());
    }
}

// "5 readings in 7 polls, 2 time-outs"
std::string pollSummary(const reading::MeterStats& stats)
{
    return std::to_string(stats.readings) + (stats.readings == 1 ? " reading in " : " readings in ") +
           std::to_string(stats.polls) + (stats.polls == 1 ? " poll, " : " polls, ") + stats.errors.summary();
}

// A meter's line of the status board.
std::string statusOf(const MeterSlot& meter, bool named)
{
    const auto stats = meter.stats();
    std::ostringstream text;
    if (named)
        text << meter.identity().label() << " (" << meter.identity().dataId << "): ";
    text << stats->readings << (stats->readings == 1 ? " reading, " : " readings, ") << stats->errors.summary();
    if (stats->latestAt)
        text << ", latest " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *stats->latestAt).count()
             << " s ago";
    const std::string verdict = meter.verdict();
    text << ", " << (reading::verdictCurrent(verdict) ? std::string("current") : reading::verdictMeaning(verdict));
    if (stats->backingOff())
        text << ", backing off";
    return text.str();
}

// "unit 3" or "units 1, 2, 5"
std::string unitsOf(const LineEntry& line)
{
    std::string units = line.meters.size() == 1 ? "unit " : "units ";
    for (std::size_t k = 0; k < line.meters.size(); ++k)
        units += (k == 0 ? "" : ", ") + std::to_string(line.meters[k].unit);
    return units;
}

// About ten seconds of the site's readings may wait for the disk before a
// line waits too; never more than this many.
std::size_t historyCapacity(const Site& site, double interval)
{
    constexpr std::size_t kLeast = 64, kMost = 4096;
    const double perSecond = static_cast<double>(site.meterCount()) / std::max(interval, 0.01);
    return std::clamp(static_cast<std::size_t>(std::ceil(10 * perSecond)), kLeast, kMost);
}

// The site's lines, each with its port opened and locked, its meters made,
// and its own meter-sim where it has no port.
struct Lines {
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
    struct Line {
        std::shared_ptr<host::SerialLine> serial;
        std::vector<std::unique_ptr<MeterSlot>> slots;
    };
    std::vector<Line> lines;
    std::vector<const MeterSlot*> meters;
};

using Remember = std::function<MeterSlot::Remembered(const MeterEntry& meter)>;

Lines openLines(const Site& site, const KvelSPDeviceProvider& provider, Console& console, bool strictPorts,
                const Remember& remember, bool withAnswers)
{
    Lines opened;
    for (const LineEntry& entry : site.lines) {
        host::LineSettings settings = entry.settings;
        const bool simulated = settings.port.empty();
        if (simulated) {
            std::vector<int> units;
            for (const MeterEntry& meter : entry.meters)
                units.push_back(meter.unit);
            opened.simulators.push_back(std::make_unique<SimulatorProcess>(defaultSimulator(), settings, units));
            settings.port = opened.simulators.back()->port();
        }
        // Every port is opened and locked before the first poll.
        Lines::Line line{openLine(settings, strictPorts), {}};
        for (const MeterEntry& meter : entry.meters) {
            line.slots.push_back(
                std::make_unique<MeterSlot>(provider, line.serial, meter, entry.meters.size() > 1, remember(meter),
                                            withAnswers));
            opened.meters.push_back(line.slots.back().get());
        }
        console.info("bench-host: " + line.slots.front()->deviceType() + ", " + unitsOf(entry) + " on " +
                     host::describe(settings) +
                     (simulated ? entry.meters.size() == 1 ? " (simulated meter)" : " (simulated meters)" : ""));
        if (!line.serial->isOpen())
            console.message("bench-host: " + line.serial->awayReason() + "; tried again at every cycle");
        opened.lines.push_back(std::move(line));
    }
    return opened;
}

// What the history holds of a meter from the runs before this one.
MeterSlot::Remembered rememberedOf(const history::HistoryStore* store, const MeterEntry& meter)
{
    MeterSlot::Remembered remembered;
    if (store == nullptr)
        return remembered;
    const history::LastKnown known = history::lastKnown(*store, meter.dataId);
    if (known.latest) {
        const auto record = recordOf(known.latest->image.data(), known.latest->image.size());
        const auto at = reading::parseUtcMillis(known.latest->savedAt);
        if (record && at) {
            remembered.latest = *record;
            remembered.latestAt = *at;
        }
    }
    if (known.outage) {
        reading::MeterStats::Before before;
        before.from = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(known.outage->from)));
        before.kind = known.outage->kind;
        for (const reading::StateView& state : reading::kStates)
            if (known.outage->state == state.name)
                before.state = state.state;
        remembered.outage = before;
    }
    return remembered;
}

// The meters the run polls, as its history keeps them.
std::vector<history::RunMeter> runMeters(const Site& site)
{
    std::vector<history::RunMeter> meters;
    for (const LineEntry& line : site.lines)
        for (const MeterEntry& meter : line.meters)
            meters.push_back({meter.dataId, line.settings.port, meter.unit});
    return meters;
}

// The MQTT output's settings, all checked before a line is opened.
std::optional<mqtt::MqttSink::Options> mqttSettings(const RunOptions& options)
{
    if (options.mqtt.empty()) {
        for (const auto& [given, name] : {std::pair{!options.mqttCredentials.empty(), "--mqtt-credentials"},
                                          std::pair{!options.mqttCa.empty(), "--mqtt-ca"},
                                          std::pair{options.mqttDiscovery, "--mqtt-discovery"}})
            if (given)
                throw UsageError(std::string(name) + " needs --mqtt URL");
        return std::nullopt;
    }
    try {
        mqtt::MqttSink::Options settings;
        settings.address = mqtt::parseMqttAddress(options.mqtt);
        settings.credentials = options.mqttCredentials.empty() ? mqtt::credentialsFromEnvironment()
                                                               : mqtt::readCredentials(options.mqttCredentials);
        if (!options.mqttCa.empty() && !settings.address.tls)
            throw mqtt::MqttError("--mqtt-ca: the broker is reached without TLS (mqtt://); use mqtts://");
        if (!options.mqttCa.empty() && access(options.mqttCa.c_str(), R_OK) != 0)
            throw mqtt::MqttError("--mqtt-ca: " + options.mqttCa + " cannot be read: " + std::strerror(errno));
        settings.caFile = options.mqttCa;
        settings.queueCapacity = options.mqttQueue;
        settings.discovery = options.mqttDiscovery;
        return settings;
    } catch (const mqtt::MqttError& error) {
        throw UsageError(error.what());
    }
}

std::unique_ptr<web::WebServer> servePage(const RunOptions& options, const std::vector<const MeterSlot*>& meters,
                                          std::size_t lines, const reading::PublisherView* published, Console& console)
{
    if (options.http.empty())
        return nullptr;
    web::WebOptions page;
    page.mqtt = published;
    page.http.hostNames = options.httpHosts;
    page.http.listening = [&console](const std::string& url) { console.info("bench-host: the live page is at " + url); };
    // The history file and its log, and each line with a port reopened.
    page.http.reservedDescriptors = 24 + 2 * lines;
    try {
        return std::make_unique<web::WebServer>(http::parseHttpAddress(options.http),
                                                std::vector<const reading::MeterView*>(meters.begin(), meters.end()),
                                                options.historyFile, page);
    } catch (const http::HttpError& error) {
        throw UsageError(error.what());
    }
}

// Until every line has ended: signals taken, the board drawn.
void watch(RunControl& control, std::size_t lines, const sigset_t& stopSignals, Console& console,
           const std::vector<const MeterSlot*>& meters)
{
    const bool named = meters.size() > 1;
    auto boardShown = Clock::now() - std::chrono::seconds(1);
    while (!control.waitForLines(lines, std::chrono::milliseconds(100))) {
        const timespec now{0, 0};
        if (sigtimedwait(&stopSignals, nullptr, &now) > 0)
            control.stopAsked();
        if (console.terminal() && Clock::now() - boardShown >= std::chrono::milliseconds(500)) {
            std::vector<std::string> board;
            for (const MeterSlot* meter : meters)
                board.push_back(statusOf(*meter, named));
            console.showBoard(std::move(board));
            boardShown = Clock::now();
        }
    }
}

}  // namespace

int run(const RunOptions& options, const Site& site, int readingsDescriptor)
{
    const sigset_t stopSignals = blockStopSignals();
    raiseFileLimit();
    const host::PluginLibrary library(options.plugin.empty() ? defaultPlugin() : options.plugin);
    const auto provider = library.deviceProvider();
    std::optional<history::HistoryStore> store;
    if (!options.historyFile.empty()) {
        try {
            store = history::HistoryStore::openForAppend(options.historyFile);
        } catch (const history::HistoryBusy& error) {
            // Passing: not bad input.
            throw std::runtime_error(error.what());
        } catch (const history::HistoryError& error) {
            throw UsageError(error.what());
        }
    }
    auto publishing = mqttSettings(options);
    host::setRecording(false);

    // In this order: the simulated meters outlive the lines polling them,
    // and the outputs outlive both.
    Console console(true, options.quiet);
    // What the devices print goes through the console too, a line at a
    // time, with its meter named.
    const bool deviceLines = options.deviceOutput.empty() ? options.verbose : options.deviceOutput == "stderr";
    const DeviceOutput devices([&console](const std::string& line) { console.info(line); }, !deviceLines);
    const bool printing = options.stdoutReadings != "off";
    Lines lines = openLines(
        site, *provider, console, options.strictPorts,
        [&](const MeterEntry& meter) { return rememberedOf(store ? &*store : nullptr, meter); }, printing);
    RunControl control(options.count);
    control.watch(lines.meters);

    // The outputs, in their order: the history, standard output, the page,
    // the broker.
    StdoutSink printed(readingsDescriptor, options.raw, options.envelope || site.meterCount() > 1, console);
    std::unique_ptr<mqtt::MqttSink> published;
    if (publishing) {
        for (const MeterSlot* meter : lines.meters)
            publishing->meters.push_back(meter->identityShared());
        publishing->deviceType = lines.meters.front()->deviceType();
        publishing->say = [&console](const std::string& line) { console.message(line); };
        try {
            published = std::make_unique<mqtt::MqttSink>(std::move(*publishing));
        } catch (const mqtt::MqttError& error) {
            throw UsageError(error.what());
        }
    }
    const auto page = servePage(options, lines.meters, site.lines.size(), published.get(), console);
    if (page && !page->notYetBecause().empty())
        console.message("bench-host: cannot serve the page at " + page->url() + " yet (" + page->notYetBecause() +
                        "); trying again every 1 to 30 s");
    std::vector<reading::ReadingSink*> afterHistory;
    if (printing)
        afterHistory.push_back(&printed);
    if (page)
        afterHistory.push_back(page.get());
    if (published)
        afterHistory.push_back(published.get());
    reading::SinkSequence shown(afterHistory);
    std::unique_ptr<history::HistorySink> kept;
    if (store) {
        history::HistorySink::Options keeping;
        keeping.startedAt = std::chrono::system_clock::now();
        keeping.startedElapsed = reading::Elapsed::now();
        try {
            store->beginRun(keeping.startedAt, runMeters(site));
        } catch (const history::HistoryError& error) {
            throw std::runtime_error(error.what());
        }
        keeping.capacity = historyCapacity(site, options.interval);
        keeping.onFailure = [&control](const std::string& why) { control.fail(why); };
        keeping.say = [&console](const std::string& line) { console.message(line); };
        keeping.stopping = [&control] { return control.stopping(); };
        kept = std::make_unique<history::HistorySink>(std::move(*store), shown, keeping);
    }
    reading::ReadingSink& outputs = kept ? static_cast<reading::ReadingSink&>(*kept) : shown;

    const PollPlan plan{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval)),
                        options.polls};
    std::vector<std::unique_ptr<LinePoller>> pollers;
    for (Lines::Line& line : lines.lines)
        pollers.push_back(
            std::make_unique<LinePoller>(line.serial, std::move(line.slots), plan, outputs, console, control));
    if (page)
        page->start();
    for (const auto& poller : pollers)
        poller->start();
    watch(control, pollers.size(), stopSignals, console, lines.meters);
    for (const auto& poller : pollers)
        poller->join();
    for (const MeterSlot* meter : lines.meters)
        if (const auto stats = meter->stats(); stats->failuresInRow > 0) {
            const auto now = std::chrono::system_clock::now();
            outputs.changed({meter->identityShared(), now, reading::Elapsed::now(), reading::MeterState::Waiting, "",
                             stats->failuresInRow, now, false});
        }
    // What waits for the disk is stored and printed before the run is over.
    if (kept)
        kept->close();
    if (published)
        published->close();
    if (page)
        page->stop();
    console.finish();

    const bool named = lines.meters.size() > 1;
    for (const MeterSlot* meter : lines.meters)
        console.message("bench-host: " + (named ? meter->identity().label() + ": " : std::string()) +
                        pollSummary(*meter->stats()));
    if (const auto failure = control.failure()) {
        console.message("bench-host: stopped: " + *failure);
        return 1;
    }
    // A run that ended by itself and read nothing did not do what it was
    // for; one that was asked to stop (a service stopped) did.
    if (!control.asked() && std::none_of(lines.meters.begin(), lines.meters.end(),
                                         [](const MeterSlot* meter) { return meter->stats()->readings > 0; })) {
        console.message("bench-host: no reading from any meter");
        return 1;
    }
    return 0;
}

}  // namespace tools::bench
