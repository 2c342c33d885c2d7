// A run's history, page and broker, wired as the run asked, behind the
// engine's RunOutputs.
#include "meter/record_image.h"
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/outputs.h"
#include "tools/history/history_sink.h"
#include "tools/history/outages.h"
#include "tools/mqtt/mqtt_sink.h"
#include "tools/web/web_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

namespace tools::bench {

namespace {

// About ten seconds of the site's readings may wait for the disk before a
// line waits too; never more than this many.
std::size_t historyCapacity(std::size_t meterCount, double interval)
{
    // 100 meters every 1 s make 100 readings a second, so 1000 places. 5 meters every 10 s need
    // only 5 and get the least, 64; 5000 meters every 1 s would need 50000 and get the most, 4096.
    constexpr std::size_t kLeast = 64, kMost = 4096;
    // The floor of 0.01 s keeps an interval of 0 from dividing by zero: one meter then counts as
    // 100 readings a second.
    const double perSecond = static_cast<double>(meterCount) / std::max(interval, 0.01);
    return std::clamp(static_cast<std::size_t>(std::ceil(10 * perSecond)), kLeast, kMost);
}

// What the history holds of a meter from the runs before this one.
MeterSlot::Remembered rememberedOf(const history::HistoryStore& store, std::int64_t dataId)
{
    MeterSlot::Remembered remembered;
    const history::LastKnown known = history::lastKnown(store, dataId);
    if (known.latest) {
        const auto record = recordOf(known.latest->image.data(), known.latest->image.size());
        const auto at = reading::parseUtcMillis(known.latest->savedAt);
        // The record and its time are taken together or not at all: an image that does not decode,
        // or a time that does not parse, leaves both unset.
        if (record && at) {
            remembered.latest = *record;
            remembered.latestAt = *at;
        }
    }
    if (known.outage) {
        reading::MeterStats::Before before;
        // The stored start is in seconds since the epoch, with a fraction. A duration in double
        // does not convert to the clock's whole ticks by itself, hence the cast, which cuts off
        // what is finer than a tick.
        before.from = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(known.outage->from)));
        before.kind = known.outage->kind;
        // The store keeps the state by name, so it is looked up among the known ones. A name not
        // among them leaves before.state as it was constructed.
        for (const reading::StateView& state : reading::kStates)
            if (known.outage->state == state.name)
                before.state = state.state;
        remembered.outage = before;
    }
    return remembered;
}

// Meters as the history keeps them among a run's.
std::vector<history::RunMeter> runMeters(const Identities& meters)
{
    // Used for the meters a run begins with and, in followed(), for those a reload adds, so both
    // are written in the same form.
    std::vector<history::RunMeter> polled;
    for (const auto& meter : meters)
        polled.push_back({meter->dataId, meter->port, meter->unit});
    return polled;
}

