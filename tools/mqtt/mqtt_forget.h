// What a box left retained on a broker, found and cleared: its status, its
// meters' state and availability, and Home Assistant's configs of them, for
// a box removed for good (or, by dataId, a meter).
#pragma once

#include "tools/mqtt/mqtt_address.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tools::mqtt {

struct ForgetOptions {
    MqttAddress address;  // its prefix the box's
    std::optional<Credentials> credentials;
    std::string caFile;   // for mqtts: empty takes the system's store
    std::string box;      // Home Assistant's ids name it
    std::vector<std::int32_t> dataIds;  // only these meters' (the box's status stays); all when empty
};

// The topics cleared, each acknowledged by the broker. Throws MqttError
// when the broker cannot be reached or refuses, or does not acknowledge.
std::vector<std::string> forgetRetained(const ForgetOptions& options);

}  // namespace tools::mqtt
