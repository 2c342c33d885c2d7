// The meters in Prometheus's text exposition format, for GET /metrics:
// from what the lines published and what the MQTT output counted, never
// from a device, so that a scrape neither drives a meter nor waits on a
// line.
#pragma once

#include "tools/reading/reading.h"

#include <string>
#include <vector>

namespace tools::web {

// Every metric's name begins so.
constexpr const char* kMetricPrefix = "mirovant_meter_";

// `mqtt` may be null: a run that publishes nowhere.
std::string metricsText(const reading::MeterList& meters, const reading::PublisherView* mqtt);

}  // namespace tools::web