// The MQTT output's settings, all checked before a line is opened.
std::optional<mqtt::MqttSink::Options> mqttSettings(const OutputsSettings& run)
{
    const RunOptions& options = run.options;
    // Without a broker, options that only make sense with one are refused instead of ignored. The
    // first one given is named, in the order listed here.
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
        settings.softwareVersion = run.softwareVersion;
        // A credentials file, if named, is the only source; the environment is asked only when
        // there is none.
        settings.credentials = options.mqttCredentials.empty() ? mqtt::credentialsFromEnvironment()
                                                               : mqtt::readCredentials(options.mqttCredentials);
        if (!options.mqttCa.empty() && !settings.address.tls)
            throw mqtt::MqttError("--mqtt-ca: the broker is reached without TLS (mqtt://); use mqtts://");
        // This tells only whether the file can be read. Whether libmosquitto can use it shows in
        // open(), where the sink is constructed.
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
std::shared_ptr<const http::Access> accessOf(const OutputsSettings& run)
{
    // Null means that neither file was given. servePage() tells this apart from an Access with a
    // token but no users.
    if (run.options.httpAuth.empty() && run.options.metricsToken.empty())
        return nullptr;
    // The files are read anew at each call, which is what lets reloadAccess() pick up changes.
    auto access = std::make_shared<const http::Access>(run.options.httpAuth, run.options.metricsToken);
    for (const std::string& warning : access->warnings())
        run.message("bench-host: " + warning);
    return access;
}

// Gives null when no page was asked for, and callers test for that. The listening callback keeps a
// reference to the run's settings, so they must outlive the server: pass Wired's own copy, not a
// temporary.
std::unique_ptr<web::WebServer> servePage(const OutputsSettings& run, const reading::MeterDirectory& meters,
                                          const reading::PublisherView* published)
{
    const RunOptions& options = run.options;
    if (options.http.empty())
        return nullptr;
    web::WebOptions page;
    page.mqtt = published;
    page.site = options.box;
    page.http.hostNames = options.httpHosts;
    page.http.connections = options.httpConnections;
    page.http.listening = [&run](const std::string& url) { run.info("bench-host: the live page is at " + url); };
    // The history file and its log, and each line with a port reopened.
    page.http.reservedDescriptors = 24 + 2 * run.lineCount;
    try {
        const http::HttpAddress address = http::parseHttpAddress(options.http);
        page.access = accessOf(run);
        const bool loopback = address.host.rfind("127.", 0) == 0 || address.host == "::1";
        // A warning only; the page is served all the same. With just a metrics token the page is
        // still open to all, but the words about /metrics are left out.
        if (!loopback && (!page.access || !page.access->asksForUser()))
            run.message("bench-host: the page at " + address.host + " asks no password: anyone on that network "
                        "can read every meter" + (page.access ? "" : " and /metrics") + "; see --http-auth");
        return std::make_unique<web::WebServer>(address, meters, options.historyFile, page);
    } catch (const http::HttpError& error) {
        throw UsageError(error.what());
    }
}

// The constructor opens the history and checks the broker's settings, open() builds the chain of
// sinks, start() lets the page run, and close() ends them. Readings enter at the history if there
// is one, which hands them on to the printed output, the page and the broker; otherwise they go
// straight to those three.
class Wired : public RunOutputs {
public:
    explicit Wired(const OutputsSettings& given) : run(given)
    {
        if (!run.options.historyFile.empty()) {
            try {
                store = history::HistoryStore::openForAppend(run.options.historyFile);
            } catch (const history::HistoryBusy& error) {
                // Passing: not bad input.
                throw std::runtime_error(error.what());
            } catch (const history::HistoryError& error) {
                throw UsageError(error.what());
            }
        }
        // Settings only: nothing connects until open() constructs the sink.
        publishing = mqttSettings(run);
        if (publishing && publishing->credentials && !publishing->credentials->warning.empty())
            run.message("bench-host: " + publishing->credentials->warning);
    }

    // What the history remembers is read through a connection of its own:
    // the writer's is the writer's once the run polls.
    MeterSlot::Remembered remembered(std::int64_t dataId) override
    {
        if (run.options.historyFile.empty())
            return {};
        try {
            // Opened at the first meter asked about and kept for the rest. If opening fails it
            // stays empty, so the next meter tries again.
            if (!reader)
                reader = history::HistoryStore::openForReading(run.options.historyFile);
            return rememberedOf(*reader, dataId);
        } catch (const history::HistoryError&) {
            return {};  // a meter that starts afresh
        }
    }

    // To be called once: it moves the broker's settings and the store out of their members. The
    // sink returned belongs to this object and is valid only as long as it.
    reading::ReadingSink& open(const reading::MeterDirectory& directory, const Identities& meters,
                               const std::string& deviceType, reading::ReadingSink* printed) override
    {
        // Meters, device type and callback must be set before the construction below, since the
        // sink starts connecting in its constructor.
        if (publishing) {
            publishing->meters = meters;
            publishing->deviceType = deviceType;
            publishing->say = run.message;
            try {
                published = std::make_unique<mqtt::MqttSink>(std::move(*publishing));
            } catch (const mqtt::MqttError& error) {
                throw UsageError(error.what());
            }
        }
        // After the broker's sink, because the page is given a pointer to it; that pointer is null
        // in a run without a broker.
        page = servePage(run, directory, published.get());
        if (page && !page->notYetBecause().empty())
            run.message("bench-host: cannot serve the page at " + page->url() + " yet (" + page->notYetBecause() +
                        "); trying again every 1 to 30 s");
        std::vector<reading::ReadingSink*> afterHistory;
        if (printed != nullptr)
            afterHistory.push_back(printed);
        if (page)
            afterHistory.push_back(page.get());
        if (published)
            afterHistory.push_back(published.get());
        // Emplaced even when the list is empty, so a run with no output at all still has a sink to
        // return. The sequence is given bare pointers; the page and the broker's sink stay owned
        // by their members.
        shown.emplace(afterHistory);
        if (store) {
            history::HistorySink::Options keeping;
            keeping.startedAt = std::chrono::system_clock::now();
            keeping.startedElapsed = reading::Elapsed::now();
            try {
                // The run must be entered before the store is moved into the history's sink below.
                // The file could be opened earlier, so a failure here is not reported as bad
                // usage.
                store->beginRun(keeping.startedAt, runMeters(meters));
            } catch (const history::HistoryError& error) {
                throw std::runtime_error(error.what());
            }
            keeping.capacity = historyCapacity(run.meterCount, run.options.interval);
            keeping.onFailure = run.fail;
            keeping.say = run.message;
            keeping.stopping = run.stopping;
            kept = std::make_unique<history::HistorySink>(std::move(*store), *shown, keeping);
            // A moved-from optional still counts as filled. Emptying it leaves the history's sink
            // as the one holder of the writing connection.
            store.reset();
        }
        // Null when no history is kept. Done here so that the page knows it before start().
        if (page)
            page->watchHistory(kept.get());
        // The two sinks are of different types, so one is cast to their common base for the
        // conditional to have a single type.
        return kept ? static_cast<reading::ReadingSink&>(*kept) : *shown;
    }

    void start() override
    {
        if (page)
            page->start();
    }

    void followed(const Identities& added, const Identities& all) override
    {
        // The history hears only of meters added, while the broker's sink gets the full list, from
        // which it can also tell which were dropped.
        if (kept && !added.empty())
            kept->polling(runMeters(added));
        if (published)
            published->follow(all);
    }

    void reloadAccess() override
    {
        // With neither file given there is nothing to read again, and a page that began without
        // access rules goes on without them.
        if (!page || (run.options.httpAuth.empty() && run.options.metricsToken.empty()))
            return;
        try {
            // The files are read before allow() is called, so one at fault throws first and the
            // page keeps its old rules. At the start the same fault ends the run; here it is only
            // told.
            page->allow(accessOf(run));
            run.message("bench-host: the page's users and token were read again");
        } catch (const http::HttpError& error) {
            run.message("bench-host: the page's users and token were not read again: " + std::string(error.what()) +
                        "; those read before still hold");
        }
    }

    void close() override
    {
        // The history closes first: whatever it still hands on finds the broker's sink and the
        // page open. The tests also let close() be called when open() never was.
        if (kept)
            kept->close();
        if (published)
            published->close();
        if (page)
            page->stop();
    }

private:
    // In this order: what the history hands on outlives it.
    const OutputsSettings run;
    std::optional<history::HistoryStore> store;
    std::optional<history::HistoryStore> reader;
    std::optional<mqtt::MqttSink::Options> publishing;
    // Declared before the page, which holds a pointer to it: members are destroyed in reverse, so
    // the page goes first.
    std::unique_ptr<mqtt::MqttSink> published;
    std::unique_ptr<web::WebServer> page;
    std::optional<reading::SinkSequence> shown;
    std::unique_ptr<history::HistorySink> kept;
};

}  // namespace

}  // namespace tools::bench

extern "C" __attribute__((visibility("default"))) void bench_host_run_outputs(
    const tools::bench::OutputsSettings& settings, std::unique_ptr<tools::bench::RunOutputs>& made)
{
    // Wired copies the settings, so the caller's need not outlive this call. If its constructor
    // throws, made keeps what it held.
    made = std::make_unique<tools::bench::Wired>(settings);
}
