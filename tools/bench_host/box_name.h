// A box's name: which of several bench hosts on one broker or one
// Prometheus a topic, an id or a series is from.
#pragma once

#include <string>

namespace tools::bench {

// The host's name up to its first dot, as far as a topic level and a Home
// Assistant id may carry it; "bench-host" where it has none.
std::string defaultBoxName();

// Why `name` cannot name a box, for a message; empty when it can. A name is
// 1 to 64 letters, digits, '-' and '_': it goes into MQTT topics, Home
// Assistant's ids and a label.
std::string boxNameProblem(const std::string& name);

}  // namespace tools::bench
