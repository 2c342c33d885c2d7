#include "tools/web/metrics.h"

#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"
#include "tools/text/utf8.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

namespace tools::web {

namespace {

// A label's value: UTF-8 throughout, backslash, double quote and line feed
// escaped.
std::string labelValue(const std::string& given)
{
    std::string escaped;
    // The text is repaired as a whole and can then be taken byte by byte, since no byte of a
    // longer UTF-8 sequence equals one of the three escaped characters. The value a"b becomes
    // a\"b.
    for (const char c : text::utf8Safe(given)) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return escaped;
}

// What the sections need of one meter, gathered once. The statistics are held by shared ownership,
// but identity points into the meter's view, so the views must outlive this.
struct Meter {
    std::string id;  // data_id="102"
    std::shared_ptr<const reading::MeterStats> stats;
    const reading::MeterIdentity* identity;
};

// The text as it grows. Call family() once for a name, before its samples. Samples without labels,
// and those of the quantities, are appended to text directly.
class Exposition {
public:
    // The help is written as it is given, so it must be a single line with no backslash that needs
    // escaping.
    void family(const std::string& name, const char* type, const std::string& help)
    {
        text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const std::string& name, const std::string& labels, double value)
    {
        // The labels come ready made, with their quotes, commas and escapes; only the braces are
        // added here.
        text += name + "{" + labels + "} ";
        reading::appendNumber(text, value);
        text += '\n';
    }
    std::string text;
};

// A quantity's family: its metric's, but a total stands in a family of its
// own, so that a sum over a family's phases is what it says.
bool isTotal(const reading::QuantityView& quantity)
{
    return quantity.phase != nullptr && std::string(quantity.phase) == "total";
}

std::string familyOf(const reading::QuantityView& quantity)
{
    return (isTotal(quantity) ? "total_" : "") + std::string(quantity.metric);
}

// The phase label of a sample, if its family has phases.
std::string phaseLabel(const reading::QuantityView& quantity)
{
    return quantity.phase != nullptr && !isTotal(quantity) ? std::string(",phase=\"") + quantity.phase + "\""
                                                           : std::string();
}

// A quantity's family name as its unit makes it: the base unit, or counts.
struct Named {
    std::string name;
    bool counter;
    const reading::UnitView* unit;  // null: counts
};

Named nameOf(const reading::QuantityView& quantity, const reading::QuantityUnit* unit)
{
    const bool counter = reading::counts(quantity.dimension);
    std::string name = std::string(kMetricPrefix) + familyOf(quantity) + "_" +
                       (unit != nullptr ? unit->unit->baseName : "counts");
    return {counter ? name + "_total" : name, counter, unit != nullptr ? unit->unit : nullptr};
}

// The help of a family: what it is, in what, and where that came from, and
// the device's name of each of its members.
std::string helpOf(std::size_t first, std::size_t end, const Named& named)
{
    const reading::QuantityView& head = reading::kQuantities[first];
    std::string words = familyOf(head);
    std::replace(words.begin(), words.end(), '_', ' ');
    const bool phased = !phaseLabel(head).empty();
    std::string members;
    for (std::size_t k = first; k < end; ++k) {
        const reading::QuantityView& quantity = reading::kQuantities[k];
        members += std::string(k == first ? "" : ", ") +
                   (phased ? std::string(quantity.phase) + ": " : std::string()) + quantity.english + " (" +
                   reading::deviceName(quantity.row) + ")";
    }
    std::string in = named.unit != nullptr
                         ? std::string(" in ") + named.unit->baseName + ", from each meter's unit and scale in "
                                                                       "the site's profile"
                         : std::string(", in counts as the device publishes it: no profile gives its unit");
    // Prometheus names energy in joules, its base unit; a person reads kWh.
    if (named.unit != nullptr && std::string(named.unit->baseName) == "joules")
        in += " (1 kWh = 3.6e6 joules)";
    if (named.unit != nullptr && std::string(named.unit->baseName) == "var_seconds")
        in += " (1 kvarh = 3.6e6 var seconds)";
    return "The meter's " + words + (named.counter ? " register" : "") + " of its latest reading" + in +
           (phased ? "; by phase, " : "; ") + members;
}

void quantities(Exposition& out, const std::vector<Meter>& meters)
{
    // Family by family, in the order a person reads a meter; a family's
    // samples in each unit a profile gives it. Only meters whose latest
    // poll read them: a value that is not current is not shown as one.
    for (std::size_t first = 0; first < reading::kQuantities.size();) {
        std::size_t end = first;
        while (end < reading::kQuantities.size() &&
               familyOf(reading::kQuantities[end]) == familyOf(reading::kQuantities[first]))
            ++end;
        std::map<std::string, std::pair<Named, std::string>> families;  // name: how named, its samples
        for (const Meter& meter : meters) {
            if (meter.stats->state != reading::MeterState::Reading || !meter.stats->latest)
                continue;
            const reading::Profile* profile = meter.identity->profile.get();
            for (std::size_t k = first; k < end; ++k) {
                const reading::QuantityView& quantity = reading::kQuantities[k];
                const reading::Engineering value =
                    reading::engineering(profile, quantity.row, meter.stats->latest->values[quantity.row]);
                const Named named = nameOf(quantity, value.unit);
                auto& family = families.try_emplace(named.name, named, std::string()).first->second;
                family.second += named.name + "{" + meter.id + phaseLabel(quantity) + "} ";
                reading::appendNumber(family.second,
                                      value.unit != nullptr ? value.value * value.unit->unit->toBase : value.value);
                family.second += '\n';
            }
        }
        for (const auto& [name, family] : families) {
            out.family(name, family.first.counter ? "counter" : "gauge", helpOf(first, end, family.first));
            out.text += family.second;
        }
        first = end;
    }
}

void polling(Exposition& out, const std::vector<Meter>& meters)
{
    const std::string meter = kMetricPrefix;
    out.family(meter + "polls_total", "counter", "Polls of the meter");
    for (const Meter& m : meters)
        out.sample(meter + "polls_total", m.id, static_cast<double>(m.stats->polls));
    out.family(meter + "readings_total", "counter", "Polls of the meter that gave a reading");
    for (const Meter& m : meters)
        out.sample(meter + "readings_total", m.id, static_cast<double>(m.stats->readings));
    out.family(meter + "failed_exchanges_total", "counter", "Polls of the meter that failed, by the failure's kind");
    for (const Meter& m : meters) {
        // Every kind, seen or not, so that a rate is there from the start;
        // exceptions by the codes seen.
        for (const serial::FailureKind& kind : serial::kFailureKinds)
            if (kind.error != serial::LineError::Exception)
                out.sample(meter + "failed_exchanges_total", m.id + ",kind=\"" + kind.one + "\"",
                           static_cast<double>(m.stats->errors.of(kind.error)));
        for (const auto& [code, count] : m.stats->errors.exceptions())
            out.sample(meter + "failed_exchanges_total", m.id + ",kind=\"" + serial::exceptionName(code) + "\"",
                       static_cast<double>(count));
    }
    out.family(meter + "backing_off", "gauge", "1 while the meter is asked less often after failed polls in a row, else 0");
    for (const Meter& m : meters)
        out.sample(meter + "backing_off", m.id, m.stats->backingOff() ? 1 : 0);
    out.family(meter + "state", "gauge",
               "1 for the meter's state after its latest poll (before this run's first, the outage it was in when "
               "the run before ended), 0 for the others");
    for (const Meter& m : meters)
        for (const reading::StateView& state : reading::kStates)
            out.sample(meter + "state", m.id + ",state=\"" + state.name + "\"",
                       m.stats->shownState() == state.state ? 1 : 0);
    out.family(meter + "latest_reading_timestamp_seconds", "gauge",
               "When the meter's latest reading was taken, in seconds since 1970; with its state, why its quantities are "
               "not there while it fails");
    for (const Meter& m : meters)
        if (m.stats->latest)
            out.sample(meter + "latest_reading_timestamp_seconds", m.id,
                       std::chrono::duration<double>(m.stats->latest->at.time_since_epoch()).count());
    out.family(meter + "exchange_duration_seconds", "histogram", "How long each exchange with the meter took, failed ones too");
    for (const Meter& m : meters) {
        const reading::ExchangeTimes& times = m.stats->exchanges;
        for (std::size_t k = 0; k < times.kBounds.size(); ++k) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", times.kBounds[k]);
            out.sample(meter + "exchange_duration_seconds_bucket", m.id + ",le=\"" + bound + "\"",
                       static_cast<double>(times.atMost[k]));
        }
        out.sample(meter + "exchange_duration_seconds_bucket", m.id + ",le=\"+Inf\"", static_cast<double>(times.count));
        out.sample(meter + "exchange_duration_seconds_sum", m.id, times.seconds);
        out.sample(meter + "exchange_duration_seconds_count", m.id, static_cast<double>(times.count));
    }
}

void health(Exposition& out, const std::vector<Meter>& meters, const MetricsSources& sources)
{
    const std::string process = kProcessPrefix;
    if (sources.mqtt != nullptr) {
        const std::string meter = kMetricPrefix;
        std::vector<reading::PublishCounts> counts;
        for (const Meter& m : meters)
            counts.push_back(sources.mqtt->countsOf(m.identity->dataId));
        out.family(meter + "mqtt_queued_messages", "gauge", "The meter's MQTT messages waiting for the broker");
        for (std::size_t k = 0; k < meters.size(); ++k)
            out.sample(meter + "mqtt_queued_messages", meters[k].id, static_cast<double>(counts[k].queued));
        out.family(meter + "mqtt_dropped_messages_total", "counter",
                   "The meter's MQTT messages dropped: the oldest of a full queue while the broker was away, and those "
                   "left at the run's end");
        for (std::size_t k = 0; k < meters.size(); ++k)
            out.sample(meter + "mqtt_dropped_messages_total", meters[k].id, static_cast<double>(counts[k].dropped));
        out.family(meter + "mqtt_published_messages_total", "counter",
                   "The meter's MQTT messages the broker acknowledged");
        for (std::size_t k = 0; k < meters.size(); ++k)
            out.sample(meter + "mqtt_published_messages_total", meters[k].id, static_cast<double>(counts[k].published));
        out.family(process + "mqtt_connected", "gauge", "1 while bench-host is connected to its MQTT broker, else 0");
        out.text += process + "mqtt_connected " + (sources.mqtt->connected() ? "1" : "0") + "\n";
    }
    if (sources.history != nullptr) {
        const reading::HistoryHealth history = sources.history->health();
        out.family(process + "history_queued_entries", "gauge",
                   "Readings and changes of state waiting for the history's disk");
        out.text += process + "history_queued_entries " + std::to_string(history.queued) + "\n";
        out.family(process + "history_behind", "gauge", "1 while so much waits for the disk that the lines wait too");
        out.text += process + "history_behind " + (history.behind ? "1" : "0") + "\n";
        out.family(process + "history_held", "gauge", "1 while another program holds the history file");
        out.text += process + "history_held " + (history.held ? "1" : "0") + "\n";
        out.family(process + "history_disk_full", "gauge",
                   "1 while the disk under the history is full, the readings waiting in memory");
        out.text += process + "history_disk_full " + (history.full ? "1" : "0") + "\n";
        out.family(process + "history_commits_total", "counter", "Commits of the history file, each synced once");
        out.text += process + "history_commits_total " + std::to_string(history.commits) + "\n";
        out.family(process + "history_commit_seconds_total", "counter", "The time the history's commits took, in seconds");
        out.text += process + "history_commit_seconds_total ";
        reading::appendNumber(out.text, history.commitSeconds);
        out.text += '\n';
    }
    if (sources.server) {
        const ServerHealth& server = *sources.server;
        out.family(process + "http_connections", "gauge", "The page's connections served now");
        out.text += process + "http_connections " + std::to_string(server.connections) + "\n";
        out.family(process + "http_refused_total", "counter",
                   "Connections to the page answered 503 because every connection was taken");
        out.text += process + "http_refused_total " + std::to_string(server.refused) + "\n";
        out.family(process + "event_clients", "gauge", "The page's clients of its events (open pages)");
        out.text += process + "event_clients " + std::to_string(server.eventClients) + "\n";
        out.family(process + "event_clients_dropped_total", "counter",
                   "Clients of the page's events dropped for falling behind or taking nothing");
        out.text += process + "event_clients_dropped_total " + std::to_string(server.eventClientsDropped) + "\n";
        out.family(process + "http_unsent_bytes", "gauge",
                   "Bytes of the page's answers and events that the kernel holds for clients that have not taken "
                   "them, in bytes");
        out.text += process + "http_unsent_bytes " + std::to_string(server.unsentBytes) + "\n";
    }
}

}  // namespace

