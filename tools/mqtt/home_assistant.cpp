#include "tools/mqtt/home_assistant.h"

#include "tools/reading/profile.h"
#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"

#include <cctype>

namespace tools::mqtt {

namespace {

// Home Assistant's entity ids are lower case letters, digits and _.
std::string entitySlug(std::string text)
{
    for (char& c : text)
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                         : '_';
    return text;
}

std::string availabilityOf(const std::vector<std::string>& topics)
{
    std::string list = "[";
    for (const std::string& topic : topics)
        list += (list.size() > 1 ? ",{\"topic\":" : "{\"topic\":") + reading::jsonString(topic) + "}";
    return list + "]";
}

// A quantity's sensor, as Home Assistant's MQTT sensor documentation lists
// the fields: the unit, class and precision the profile gives (without
// one, the device's own decimals), the state class by what the quantity
// is, and an availability of two topics, the box's and the meter's, both
// of which must say "online".
std::string sensorOf(const reading::QuantityView& quantity, const reading::Profile* profile, const std::string& device,
                     const MeterTopics& topics)
{
    const std::string id = reading::quantityId(quantity);
    const std::string uniqueId = device + "_" + id;
    std::string config = "{\"platform\":\"sensor\",\"name\":" +
                         reading::jsonString(std::string(quantity.english) + " (" + reading::deviceName(quantity.row) +
                                             ")") +
                         ",\"unique_id\":" + reading::jsonString(uniqueId) +
                         ",\"default_entity_id\":" + reading::jsonString("sensor." + entitySlug(uniqueId)) +
                         ",\"state_topic\":" + reading::jsonString(topics.reading) +
                         ",\"value_template\":" + reading::jsonString("{{ value_json.quantities." + id + " }}") +
                         ",\"state_class\":" +
                         (reading::counts(quantity.dimension) ? "\"total_increasing\"" : "\"measurement\"");
    const reading::Engineering unit = reading::engineering(profile, quantity.row, 0);
    int precision = reading::precisionOf(1.0 / static_cast<double>(kMeterSignals[quantity.row].divisor));
    if (unit.unit != nullptr) {
        if (*unit.unit->unit->symbol != '\0')
            config += ",\"unit_of_measurement\":" + reading::jsonString(unit.unit->unit->symbol);
        if (unit.unit->unit->homeAssistantClass != nullptr)
            config += ",\"device_class\":" + reading::jsonString(unit.unit->unit->homeAssistantClass);
        precision = unit.unit->precision;
    }
    // Counts are shown with the decimals the device gives them: a value it
    // divides by 1000 keeps its three.
    config += ",\"suggested_display_precision\":" + std::to_string(precision);
    config += ",\"availability\":" + availabilityOf({topics.status, topics.availability}) +
              ",\"availability_mode\":\"all\"}";
    return config;
}

// The meter's state as an enum sensor: it stays available while the meter
// fails, which is when it matters, so only the box's status gates it.
std::string stateSensorOf(const std::string& device, const MeterTopics& topics)
{
    std::string options = "[";
    for (const std::string& word : stateWords())
        options += (options.size() > 1 ? "," : "") + reading::jsonString(word);
    options += "]";
    const std::string uniqueId = device + "_state";
    return "{\"platform\":\"sensor\",\"name\":\"state\",\"unique_id\":" + reading::jsonString(uniqueId) +
           ",\"default_entity_id\":" + reading::jsonString("sensor." + entitySlug(uniqueId)) +
           ",\"state_topic\":" + reading::jsonString(topics.state) +
           ",\"value_template\":\"{{ value_json.state }}\",\"device_class\":\"enum\",\"options\":" + options +
           ",\"entity_category\":\"diagnostic\",\"availability\":" + availabilityOf({topics.status}) + "}";
}

}  // namespace

std::string deviceIdOf(const std::string& box, std::int32_t dataId)
{
    return "mirovant_" + box + "_" + std::to_string(dataId);
}

std::string discoveryTopic(const std::string& deviceId) { return "homeassistant/device/" + deviceId + "/config"; }

std::vector<std::string> stateWords()
{
    std::vector<std::string> words;
    for (const reading::StateView& state : reading::kStates)
        words.emplace_back(state.name);
    words.emplace_back("stopped");
    return words;
}

std::string discoveryConfig(const reading::MeterIdentity& meter, const MeterTopics& topics,
                            const DiscoveryOrigin& origin)
{
    const std::string device = deviceIdOf(origin.box, meter.dataId);
    std::string config =
        "{\"device\":{\"identifiers\":[" + reading::jsonString(device) + "],\"name\":" +
        reading::jsonString(meter.name.empty() ? "meter " + std::to_string(meter.dataId) + " at " + origin.box
                                               : meter.name) +
        ",\"manufacturer\":\"Mirovant\",\"model\":" + reading::jsonString(origin.deviceType) +
        ",\"sw_version\":" + reading::jsonString("bench-host " + origin.softwareVersion) +
        "},\"origin\":{\"name\":\"bench-host\",\"sw_version\":" + reading::jsonString(origin.softwareVersion) +
        "},\"components\":{";
    for (const reading::QuantityView& quantity : reading::kQuantities)
        config += reading::jsonString(reading::quantityId(quantity)) + ":" +
                  sensorOf(quantity, meter.profile.get(), device, topics) + ",";
    config += "\"state\":" + stateSensorOf(device, topics) + "},\"qos\":1}";
    return config;
}

std::vector<std::string> legacyDiscoveryTopics(const std::string& deviceId)
{
    std::vector<std::string> topics;
    for (const reading::QuantityView& quantity : reading::kQuantities)
        topics.push_back("homeassistant/sensor/" + deviceId + "/" + reading::quantityId(quantity) + "/config");
    return topics;
}

}  // namespace tools::mqtt
