// What Home Assistant's MQTT discovery is told of a meter: one device-based
// config a meter (homeassistant/device/ID/config) with its components, a
// sensor per quantity and an enum sensor of the meter's state, and an
// origin that names bench-host. Everything that names a meter names its box
// too, so that two boxes on one broker never take each other's.
#pragma once

#include "tools/reading/reading.h"

#include <string>
#include <vector>

namespace tools::mqtt {

// Where a meter's messages go, as the config names them.
struct MeterTopics {
    std::string reading;
    std::string state;
    std::string availability;
    std::string status;  // the box's
};

struct DiscoveryOrigin {
    std::string box;
    std::string deviceType;
    std::string softwareVersion;  // bench-host's
};

// Home Assistant's device id of a meter: "mirovant_BOX_DATAID".
std::string deviceIdOf(const std::string& box, std::int32_t dataId);
// The config's topic.
std::string discoveryTopic(const std::string& deviceId);
// The config: the device, the origin, and each component's fields.
std::string discoveryConfig(const reading::MeterIdentity& meter, const MeterTopics& topics,
                            const DiscoveryOrigin& origin);
// The per-sensor config topics that releases before 3 January 2027 left
// retained for the meter: cleared, so that Home Assistant is not told of
// each sensor twice.
std::vector<std::string> legacyDiscoveryTopics(const std::string& deviceId);
// The words a meter's state takes on its state topic, which the enum
// sensor lists as its options.
std::vector<std::string> stateWords();

}  // namespace tools::mqtt
