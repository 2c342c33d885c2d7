#include "tools/bench_host/run.h"

#include "host/plugin_library.h"
#include "meter/record_image.h"
#include "tools/bench_host/console.h"
#include "tools/bench_host/device_output.h"
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/fleet.h"
#include "tools/bench_host/installed.h"
#include "tools/bench_host/line_poller.h"
#include "tools/bench_host/stdout_sink.h"
#include "tools/history/history_sink.h"
#include "tools/history/outages.h"
#include "tools/line/command_line.h"
#include "tools/mqtt/mqtt_sink.h"
#include "tools/web/web_server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

namespace tools::bench {

namespace {

using Clock = std::chrono::steady_clock;

// SIGINT, SIGTERM and SIGHUP are taken by the main thread only, from a
// descriptor it sleeps on; blocked before any thread starts, so that every
// thread has them blocked.
sigset_t blockSignals()
{
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    // A service manager's "reload": the site file read again.
    sigaddset(&taken, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    return taken;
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

// About ten seconds of the site's readings may wait for the disk before a
// line waits too; never more than this many.
std::size_t historyCapacity(const Site& site, double interval)
{
    constexpr std::size_t kLeast = 64, kMost = 4096;
    const double perSecond = static_cast<double>(site.meterCount()) / std::max(interval, 0.01);
    return std::clamp(static_cast<std::size_t>(std::ceil(10 * perSecond)), kLeast, kMost);
}

// What the history holds of a meter from the runs before this one.
MeterSlot::Remembered rememberedOf(const history::HistoryStore& store, const MeterEntry& meter)
{
    MeterSlot::Remembered remembered;
    const history::LastKnown known = history::lastKnown(store, meter.dataId);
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

// Meters as the history keeps them among a run's.
std::vector<history::RunMeter> runMeters(const std::vector<std::shared_ptr<const MeterSlot>>& meters)
{
    std::vector<history::RunMeter> polled;
    for (const auto& meter : meters)
        polled.push_back({meter->identity().dataId, meter->identity().port, meter->identity().unit});
    return polled;
}

std::vector<std::shared_ptr<const reading::MeterIdentity>> identities(
    const std::vector<std::shared_ptr<const MeterSlot>>& meters)
{
    std::vector<std::shared_ptr<const reading::MeterIdentity>> all;
    for (const auto& meter : meters)
        all.push_back(meter->identityShared());
    return all;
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
        // A box's default topics are its own: two boxes on one broker never
        // share a last will.
        settings.address = mqtt::parseMqttAddress(options.mqtt, "bench-host/" + options.box);
        settings.box = options.box;
        settings.softwareVersion = line::kVersion;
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

// Who may read the page and /metrics, from the files given; throws
// http::HttpError for a file at fault.
std::shared_ptr<const http::Access> accessOf(const RunOptions& options, Console& console)
{
    if (options.httpAuth.empty() && options.metricsToken.empty())
        return nullptr;
    auto access = std::make_shared<const http::Access>(options.httpAuth, options.metricsToken);
    for (const std::string& warning : access->warnings())
        console.message("bench-host: " + warning);
    return access;
}

std::unique_ptr<web::WebServer> servePage(const RunOptions& options, const reading::MeterDirectory& meters,
                                          std::size_t lines, const reading::PublisherView* published, Console& console)
{
    if (options.http.empty())
        return nullptr;
    web::WebOptions page;
    page.mqtt = published;
    page.site = options.box;
    page.http.hostNames = options.httpHosts;
    page.http.connections = options.httpConnections;
    page.http.listening = [&console](const std::string& url) { console.info("bench-host: the live page is at " + url); };
    // The history file and its log, and each line with a port reopened.
    page.http.reservedDescriptors = 24 + 2 * lines;
    try {
        const http::HttpAddress address = http::parseHttpAddress(options.http);
        page.access = accessOf(options, console);
        const bool loopback = address.host.rfind("127.", 0) == 0 || address.host == "::1";
        if (!loopback && (!page.access || !page.access->asksForUser()))
            console.message("bench-host: the page at " + address.host + " asks no password: anyone on that network "
                            "can read every meter" + (page.access ? "" : " and /metrics") + "; see --http-auth");
        return std::make_unique<web::WebServer>(address, meters, options.historyFile, page);
    } catch (const http::HttpError& error) {
        throw UsageError(error.what());
    }
}

// A failing meter's outage ends where its polling did: the run's end, or a
// reload that dropped it.
void stopsPolling(reading::ReadingSink& outputs, const std::vector<std::shared_ptr<const MeterSlot>>& meters)
{
    for (const auto& meter : meters)
        if (const auto stats = meter->stats(); stats->failuresInRow > 0) {
            const auto now = std::chrono::system_clock::now();
            outputs.changed({meter->identityShared(), now, reading::Elapsed::now(), reading::MeterState::Waiting, "",
                             stats->failuresInRow, now, false});
        }
}

// What a run wires to its fleet: the outputs that follow a reload.
struct Outputs {
    reading::ReadingSink* all = nullptr;
    history::HistorySink* history = nullptr;
    mqtt::MqttSink* broker = nullptr;
};

// The site file read again, and applied without losing a reading: a file
// with a fault is refused with its place, and the running site goes on.
void reload(const std::function<Site()>& reread, Fleet& fleet, const Outputs& outputs, Console& console)
{
    if (!reread) {
        console.message("bench-host: SIGHUP: the site comes from the command line, not from a file: nothing to "
                        "read again");
        return;
    }
    try {
        const Site site = reread();
        const Fleet::Change change = fleet.reload(site);
        outputs.all->cycleEnded();
        stopsPolling(*outputs.all, change.dropped);
        outputs.all->cycleEnded();
        console.message("bench-host: the site was read again: " + change.summary());
        for (const auto& meter : change.dropped)
            console.message("bench-host: " + meter->identity().label() + ": no longer polled: " +
                            pollSummary(*meter->stats()));
        if (outputs.history != nullptr && !change.added.empty())
            outputs.history->polling(runMeters(change.added));
        if (outputs.broker != nullptr)
            outputs.broker->follow(identities(fleet.slots()));
    } catch (const SiteError& error) {
        console.message("bench-host: the site was not read again: " + std::string(error.what()) +
                        "; the running site goes on");
    } catch (const UsageError& error) {
        console.message("bench-host: the site was not read again: " + std::string(error.what()) +
                        "; the running site goes on");
    }
}

// Until every line has ended: the main thread sleeps on the signals and the
// lines' news, and on a terminal wakes twice a second to draw the board.
void watch(RunControl& control, const sigset_t& signals, Console& console, Fleet& fleet,
           const std::function<void()>& onReload)
{
    const int taken = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    auto boardShown = Clock::now() - std::chrono::seconds(1);
    while (control.linesRunning() > 0) {
        pollfd ready[2] = {{taken, POLLIN, 0}, {control.wakeDescriptor(), POLLIN, 0}};
        const int board = console.terminal() ? 500 : -1;
        if (::poll(ready, 2, board) < 0 && errno != EINTR)
            break;
        for (signalfd_siginfo info{}; ::read(taken, &info, sizeof info) == static_cast<ssize_t>(sizeof info);) {
            if (info.ssi_signo == SIGHUP && !control.stopping())
                onReload();
            else if (info.ssi_signo != SIGHUP)
                control.stopAsked();
        }
        control.takeNews();
        if (console.terminal() && Clock::now() - boardShown >= std::chrono::milliseconds(500)) {
            const auto meters = fleet.slots();
            std::vector<std::string> lines;
            for (const auto& meter : meters)
                lines.push_back(statusOf(*meter, meters.size() > 1));
            console.showBoard(std::move(lines));
            boardShown = Clock::now();
        }
    }
    ::close(taken);
}

}  // namespace

int run(const RunOptions& options, const Site& site, int readingsDescriptor, const std::function<Site()>& reread)
{
    const sigset_t signals = blockSignals();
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

    // In this order: the simulated meters outlive the lines polling them,
    // and the outputs outlive both.
    Console console(true, options.quiet);
    // What the devices print goes through the console too, a line at a
    // time, with its meter named.
    if (publishing && publishing->credentials && !publishing->credentials->warning.empty())
        console.message("bench-host: " + publishing->credentials->warning);
    const bool deviceLines = options.deviceOutput.empty() ? options.verbose : options.deviceOutput == "stderr";
    const DeviceOutput devices([&console](const std::string& line) { console.info(line); }, !deviceLines);
    RunControl control(options.count);
    const bool printing = options.stdoutReadings != "off";
    Fleet::Settings fleetSettings;
    fleetSettings.provider = provider.get();
    fleetSettings.console = &console;
    fleetSettings.control = &control;
    fleetSettings.plan = PollPlan{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval)),
                                  options.polls};
    fleetSettings.strictPorts = options.strictPorts;
    fleetSettings.withAnswers = printing;
    // What the history remembers is read through a connection of its own:
    // the writer's is the writer's once the run polls.
    std::optional<history::HistoryStore> reader;
    fleetSettings.remember = [&](const MeterEntry& meter) {
        if (options.historyFile.empty())
            return MeterSlot::Remembered{};
        try {
            if (!reader)
                reader = history::HistoryStore::openForReading(options.historyFile);
            return rememberedOf(*reader, meter);
        } catch (const history::HistoryError&) {
            return MeterSlot::Remembered{};  // a meter that starts afresh
        }
    };
    Fleet fleet(fleetSettings);
    fleet.open(site);
    const auto meters = fleet.slots();

    // The outputs, in their order: the history, standard output, the page,
    // the broker.
    StdoutSink printed(readingsDescriptor, options.raw, options.envelope || site.meterCount() > 1, console);
    std::unique_ptr<mqtt::MqttSink> published;
    if (publishing) {
        publishing->meters = identities(meters);
        publishing->deviceType = meters.front()->deviceType();
        publishing->say = [&console](const std::string& line) { console.message(line); };
        try {
            published = std::make_unique<mqtt::MqttSink>(std::move(*publishing));
        } catch (const mqtt::MqttError& error) {
            throw UsageError(error.what());
        }
    }
    const auto page = servePage(options, fleet, site.lines.size(), published.get(), console);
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
            store->beginRun(keeping.startedAt, runMeters(meters));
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

    if (page) {
        page->watchHistory(kept.get());
        page->start();
    }
    // Faster than the device rebuilds its answer, standard output repeats
    // it; said once, so nobody takes the repeats for the meter's.
    if (printing && options.interval < 1)
        console.message("bench-host: at an interval under 1 s, standard output prints the device's answer, which the "
                        "device rebuilds once a second: a reading may print an earlier poll's values; the history, "
                        "the page, MQTT and /metrics carry each reading's own");
    fleet.start(outputs);
    const Outputs following{&outputs, kept.get(), published.get()};
    watch(control, signals, console, fleet, [&] {
        reload(reread, fleet, following, console);
        if (page && (!options.httpAuth.empty() || !options.metricsToken.empty())) {
            try {
                page->allow(accessOf(options, console));
                console.message("bench-host: the page's users and token were read again");
            } catch (const http::HttpError& error) {
                console.message("bench-host: the page's users and token were not read again: " +
                                std::string(error.what()) + "; those read before still hold");
            }
        }
    });
    fleet.join();
    stopsPolling(outputs, fleet.slots());
    // What waits for the disk is stored and printed before the run is over.
    if (kept)
        kept->close();
    if (published)
        published->close();
    if (page)
        page->stop();
    console.finish();

    const auto polled = fleet.slots();
    for (const auto& meter : polled)
        console.message("bench-host: " + (polled.size() > 1 ? meter->identity().label() + ": " : std::string()) +
                        pollSummary(*meter->stats()));
    if (const auto failure = control.failure()) {
        console.message("bench-host: stopped: " + *failure);
        return 1;
    }
    // A run that ended by itself and read nothing did not do what it was
    // for; one that was asked to stop (a service stopped) did.
    if (!control.asked() &&
        std::none_of(polled.begin(), polled.end(), [](const auto& meter) { return meter->stats()->readings > 0; })) {
        console.message("bench-host: no reading from any meter");
        return 1;
    }
    return 0;
}

}  // namespace tools::bench
