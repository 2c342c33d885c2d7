#include "tools/bench_host/run.h"

#include "host/plugin_library.h"
#include "tools/bench_host/console.h"
#include "tools/bench_host/device_output.h"
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/fleet.h"
#include "tools/bench_host/installed.h"
#include "tools/bench_host/line_poller.h"
#include "tools/bench_host/outputs.h"
#include "tools/bench_host/service_manager.h"
#include "tools/bench_host/stdout_sink.h"
#include "tools/line/command_line.h"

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

// The type of the devices the provider makes, also before there is one.
std::string deviceTypeOf(const KvelSPDeviceProvider& provider)
{
    const std::unique_ptr<KvelSPDevice> device(provider.create());
    return device->DeviceType();
}

std::vector<std::shared_ptr<const reading::MeterIdentity>> identities(
    const std::vector<std::shared_ptr<const MeterSlot>>& meters)
{
    std::vector<std::shared_ptr<const reading::MeterIdentity>> all;
    for (const auto& meter : meters)
        all.push_back(meter->identityShared());
    return all;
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
    RunOutputs* beyond = nullptr;  // beyond standard output, if any
    bool keepGiven = false;        // --keep, which a site file's "keep" does not change
};

// The outputs end before the fleet whose meters their page reads, also
// when a run ends by an exception.
struct EndsFirst {
    std::unique_ptr<RunOutputs>& outputs;
    ~EndsFirst() { outputs.reset(); }
};

// The site's state in one line, for a service manager's status: how many
// meters stand in each state.
std::string siteStatus(const Fleet& fleet)
{
    const auto meters = fleet.slots();
    if (meters.empty())
        return "no line yet: describe the site in its file, then reload";
    std::string text;
    for (const reading::StateView& state : reading::kStates) {
        const auto count = std::count_if(meters.begin(), meters.end(),
                                         [&](const auto& meter) { return meter->stats()->state == state.state; });
        if (count > 0)
            text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + state.name;
    }
    return std::to_string(meters.size()) + (meters.size() == 1 ? " meter: " : " meters: ") + text;
}

// The site file read again, and applied without losing a reading: a file
// with a fault is refused with its place, and the running site goes on.
// Returns the refusal, if it was refused.
std::optional<std::string> reload(const std::function<Site()>& reread, Fleet& fleet, const Outputs& outputs,
                                  Console& console)
{
    if (!reread) {
        console.message("bench-host: SIGHUP: the site comes from the command line, not from a file: nothing to "
                        "read again");
        return std::nullopt;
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
        if (outputs.beyond != nullptr)
            outputs.beyond->followed(identities(change.added), identities(fleet.slots()));
        if (outputs.beyond != nullptr && !outputs.keepGiven)
            outputs.beyond->keepFor(site.keepDays);
        if (site.lines.empty())
            console.message("bench-host: " + (site.file.empty() ? std::string("the site") : site.file) +
                            " names no line: nothing is polled until it is described and read again");
        return std::nullopt;
    } catch (const SiteError& error) {
        const std::string refused = "the site was not read again: " + std::string(error.what());
        console.message("bench-host: " + refused + "; the running site goes on");
        return refused;
    } catch (const UsageError& error) {
        const std::string refused = "the site was not read again: " + std::string(error.what());
        console.message("bench-host: " + refused + "; the running site goes on");
        return refused;
    }
}

