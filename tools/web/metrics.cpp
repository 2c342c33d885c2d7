#include "tools/web/metrics.h"

#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace tools::web {

namespace {

// A label's value: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return escaped;
}

struct Meter {
    std::string labels;  // port="...",unit="2",data_id="102"[,name="..."]
    std::shared_ptr<const reading::MeterStats> stats;
    std::int32_t dataId;
};

class Exposition {
public:
    void family(const std::string& name, const char* type, const std::string& help)
    {
        text += "# HELP " + std::string(kMetricPrefix) + name + " " + help + "\n# TYPE " + kMetricPrefix + name + " " +
                type + "\n";
    }
    void sample(const std::string& name, const std::string& labels, double value)
    {
        text += kMetricPrefix + name + "{" + labels + "} ";
        reading::appendNumber(text, value);
        text += '\n';
    }
    std::string text;
};

}  // namespace

std::string metricsText(const reading::MeterList& views, const reading::PublisherView* mqtt)
{
    std::vector<Meter> meters;
    meters.reserve(views.size());
    for (const auto& view : views) {
        const reading::MeterIdentity& id = view->identity();
        std::string labels = "port=\"" + labelValue(id.port) + "\",unit=\"" + std::to_string(id.unit) + "\",data_id=\"" +
                             std::to_string(id.dataId) + "\"";
        if (!id.name.empty())
            labels += ",name=\"" + labelValue(id.name) + "\"";
        meters.push_back({std::move(labels), view->stats(), id.dataId});
    }
    Exposition out;
    out.text.reserve(meters.size() * 6000);
    // The quantities, in the order a person reads a meter, a family for
    // each kind with its phases as a label; a meter with no reading yet
    // has none.
    for (std::size_t first = 0; first < reading::kQuantities.size();) {
        const std::string family = reading::kQuantities[first].metric;
        std::size_t end = first;
        std::string members;
        while (end < reading::kQuantities.size() && family == reading::kQuantities[end].metric) {
            const reading::QuantityView& quantity = reading::kQuantities[end];
            members += std::string(end == first ? "" : ", ") +
                       (quantity.phase ? std::string(quantity.phase) + ": " : std::string()) + quantity.english + " (" +
                       reading::deviceName(quantity.row) + ")";
            ++end;
        }
        std::string words = family;
        std::replace(words.begin(), words.end(), '_', ' ');
        out.family(family, "gauge",
                   "The meter's " + words + " of its latest reading, as the device publishes it" +
                       (reading::kQuantities[first].phase ? "; by phase, " : ": ") + members);
        for (const Meter& meter : meters)
            if (meter.stats->latest)
                for (std::size_t k = first; k < end; ++k) {
                    const reading::QuantityView& quantity = reading::kQuantities[k];
                    out.sample(family,
                               quantity.phase ? meter.labels + ",phase=\"" + quantity.phase + "\"" : meter.labels,
                               meter.stats->latest->values[quantity.row]);
                }
        first = end;
    }
    out.family("polls_total", "counter", "Polls of the meter");
    for (const Meter& meter : meters)
        out.sample("polls_total", meter.labels, static_cast<double>(meter.stats->polls));
    out.family("readings_total", "counter", "Polls of the meter that gave a reading");
    for (const Meter& meter : meters)
        out.sample("readings_total", meter.labels, static_cast<double>(meter.stats->readings));
    out.family("failed_exchanges_total", "counter", "Polls of the meter that failed, by the failure's kind");
    for (const Meter& meter : meters) {
        // Every kind, seen or not, so that a rate is there from the start;
        // exceptions by the codes seen.
        for (const host::FailureKind& kind : host::kFailureKinds)
            if (kind.error != host::LineError::Exception)
                out.sample("failed_exchanges_total", meter.labels + ",kind=\"" + kind.one + "\"",
                           static_cast<double>(meter.stats->errors.of(kind.error)));
        for (const auto& [code, count] : meter.stats->errors.exceptions())
            out.sample("failed_exchanges_total", meter.labels + ",kind=\"" + host::exceptionName(code) + "\"",
                       static_cast<double>(count));
    }
    out.family("backing_off", "gauge", "1 while the meter is asked less often after failed polls in a row, else 0");
    for (const Meter& meter : meters)
        out.sample("backing_off", meter.labels, meter.stats->backingOff() ? 1 : 0);
    out.family("state", "gauge", "1 for the meter's state after its latest poll, 0 for the others");
    for (const Meter& meter : meters)
        for (const reading::MeterState state : {reading::MeterState::Waiting, reading::MeterState::Reading,
                                                reading::MeterState::Silent, reading::MeterState::BackingOff,
                                                reading::MeterState::PortError})
            out.sample("state", meter.labels + ",state=\"" + reading::stateName(state) + "\"",
                       meter.stats->shownState() == state ? 1 : 0);
    out.family("latest_reading_timestamp_seconds", "gauge", "When the meter's latest reading was taken, in seconds since 1970");
    for (const Meter& meter : meters)
        if (meter.stats->latest)
            out.sample("latest_reading_timestamp_seconds", meter.labels,
                       std::chrono::duration<double>(meter.stats->latest->at.time_since_epoch()).count());
    out.family("exchange_duration_seconds", "histogram", "How long each exchange with the meter took, failed ones too");
    for (const Meter& meter : meters) {
        const reading::ExchangeTimes& times = meter.stats->exchanges;
        for (std::size_t k = 0; k < times.kBounds.size(); ++k) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", times.kBounds[k]);
            out.sample("exchange_duration_seconds_bucket", meter.labels + ",le=\"" + bound + "\"",
                       static_cast<double>(times.atMost[k]));
        }
        out.sample("exchange_duration_seconds_bucket", meter.labels + ",le=\"+Inf\"", static_cast<double>(times.count));
        out.sample("exchange_duration_seconds_sum", meter.labels, times.seconds);
        out.sample("exchange_duration_seconds_count", meter.labels, static_cast<double>(times.count));
    }
    if (mqtt != nullptr) {
        out.family("mqtt_queued_messages", "gauge", "The meter's MQTT messages waiting for the broker");
        std::vector<reading::PublishCounts> counts;
        for (const Meter& meter : meters)
            counts.push_back(mqtt->countsOf(meter.dataId));
        for (std::size_t k = 0; k < meters.size(); ++k)
            out.sample("mqtt_queued_messages", meters[k].labels, static_cast<double>(counts[k].queued));
        out.family("mqtt_dropped_messages_total", "counter",
                   "The meter's MQTT messages dropped as the oldest of a full queue while the broker was away");
        for (std::size_t k = 0; k < meters.size(); ++k)
            out.sample("mqtt_dropped_messages_total", meters[k].labels, static_cast<double>(counts[k].dropped));
        out.family("mqtt_published_messages_total", "counter", "The meter's MQTT messages handed to the broker");
        for (std::size_t k = 0; k < meters.size(); ++k)
            out.sample("mqtt_published_messages_total", meters[k].labels, static_cast<double>(counts[k].published));
        out.text += std::string("# HELP ") + kMetricPrefix + "mqtt_connected 1 while bench-host is connected to its MQTT broker\n# TYPE " +
                    kMetricPrefix + "mqtt_connected gauge\n" + kMetricPrefix + "mqtt_connected " +
                    (mqtt->connected() ? "1" : "0") + "\n";
    }
    return out.text;
}

}  // namespace tools::web
