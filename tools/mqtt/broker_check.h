// Why a broker cannot be reached, in words a user can act on: its name not
// known, its port closed, or, over TLS, what is wrong with its certificate.
// libmosquitto says only that a connection failed; this asks again once.
#pragma once

#include "tools/mqtt/mqtt_address.h"

#include <chrono>
#include <string>

namespace tools::mqtt {

// Connects to the broker as bench-host would, and over TLS checks its
// certificate against `caFile` (empty: the system's store) and the host
// name. Empty when nothing is found wrong; never waits longer than `limit`.
std::string brokerTrouble(const MqttAddress& address, const std::string& caFile, std::chrono::milliseconds limit);

}  // namespace tools::mqtt