// Until every line has ended: the main thread sleeps on the signals and the
// lines' news, and on a terminal wakes twice a second to draw the board.
void watch(RunControl& control, const sigset_t& signals, Console& console, Fleet& fleet, ServiceManager& manager,
           std::string& toldStatus, const std::function<void()>& onReload)
{
    const int taken = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    auto boardShown = Clock::now() - std::chrono::seconds(1);
    // A service manager hears how the site stands now and then, and, if it
    // keeps a watchdog, that the run is alive twice a period, as long as no
    // line is stuck in an exchange.
    const auto watchdog = manager.watchdog();
    const auto told = std::chrono::duration_cast<Clock::duration>(
        watchdog ? std::min<std::chrono::microseconds>(*watchdog / 2, std::chrono::seconds(5)) : std::chrono::seconds(5));
    auto toldAt = Clock::now();
    // A site of no line waits for a reload that gives it some, or a stop.
    while (control.linesRunning() > 0 || (fleet.lineCount() == 0 && !control.stopping())) {
        pollfd ready[2] = {{taken, POLLIN, 0}, {control.wakeDescriptor(), POLLIN, 0}};
        int wait = console.terminal() ? 500 : -1;
        if (manager.listening()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(toldAt + told - Clock::now());
            wait = static_cast<int>(std::max<long long>(0, std::min<long long>(wait < 0 ? left.count() : wait, left.count())));
        }
        if (::poll(ready, 2, wait) < 0 && errno != EINTR)
            break;
        if (manager.listening() && Clock::now() - toldAt >= told) {
            toldAt = Clock::now();
            if (watchdog && !fleet.anyStuck())
                manager.alive();
            if (const std::string now = siteStatus(fleet); now != toldStatus) {
                toldStatus = now;
                manager.status(toldStatus);
            }
        }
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
    if (site.lines.empty() && (options.count != 0 || options.polls != 0))
        throw UsageError((site.file.empty() ? std::string("the site") : site.file) +
                         " names no line: with --count or --polls nothing would be polled, nor end the run");
    const sigset_t signals = blockSignals();
    raiseFileLimit();
    const host::PluginLibrary library(options.plugin.empty() ? defaultPlugin() : options.plugin);
    const auto provider = library.deviceProvider();

    // In this order: the simulated meters outlive the lines polling them,
    // and standard output outlives both; the other outputs end before the
    // fleet (EndsFirst below).
    Console console(true, options.quiet);
    RunControl control(options.count);
    const bool printing = options.stdoutReadings != "off";
    StdoutSink printed(readingsDescriptor, options.raw, options.envelope || site.meterCount() > 1, console);
    std::unique_ptr<RunOutputs> beyond;
    if (asksForOutputs(options)) {
        OutputsSettings settings = outputsSettingsOf(options, site);
        settings.message = [&console](const std::string& line) { console.message(line); };
        settings.info = [&console](const std::string& line) { console.info(line); };
        settings.fail = [&control](const std::string& why) { control.fail(why); };
        settings.refuse = [&control](const std::string& why) { control.refuse(why); };
        settings.stopping = [&control] { return control.stopping(); };
        beyond = loadRunOutputs(settings);
    }
    // What the devices print goes through the console too, a line at a
    // time, with its meter named.
    const bool deviceLines = options.deviceOutput.empty() ? options.verbose : options.deviceOutput == "stderr";
    const DeviceOutput devices([&console](const std::string& line) { console.info(line); }, !deviceLines);
    Fleet::Settings fleetSettings;
    fleetSettings.provider = provider.get();
    fleetSettings.console = &console;
    fleetSettings.control = &control;
    fleetSettings.plan = PollPlan{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval)),
                                  options.polls};
    fleetSettings.strictPorts = options.strictPorts;
    fleetSettings.withAnswers = printing;
    fleetSettings.remember = [&beyond](const MeterEntry& meter) {
        return beyond ? beyond->remembered(meter.dataId) : MeterSlot::Remembered{};
    };
    Fleet fleet(fleetSettings);
    const EndsFirst outputsEnd{beyond};
    fleet.open(site);
    const auto meters = fleet.slots();
    if (site.lines.empty())
        console.message("bench-host: " + (site.file.empty() ? std::string("the site") : site.file) +
                        " names no line yet: describe the site's lines and meters there (as in the example beside "
                        "it), then read it again with SIGHUP (systemctl reload bench-host); nothing is polled "
                        "meanwhile");

    // The outputs, in their order: the history, standard output, the page,
    // the broker.
    reading::SinkSequence shown(printing ? std::vector<reading::ReadingSink*>{&printed}
                                         : std::vector<reading::ReadingSink*>{});
    reading::ReadingSink& outputs =
        beyond ? beyond->open(fleet, identities(meters), deviceTypeOf(*provider), printing ? &printed : nullptr)
               : shown;
    if (beyond)
        beyond->start();
    // Faster than the device rebuilds its answer, standard output repeats
    // it; said once, so nobody takes the repeats for the meter's.
    if (printing && options.interval < 1)
        console.message("bench-host: at an interval under 1 s, standard output prints the device's answer, which the "
                        "device rebuilds once a second: a reading may print an earlier poll's values; the history, "
                        "the page, MQTT and /metrics carry each reading's own");
    fleet.start(outputs);
    ServiceManager manager;
    if (!manager.trouble().empty())
        console.message("bench-host: " + manager.trouble());
    // The site's state as the manager was last told it: a change from it
    // is told, whenever it came (the meters may all read before the
    // watch begins).
    std::string toldStatus = siteStatus(fleet);
    manager.ready(toldStatus);
    const Outputs following{&outputs, beyond.get(), options.keepDays.has_value()};
    watch(control, signals, console, fleet, manager, toldStatus, [&] {
        manager.reloading("reading the site again");
        const auto refused = reload(reread, fleet, following, console);
        if (beyond)
            beyond->reloadAccess();
        toldStatus = siteStatus(fleet);
        manager.ready(refused ? *refused + "; " + toldStatus : toldStatus);
    });
    manager.stopping("stopping: " + siteStatus(fleet));
    fleet.join();
    stopsPolling(outputs, fleet.slots());
    // What waits for the disk is stored and printed before the run is over.
    if (beyond)
        beyond->close();
    console.finish();

    const auto polled = fleet.slots();
    for (const auto& meter : polled)
        console.message("bench-host: " + (polled.size() > 1 ? meter->identity().label() + ": " : std::string()) +
                        pollSummary(*meter->stats()));
    if (const auto failure = control.failure()) {
        console.message("bench-host: stopped: " + *failure);
        return control.refused() ? 2 : 1;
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
