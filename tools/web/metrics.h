// The meters in Prometheus's text exposition format, for GET /metrics:
// from what the lines published and what the outputs counted, never from a
// device, so that a scrape neither drives a meter nor waits on a line.
//
// A meter's quantities are named in the base unit its profile gives them
// (`mirovant_meter_phase_voltage_volts`), or say that they are counts where
// no profile gives one; energy registers are counters. They are there only
// while the meter's latest poll read it: a silent meter's values are not
// repeated as if current, and its state and the time of its latest reading
// say why. One `mirovant_meter_info` series a meter carries what names it
// (site, port, unit, name); every other series carries its data_id alone,
// so that renaming a meter breaks no series. The process's own health is
// under `bench_host_`.
#pragma once

#include "tools/reading/reading.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools::web {

// Every meter's metric begins so, and the process's own so.
constexpr const char* kMetricPrefix = "mirovant_meter_";
constexpr const char* kProcessPrefix = "bench_host_";

// How the page's server stands.
struct ServerHealth {
    std::size_t connections = 0;     // served now
    std::uint64_t refused = 0;       // answered 503: every connection taken
    std::size_t eventClients = 0;
    std::uint64_t eventClientsDropped = 0;
    std::size_t unsentBytes = 0;  // answers' bytes the kernel holds for clients that have not taken them
};

struct MetricsSources {
    std::string site;                               // the box's name
    const reading::PublisherView* mqtt = nullptr;   // the MQTT output, if the run publishes
    const reading::HistoryView* history = nullptr;  // the history's writer, if the run keeps one
    std::optional<ServerHealth> server;
};

std::string metricsText(const reading::MeterList& meters, const MetricsSources& sources);

}  // namespace tools::web