std::string metricsText(const reading::MeterList& views, const MetricsSources& sources)
{
    std::vector<Meter> meters;
    meters.reserve(views.size());
    // stats() is called once per meter, so every section reads the same object for it. The id is
    // made of digits and needs no escaping.
    for (const auto& view : views)
        meters.push_back({"data_id=\"" + std::to_string(view->identity().dataId) + "\"", view->stats(), &view->identity()});
    Exposition out;
    // An estimate that only saves reallocations: three meters reserve 18000 bytes, and a longer
    // text still grows past that.
    out.text.reserve(meters.size() * 6000);
    out.family(std::string(kMetricPrefix) + "info", "gauge",
               "1 for each meter of the site, with what names it: the box, its line's port, its unit, its name");
    // The facts are in the labels and the value is a constant 1; data_id, which the other families
    // of a meter carry too, lets a query join them to these names. Site, port and name are free
    // text and so go through labelValue().
    for (const Meter& meter : meters)
        out.sample(std::string(kMetricPrefix) + "info",
                   "site=\"" + labelValue(sources.site) + "\"," + meter.id + ",port=\"" + labelValue(meter.identity->port) +
                       "\",unit=\"" + std::to_string(meter.identity->unit) + "\",name=\"" +
                       labelValue(meter.identity->name) + "\"",
                   1);
    quantities(out, meters);
    polling(out, meters);
    health(out, meters, sources);
    return out.text;
}

}  // namespace tools::web
