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
#include <atomic>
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

// Each output's settings, made whole from the command line and checked
// before a line is opened, or anything of an output: the page's address and
// who may read it, and the broker's settings. Throws UsageError.
struct Plan {
    std::optional<http::HttpAddress> page;
    std::shared_ptr<const http::Access> access;
    std::optional<mqtt::MqttSink::Options> publishing;
};

Plan planOf(const OutputsSettings& run)
{
    Plan plan;
    const RunOptions& options = run.options;
    if (!options.http.empty()) {
        try {
            plan.page = http::parseHttpAddress(options.http);
            plan.access = accessOf(run);
        } catch (const http::HttpError& error) {
            throw UsageError(error.what());
        }
        const bool loopback = plan.page->host.rfind("127.", 0) == 0 || plan.page->host == "::1";
        if (!loopback && (!plan.access || !plan.access->asksForUser()))
            run.message("bench-host: the page at " + plan.page->host + " asks no password: anyone on that network "
                        "can read every meter" + (plan.access ? "" : " and /metrics") + "; see --http-auth");
    }
    plan.publishing = mqttSettings(run);
    if (plan.publishing && plan.publishing->credentials && !plan.publishing->credentials->warning.empty())
        run.message("bench-host: " + plan.publishing->credentials->warning);
    return plan;
}

std::unique_ptr<web::WebServer> servePage(const OutputsSettings& run, const Plan& plan,
                                          const reading::MeterDirectory& meters,
                                          const reading::PublisherView* published)
{
    const RunOptions& options = run.options;
    if (!plan.page)
        return nullptr;
    web::WebOptions page;
    page.mqtt = published;
    page.site = options.box;
    page.access = plan.access;
    page.http.hostNames = options.httpHosts;
    page.http.connections = options.httpConnections;
    // Serving at once is routine; serving after a try that failed is a
    // change, said under --quiet too.
    auto failedFirst = std::make_shared<std::atomic<bool>>(false);
    page.http.listening = [&run, failedFirst](const std::string& url) {
        (failedFirst->exchange(false) ? run.message : run.info)("bench-host: the live page is at " + url);
    };
    // The history file and its log, and each line with a port reopened.
    page.http.reservedDescriptors = 24 + 2 * run.lineCount;
    auto server = std::make_unique<web::WebServer>(*plan.page, meters, options.historyFile, page);
    if (!server->notYetBecause().empty()) {
        failedFirst->store(true);
        run.message("bench-host: cannot serve the page at " + server->url() + " yet (" + server->notYetBecause() +
                    "); trying again every 1 to 30 s");
    }
    return server;
}

class Wired : public RunOutputs {
public:
    explicit Wired(const OutputsSettings& given) : run(given), plan(planOf(run)), publishing(plan.publishing)
    {
        if (!run.options.historyFile.empty()) {
            try {
                // Checked whole beside the polling: a year's file takes
                // minutes to read.
                store = history::HistoryStore::openForAppend(run.options.historyFile,
                                                             history::HistoryStore::Check::Later);
            } catch (const history::HistoryBusy& error) {
                // Passing: not bad input.
                throw std::runtime_error(error.what());
            } catch (const history::HistoryFull&) {
                // Passing too, and waited out: the writer opens it once
                // there is room, the lines polling meanwhile.
                openLater = true;
            } catch (const history::HistoryError& error) {
                throw UsageError(error.what());
            }
        }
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

    reading::ReadingSink& open(const reading::MeterDirectory& directory, const Identities& meters,
                               const std::string& deviceType, reading::ReadingSink* printed) override
    {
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
        page = servePage(run, plan, directory, published.get());
        std::vector<reading::ReadingSink*> afterHistory;
        if (printed != nullptr)
            afterHistory.push_back(printed);
        if (page)
            afterHistory.push_back(page.get());
        if (published)
            afterHistory.push_back(published.get());
        shown.emplace(afterHistory);
        if (store || openLater) {
            history::HistorySink::Options keeping;
            keeping.startedAt = std::chrono::system_clock::now();
            keeping.startedElapsed = reading::Elapsed::now();
            keeping.runMeters = runMeters(meters);
            keeping.capacity = historyCapacity(run.meterCount, run.options.interval);
            keeping.onFailure = run.fail;
            keeping.onRefusal = run.refuse;
            keeping.say = run.message;
            keeping.keepDays = run.options.keepDays;
            keeping.stopping = run.stopping;
            kept = store ? std::make_unique<history::HistorySink>(std::move(*store), *shown, keeping)
                         : std::make_unique<history::HistorySink>(run.options.historyFile, *shown, keeping);
            store.reset();
        }
        if (page)
            page->watchHistory(kept.get());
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

    void keepFor(std::optional<int> days) override
    {
        if (kept)
            kept->keepFor(days);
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
        // The writer's connection is then the file's last, and its close
        // puts the log into the file and removes it: the file alone holds
        // everything.
        reader.reset();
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
    const Plan plan;
    std::optional<history::HistoryStore> store;
    bool openLater = false;  // the disk was full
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

extern "C" __attribute__((visibility("default"))) void bench_host_check_outputs(
    const tools::bench::OutputsSettings& settings, std::vector<std::string>& described)
{
    using namespace tools;
    const bench::Plan plan = bench::planOf(settings);
    const std::string& file = settings.options.historyFile;
    if (!file.empty()) {
        // Read as a reader reads it, which changes nothing; a file not made
        // yet needs a folder it can be made in.
        if (access(file.c_str(), F_OK) == 0) {
            try {
                history::HistoryStore::openForReading(file);
            } catch (const history::HistoryError& error) {
                throw bench::UsageError(error.what());
            }
            described.push_back("the history " + file);
        } else {
            const std::string folder = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
            if (access(folder.c_str(), W_OK) != 0)
                throw bench::UsageError("--history: " + file + " cannot be made: " + folder + ": " + std::strerror(errno));
            described.push_back("the history " + file + ", made at the first reading");
        }
    }
    if (plan.page)
        described.push_back("the live page at " + plan.page->host + ":" + std::to_string(plan.page->port) +
                            (plan.access && plan.access->asksForUser() ? ", for its users" : ""));
    if (plan.publishing)
        described.push_back("MQTT to " + plan.publishing->address.text() +
                            (plan.publishing->discovery ? ", with Home Assistant's discovery" : ""));
}

extern "C" __attribute__((visibility("default"))) void bench_host_run_outputs(
    const tools::bench::OutputsSettings& settings, std::unique_ptr<tools::bench::RunOutputs>& made)
{
    // Wired copies the settings, so the caller's need not outlive this call. If its constructor
    // throws, made keeps what it held.
    made = std::make_unique<tools::bench::Wired>(settings);
}
