// The MQTT output against Debian's mosquitto, started by each test on
// loopback and stopped by its pid, with mosquitto_sub as the subscriber.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/outside_servers.h"
#include "tests/tools/web_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A profile for meter-sim's meter that scales: volts in tenths, hertz in
// hundredths, energy in kWh; the rest left in counts.
const std::string kProfile = R"({"A相相电压": {"unit": "V", "scale": 0.1}, "频率测量": {"unit": "Hz", "scale": 0.01},
    "有功电能测量": {"unit": "kWh", "scale": 0.01}})";

// The readings a history file holds, oldest first, as the device would
// publish each from its stored image.
std::vector<Json::Value> storedReadings(const std::string& history)
{
    Process stored(benchHost({"history", "--jsonl", history}));
    EXPECT_EQ(stored.wait(), 0) << stored.err();
    std::vector<Json::Value> all;
    for (const std::string& line : linesOf(stored.out()))
        all.push_back(parseJson(line));
    return all;
}

// Whether every member of a reading's object has the stored value.
::testing::AssertionResult sameValues(const Json::Value& shown, const Json::Value& stored)
{
    for (const std::string& name : shown.getMemberNames())
        if (shown[name] != stored[name])
            return ::testing::AssertionFailure() << name << ": " << shown[name] << " shown, " << stored[name] << " stored";
    return ::testing::AssertionSuccess();
}

// The readings of the page's event stream until the server closes it.
std::vector<Json::Value> pageReadings(const std::string& stream)
{
    std::vector<Json::Value> all;
    const std::string mark = "event: reading\n";
    for (auto at = stream.find(mark); at != std::string::npos; at = stream.find(mark, at + 1)) {
        const auto data = stream.find("data: ", at);
        all.push_back(parseJson(stream.substr(data + 6, stream.find('\n', data) - data - 6)));
    }
    return all;
}

TEST(Mqtt, EachReadingArrivesWithItsOwnStoredValuesInItsUnitsAndAStopSaysSo)
{
    Broker broker;
    Subscriber subscriber(broker, "site/#");
    MeterSim sim;
    const TempFile config("{\"profile\": " + kProfile + "}", ".json");
    const TempPath history(".db");
    // Faster than the device rebuilds its answer: standard output repeats
    // it, every other output has each reading's own.
    Served served({"--port", sim.port(), "--count", "8", "--interval", "0.2", "--config", config.path(), "--history",
                   history.path(), "--mqtt", broker.url("site")});
    RawConnection events(served.port);
    ASSERT_TRUE(events.send(getRequest("/events")));
    ASSERT_EQ(served.process().wait(), 0) << served.process().err();
    EXPECT_EQ(countOf(served.process().err(), "rebuilds once a second"), 1u) << served.process().err();
    const std::vector<Json::Value> shownOnPage = pageReadings(events.rest());
    ASSERT_TRUE(subscriber.waitFor("site/status", "offline", 5s)) << served.process().err();

    const std::vector<Json::Value> stored = storedReadings(history.path());
    ASSERT_EQ(stored.size(), 8u);
    ASSERT_EQ(linesOf(served.process().out()).size(), 8u);
    const auto published = subscriber.payloads("site/1/reading");
    ASSERT_EQ(published.size(), stored.size()) << "every reading, once";
    for (std::size_t k = 0; k < stored.size(); ++k) {
        const Json::Value message = parseJson(published[k]);
        EXPECT_TRUE(sameValues(message["reading"], stored[k])) << "reading " << k;
        EXPECT_EQ(message["reading"].size(), 30u);
        const std::string time = message["time"].asString();
        EXPECT_EQ(time.size(), 24u) << time;
        EXPECT_EQ(time.back(), 'Z') << "in UTC: " << time;
        // The values in the profile's units; counts where it gives none.
        const Json::Value& in = message["quantities"];
        EXPECT_NEAR(in["phase_voltage_a"].asDouble(), stored[k]["A相相电压"].asDouble() * 0.1, 1e-9);
        EXPECT_NEAR(in["frequency"].asDouble(), stored[k]["频率测量"].asDouble() * 0.01, 1e-9);
        // The device's float, to the decimals its register holds.
        EXPECT_NEAR(in["active_energy"].asDouble(), stored[k]["有功电能测量"].asDouble() * 0.01, 1e-7);
        EXPECT_EQ(in["phase_voltage_b"].asDouble(), stored[k]["B相相电压"].asDouble());
        EXPECT_EQ(in.size(), 29u);
    }
    // The page's events: the last readings at least, each its own.
    ASSERT_GE(shownOnPage.size(), 4u);
    for (std::size_t k = 0; k < shownOnPage.size(); ++k)
        EXPECT_TRUE(sameValues(shownOnPage[k]["reading"], stored[stored.size() - shownOnPage.size() + k]))
            << "page reading " << k;

    // Presence, availability and states, in their order; the stop said.
    EXPECT_EQ(subscriber.payloads("site/status"), (std::vector<std::string>{"online", "offline"}));
    EXPECT_EQ(subscriber.payloads("site/1/availability"), (std::vector<std::string>{"online", "offline"}));
    const auto states = subscriber.payloads("site/1/state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(parseJson(states[0])["state"], "reading");
    EXPECT_EQ(parseJson(states[1])["state"], "stopped");
    EXPECT_EQ(parseJson(states[1])["dataId"], 1);
}

// Many meters back to back: the broker acknowledges a message while the
// next ones are still being handed over, and each is counted once, as
// acknowledged, whichever came first.
TEST(Mqtt, EveryReadingOfManyMetersBackToBackIsAcknowledgedAndNoneSaidDropped)
{
    Broker broker;
    Subscriber subscriber(broker, "fast/+/reading");
    std::string units;
    constexpr int kMeters = 32, kPolls = 40;
    for (int unit = 1; unit <= kMeters; ++unit)
        units += (unit == 1 ? "" : ",") + std::to_string(unit);
    Process host(benchHost({"--unit", units, "--interval", "0", "--polls", std::to_string(kPolls), "--stdout", "off",
                            "--mqtt", broker.url("fast")}));
    ASSERT_EQ(host.wait(60s), 0) << host.err();
    EXPECT_EQ(countOf(host.err(), "dropped"), 0u) << host.err();
    const auto readings = [&] {
        const auto all = subscriber.messages();
        return std::count_if(all.begin(), all.end(), [](const std::string& line) { return line.rfind("fast/", 0) == 0; });
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readings() < kMeters * kPolls && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readings(), kMeters * kPolls);
}

// What Home Assistant's MQTT documentation lists: each field of a sensor
// and its type, the units each device class takes, what a device block and
// an origin may hold, and the words a meter's state takes.
struct Field {
    const char* name;
    Json::ValueType type;
};
constexpr Field kSensorFields[] = {
    {"platform", Json::stringValue},      {"name", Json::stringValue},
    {"unique_id", Json::stringValue},     {"default_entity_id", Json::stringValue},
    {"state_topic", Json::stringValue},   {"value_template", Json::stringValue},
    {"state_class", Json::stringValue},   {"unit_of_measurement", Json::stringValue},
    {"device_class", Json::stringValue},  {"suggested_display_precision", Json::intValue},
    {"availability", Json::arrayValue},   {"availability_mode", Json::stringValue},
    {"options", Json::arrayValue},        {"entity_category", Json::stringValue},
};
constexpr const char* kDeviceFields[] = {"identifiers", "connections", "manufacturer", "model", "model_id", "name",
                                         "serial_number", "suggested_area", "sw_version", "hw_version", "via_device",
                                         "configuration_url"};
constexpr const char* kOriginFields[] = {"name", "sw_version", "support_url"};
const std::map<std::string, std::set<std::string>> kClassUnits{
    {"voltage", {"V", "mV", "µV", "kV", "MV"}},   {"current", {"A", "mA"}},
    {"power", {"mW", "W", "kW", "MW", "GW", "TW"}}, {"reactive_power", {"mvar", "var", "kvar"}},
    {"apparent_power", {"mVA", "VA", "kVA"}},     {"power_factor", {"%", ""}},
    {"energy", {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh"}},
    {"reactive_energy", {"varh", "kvarh"}},       {"frequency", {"Hz", "kHz", "MHz", "GHz"}},
};
const std::set<std::string> kStateWords{"reading", "silent", "backing off", "port error", "stopped"};

// Whether text is one or more characters, each of them in allowed.
bool madeOf(const std::string& text, const std::string& allowed)
{
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}
const std::string kLowerId = "abcdefghijklmnopqrstuvwxyz0123456789_";
const std::string kTopicWord = kLowerId + "ABCDEFGHIJKLMNOPQRSTUVWXYZ-";

// What stands between prefix and suffix in text, when text has both.
std::optional<std::string> between(const std::string& text, const std::string& prefix, const std::string& suffix)
{
    if (text.size() < prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

template <std::size_t N>
bool listed(const char* const (&names)[N], const std::string& name)
{
    return std::find_if(std::begin(names), std::end(names), [&](const char* each) { return name == each; }) !=
           std::end(names);
}

::testing::AssertionResult documentedSensor(const std::string& key, const Json::Value& config)
{
    auto fail = [&] { return ::testing::AssertionFailure() << key << ": "; };
    if (!madeOf(key, kLowerId))
        return fail() << "a component's key is its object id";
    for (const std::string& name : config.getMemberNames()) {
        const auto field = std::find_if(std::begin(kSensorFields), std::end(kSensorFields),
                                        [&](const Field& each) { return name == each.name; });
        if (field == std::end(kSensorFields))
            return fail() << name << " is no field of an MQTT sensor";
        if (!config[name].isConvertibleTo(field->type) || config[name].type() == Json::nullValue)
            return fail() << name << " has the wrong type";
    }
    for (const char* required : {"platform", "unique_id", "state_topic", "value_template", "availability"})
        if (!config.isMember(required))
            return fail() << "no " << required;
    if (config["platform"] != "sensor")
        return fail() << "platform " << config["platform"];
    const auto entity = between(config["default_entity_id"].asString(), "sensor.", "");
    if (!entity || !madeOf(*entity, kLowerId))
        return fail() << "default_entity_id " << config["default_entity_id"];
    for (const Json::Value& each : config["availability"])
        if (!each.isObject() || !each["topic"].isString() || each.size() != 1)
            return fail() << "availability entry " << each;
    if (config["device_class"] == "enum") {
        // The meter's state: every word it takes is an option, and it has
        // no unit nor state class.
        std::set<std::string> options;
        for (const Json::Value& option : config["options"])
            options.insert(option.asString());
        if (options != kStateWords && !std::includes(options.begin(), options.end(), kStateWords.begin(), kStateWords.end()))
            return fail() << "options " << config["options"];
        if (config.isMember("unit_of_measurement") || config.isMember("state_class"))
            return fail() << "an enum sensor with a unit or a state class";
        return ::testing::AssertionSuccess();
    }
    const std::string stateClass = config["state_class"].asString();
    if (stateClass != "measurement" && stateClass != "total" && stateClass != "total_increasing")
        return fail() << "state_class " << stateClass;
    if (config.isMember("device_class")) {
        const auto units = kClassUnits.find(config["device_class"].asString());
        if (units == kClassUnits.end())
            return fail() << "device_class " << config["device_class"];
        if (units->second.count(config.get("unit_of_measurement", "").asString()) == 0)
            return fail() << config["unit_of_measurement"] << " is no unit of " << units->first;
        // The energy dashboard takes energy that counts up, and only that.
        if ((units->first == "energy" || units->first == "reactive_energy") && stateClass == "measurement")
            return fail() << "energy as a measurement";
    }
    if (config.get("availability_mode", "latest").asString() != "all")
        return fail() << "availability_mode: a silent meter must make its sensors unavailable";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult documented(const std::string& topic, const Json::Value& config)
{
    auto fail = [&] { return ::testing::AssertionFailure() << topic << ": "; };
    const auto id = between(topic, "homeassistant/device/", "/config");
    if (!id || !madeOf(*id, kTopicWord))
        return fail() << "not a device's discovery topic";
    for (const std::string& name : config.getMemberNames())
        if (name != "device" && name != "origin" && name != "components" && name != "qos")
            return fail() << name << " is no field of a device's discovery";
    for (const std::string& name : config["device"].getMemberNames())
        if (!listed(kDeviceFields, name))
            return fail() << "device." << name << " is no field of a device";
    if (!config["device"]["identifiers"].isArray() || config["device"]["identifiers"].empty())
        return fail() << "no device identifiers";
    for (const std::string& name : config["origin"].getMemberNames())
        if (!listed(kOriginFields, name))
            return fail() << "origin." << name << " is no field of an origin";
    if (!config["origin"]["name"].isString())
        return fail() << "an origin without its name";
    if (!config["components"].isObject() || config["components"].empty())
        return fail() << "no components";
    for (const std::string& key : config["components"].getMemberNames())
        if (const auto checked = documentedSensor(key, config["components"][key]); !checked)
            return fail() << checked.message();
    return ::testing::AssertionSuccess();
}

TEST(Mqtt, DiscoveryIsAsHomeAssistantDocumentsItWithTheShippedProfilesUnits)
{
    Broker broker;
    Subscriber subscriber(broker, "#");
    MeterSim sim({"--unit", "1,2"});
    const std::string profile = std::string(MPM_EXAMPLES) + "/meter-sim.profile.json";
    const TempFile config("{\"lines\": [{\"port\": \"" + sim.port() + "\", \"meters\": [{\"unit\": 1, \"dataId\": 101, "
                              "\"name\": \"西配电室\", \"profile\": \"" + profile + "\"}, {\"unit\": 2, \"dataId\": 102}]}]}",
                          ".json");
    Process host(benchHost({"--config", config.path(), "--count", "2", "--interval", "0.2", "--mqtt",
                            broker.url("site"), "--mqtt-discovery", "--site", "box-a"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    ASSERT_TRUE(subscriber.waitFor("site/status", "offline", 5s)) << host.err();

    std::map<std::string, Json::Value> configs;
    for (const std::string& line : subscriber.messages())
        if (line.rfind("homeassistant/device/", 0) == 0)
            configs[line.substr(0, line.find(' '))] = parseJson(line.substr(line.find(' ') + 1));
    ASSERT_EQ(configs.size(), 2u) << "one config a meter";
    const Json::Value reading = parseJson(subscriber.payloads("site/101/reading").back());
    std::set<std::string> uniqueIds;
    for (const auto& [topic, config] : configs) {
        EXPECT_TRUE(documented(topic, config));
        const bool first = topic == "homeassistant/device/mirovant_box-a_101/config";
        const std::string dataId = first ? "101" : "102";
        EXPECT_EQ(config["origin"]["name"], "bench-host");
        EXPECT_FALSE(config["origin"]["sw_version"].asString().empty());
        const Json::Value& device = config["device"];
        EXPECT_EQ(device["identifiers"][0], "mirovant_box-a_" + dataId);
        EXPECT_EQ(device["manufacturer"], "Mirovant");
        EXPECT_FALSE(device["model"].asString().empty());
        EXPECT_NE(device["sw_version"].asString().find("bench-host "), std::string::npos);
        EXPECT_FALSE(device.isMember("hw_version")) << "the port is no hardware version";
        if (first) {
            EXPECT_EQ(device["name"], "西配电室");
        }
        const Json::Value& components = config["components"];
        EXPECT_EQ(components.size(), 29u + 1u) << "a sensor a quantity, and the meter's state";
        for (const std::string& key : components.getMemberNames()) {
            const Json::Value& sensor = components[key];
            uniqueIds.insert(sensor["unique_id"].asString());
            EXPECT_EQ(sensor["availability"][0]["topic"], "site/status");
            if (key == "state") {
                EXPECT_EQ(sensor["state_topic"], "site/" + dataId + "/state");
                EXPECT_EQ(sensor["availability"].size(), 1u) << "a failing meter's state stays available";
                continue;
            }
            EXPECT_EQ(sensor["state_topic"], "site/" + dataId + "/reading");
            EXPECT_EQ(sensor["availability"][1]["topic"], "site/" + dataId + "/availability");
            // The template takes a number from the reading as published.
            const auto id = between(sensor["value_template"].asString(), "{{ value_json.quantities.", " }}");
            ASSERT_TRUE(id && *id == key) << sensor["value_template"];
            EXPECT_TRUE(reading["quantities"][*id].isNumeric()) << *id;
        }
    }
    EXPECT_EQ(uniqueIds.size(), 2u * 30u);

    // With the shipped profile, units and classes; with none, counts shown
    // with the decimals the device gives them.
    const auto sensor = [&](int dataId, const char* quantity) {
        return configs["homeassistant/device/mirovant_box-a_" + std::to_string(dataId) + "/config"]["components"][quantity];
    };
    const Json::Value voltage = sensor(101, "phase_voltage_a");
    EXPECT_EQ(voltage["unique_id"], "mirovant_box-a_101_phase_voltage_a");
    EXPECT_EQ(voltage["default_entity_id"], "sensor.mirovant_box_a_101_phase_voltage_a");
    EXPECT_EQ(voltage["name"], "phase A voltage (A相相电压)");
    EXPECT_EQ(voltage["unit_of_measurement"], "V");
    EXPECT_EQ(voltage["device_class"], "voltage");
    EXPECT_EQ(voltage["state_class"], "measurement");
    const Json::Value energy = sensor(101, "active_energy");
    EXPECT_EQ(energy["unit_of_measurement"], "kWh");
    EXPECT_EQ(energy["device_class"], "energy");
    EXPECT_EQ(energy["state_class"], "total_increasing");
    EXPECT_EQ(energy["suggested_display_precision"], 3);
    const Json::Value frequency = sensor(101, "frequency");
    EXPECT_EQ(frequency["unit_of_measurement"], "Hz");
    EXPECT_EQ(frequency["suggested_display_precision"], 2);
    const Json::Value powerFactor = sensor(101, "power_factor_total");
    EXPECT_EQ(powerFactor["device_class"], "power_factor");
    EXPECT_FALSE(powerFactor.isMember("unit_of_measurement")) << "a ratio has no unit";
    const Json::Value counted = sensor(102, "active_energy");
    EXPECT_FALSE(counted.isMember("unit_of_measurement")) << "no unit that nobody gave";
    EXPECT_FALSE(counted.isMember("device_class"));
    EXPECT_EQ(counted["state_class"], "total_increasing");
    EXPECT_EQ(counted["suggested_display_precision"], 3) << "the device's value in thousandths";
    EXPECT_EQ(sensor(102, "active_power_total")["suggested_display_precision"], 3);
    EXPECT_EQ(sensor(102, "phase_voltage_a")["suggested_display_precision"], 0);
    EXPECT_EQ(sensor(102, "phase_voltage_a")["state_class"], "measurement");
    const Json::Value state = sensor(102, "state");
    EXPECT_EQ(state["device_class"], "enum");
    EXPECT_EQ(state["value_template"], "{{ value_json.state }}");
}

TEST(Mqtt, TwoBoxesWithEqualDataIdsOnOneBrokerKeepTheirOwn)
{
    Broker broker;
    Subscriber subscriber(broker, "#");
    MeterSim first, second;
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    Process a(benchHost({"--port", first.port(), "--interval", "0.3", "--mqtt", url, "--mqtt-discovery", "--site",
                         "box-a"}));
    Process b(benchHost({"--port", second.port(), "--interval", "0.3", "--mqtt", url, "--mqtt-discovery", "--site",
                         "box-b"}));
    // Each box's topics under a prefix of its own.
    ASSERT_TRUE(subscriber.waitFor("bench-host/box-a/1/state", "\"reading\"", 10s)) << a.err();
    ASSERT_TRUE(subscriber.waitFor("bench-host/box-b/1/state", "\"reading\"", 10s)) << b.err();
    EXPECT_TRUE(subscriber.waitFor("bench-host/box-b/1/reading", "\"dataId\":1", 10s));
    EXPECT_TRUE(subscriber.waitFor("homeassistant/device/mirovant_box-a_1/config", "box-a", 10s));
    EXPECT_TRUE(subscriber.waitFor("homeassistant/device/mirovant_box-b_1/config", "box-b", 10s));

    // One box's will marks that box offline, and only that one.
    a.signal(SIGKILL);
    ASSERT_TRUE(subscriber.waitFor("bench-host/box-a/status", "offline", 10s));
    const std::size_t before = subscriber.payloads("bench-host/box-b/1/reading").size();
    for (int tries = 0; tries < 100 && subscriber.payloads("bench-host/box-b/1/reading").size() < before + 2; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(subscriber.payloads("bench-host/box-b/status"), (std::vector<std::string>{"online"}));
    EXPECT_GE(subscriber.payloads("bench-host/box-b/1/reading").size(), before + 2) << "the other box goes on";
    b.stop();
}

TEST(Mqtt, ASilentMeterIsUnavailableWithinTwoPollsAndBackByItself)
{
    Broker broker;
    Subscriber subscriber(broker, "site/1/#");
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--interval", "0.5", "--timeout", "0.3", "--mqtt", broker.url("site")}));
    ASSERT_TRUE(subscriber.waitFor("site/1/state", "\"reading\"", 10s)) << host.err();
    ASSERT_TRUE(subscriber.waitFor("site/1/availability", "online", 10s)) << host.err();
    sim.process().signal(SIGUSR1);
    // The poll that fails, its time-out included, and the next.
    EXPECT_TRUE(subscriber.waitFor("site/1/availability", "offline", 2 * 500ms + 300ms + 500ms)) << host.err();
    EXPECT_TRUE(subscriber.waitFor("site/1/state", "\"silent\"", 500ms)) << host.err();
    const Json::Value state = parseJson(subscriber.payloads("site/1/state").back());
    EXPECT_EQ(state["kind"], "time-out");
    EXPECT_EQ(state["failedPolls"], 1);
    sim.process().signal(SIGUSR1);
    for (int tries = 0; tries < 100 && subscriber.payloads("site/1/availability").size() < 3; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(subscriber.payloads("site/1/availability"), (std::vector<std::string>{"online", "offline", "online"}));
    const auto states = subscriber.payloads("site/1/state");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(parseJson(states[2])["state"], "reading") << "and back";
}

TEST(Mqtt, AKilledBenchHostLeavesOfflineByItsWill)
{
    Broker broker;
    Subscriber subscriber(broker, "site/status");
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--interval", "0.5", "--mqtt", broker.url("site")}));
    ASSERT_TRUE(subscriber.waitFor("site/status", "online", 10s)) << host.err();
    host.signal(SIGKILL);
    EXPECT_TRUE(subscriber.waitFor("site/status", "offline", 10s));
}

// The sockets a process holds open, as /proc names them ("socket:[N]").
std::set<std::string> socketsOf(pid_t pid)
{
    std::set<std::string> sockets;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code failed;
        const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
        if (!failed && target.rfind("socket:", 0) == 0)
            sockets.insert(target);
    }
    return sockets;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;)
            children.push_back(child);
    }
    return children;
}

// A simulated meter started at a reload, when the broker's connection is
// open: it must not keep that connection open after bench-host lets it go.
TEST(Mqtt, AMeterStartedAtAReloadHoldsNoneOfBenchHostsConnections)
{
    Broker broker;
    const TempFile site(R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]}]})", ".json");
    Process host(benchHost({"--config", site.path(), "--interval", "0.2", "--mqtt", broker.url("site")}));
    ASSERT_TRUE(host.waitForSaying("publishing to")) << host.err();
    std::ofstream(site.path(), std::ios::trunc) << R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]},
                                                              {"meters": [{"unit": 1, "dataId": 2}]}]})";
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForSaying("1 line kept, 1 started")) << host.err();
    const std::set<std::string> own = socketsOf(host.id());
    ASSERT_FALSE(own.empty()) << "the broker's connection";
    const std::vector<pid_t> meters = childrenOf(host.id());
    ASSERT_EQ(meters.size(), 2u) << "a simulated meter a line";
    for (const pid_t meter : meters)
        for (const std::string& socket : socketsOf(meter))
            EXPECT_EQ(own.count(socket), 0u) << "meter-sim " << meter << " holds bench-host's " << socket;
}

// Waits until the retained messages under `filter` pass `check`; the last
// seen, and whether they passed.
template <typename Check>
std::pair<bool, std::map<std::string, std::string>> retainedUntil(const Broker& broker, const std::string& filter,
                                                                   const Check& check)
{
    std::map<std::string, std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
        seen = retainedOn(broker, filter);
        if (check(seen))
            return {true, seen};
    } while (std::chrono::steady_clock::now() < until);
    return {false, seen};
}

std::string listed(const std::map<std::string, std::string>& retained)
{
    std::string text;
    for (const auto& [topic, payload] : retained)
        text += topic + " " + payload.substr(0, 80) + "\n";
    return text;
}

// Every meter's retained state says it reads, and its availability says
// online, with the box's status.
bool allReading(const std::map<std::string, std::string>& retained, const std::vector<int>& dataIds)
{
    const auto at = [&](const std::string& topic) {
        const auto found = retained.find(topic);
        return found == retained.end() ? std::string() : found->second;
    };
    if (at("site/status") != "online")
        return false;
    for (const int dataId : dataIds)
        if (at("site/" + std::to_string(dataId) + "/availability") != "online" ||
            at("site/" + std::to_string(dataId) + "/state").find("\"state\":\"reading\"") == std::string::npos)
            return false;
    return true;
}

// Retained messages are state, not queue: a broker that comes up long
// after bench-host, with a queue far smaller than what waited, gets every
// meter's state and availability all the same.
TEST(Mqtt, ABrokerThatComesUpLateGetsEveryMetersRetainedStateThoughTheQueueOverflowed)
{
    Broker broker;
    broker.stop();
    MeterSim sim({"--unit", "1,2,3"});
    Served served({"--port", sim.port(), "--unit", "1,2,3", "--interval", "0.05", "--mqtt", broker.url("site"),
                   "--mqtt-queue", "5"});
    ASSERT_TRUE(served.process().waitForSaying("cannot reach the broker")) << served.process().err();
    ASSERT_TRUE(served.process().waitForLines(60)) << served.process().err();
    broker.start();
    const auto [passed, retained] = retainedUntil(broker, "site/#", [](const auto& seen) {
        return allReading(seen, {1, 2, 3});
    });
    EXPECT_TRUE(passed) << listed(retained) << served.process().err();
    // Readings were dropped meanwhile, as the queue allows.
    EXPECT_GT(parseJson(served.client().Get("/api/meters")->body)[0]["mqtt"]["dropped"].asInt64(), 0);
}

// A broker that restarts without keeping anything hears the retained
// topics again, the meters' state among them.
TEST(Mqtt, ABrokerRestartedWithoutPersistenceHearsTheRetainedStateAgain)
{
    Broker broker;
    MeterSim sim({"--unit", "1,2"});
    Process host(benchHost({"--port", sim.port(), "--unit", "1,2", "--interval", "0.2", "--mqtt", broker.url("site")}));
    EXPECT_TRUE(retainedUntil(broker, "site/#", [](const auto& seen) { return allReading(seen, {1, 2}); }).first)
        << host.err();
    broker.stop();
    broker.start();
    EXPECT_TRUE(retainedOn(broker, "site/#").empty()) << "a broker that kept nothing";
    const auto [passed, retained] = retainedUntil(broker, "site/#", [](const auto& seen) {
        return allReading(seen, {1, 2});
    });
    EXPECT_TRUE(passed) << listed(retained) << host.err();
    host.stop();
}

// A meter a reload drops, and then the box removed for good: nothing of
// either is left retained on the broker.
TEST(Mqtt, AReloadClearsADroppedMeterAndMqttForgetClearsTheBox)
{
    Broker broker;
    const TempFile site(R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]}, {"meters": [{"unit": 1, "dataId": 2}]}]})",
                        ".json");
    Process host(benchHost({"--config", site.path(), "--interval", "0.2", "--mqtt", broker.url("site"), "--mqtt-discovery",
                            "--site", "box-a"}));
    const auto both = retainedUntil(broker, "#", [](const auto& seen) {
        return allReading(seen, {1, 2}) && seen.count("homeassistant/device/mirovant_box-a_2/config") != 0;
    });
    ASSERT_TRUE(both.first) << listed(both.second) << host.err();
    std::ofstream(site.path(), std::ios::trunc) << R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]}]})";
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForSaying("the site was read again")) << host.err();
    const auto one = retainedUntil(broker, "#", [](const auto& seen) {
        return allReading(seen, {1}) && std::none_of(seen.begin(), seen.end(), [](const auto& entry) {
                   return entry.first.find("/2/") != std::string::npos || entry.first.find("_2/") != std::string::npos;
               });
    });
    EXPECT_TRUE(one.first) << "the dropped meter's state, availability and config cleared:\n" << listed(one.second);
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();

    // Another box's retained topics are not its to clear, though its name
    // begins with this one's.
    MeterSim otherMeter;
    Process other(benchHost({"--port", otherMeter.port(), "--count", "1", "--mqtt", broker.url("other"),
                             "--mqtt-discovery", "--site", "box-a_2"}));
    ASSERT_EQ(other.wait(), 0) << other.err();
    Process forget(benchHost({"mqtt-forget", "--mqtt", broker.url("site"), "--site", "box-a"}));
    ASSERT_EQ(forget.wait(60s), 0) << forget.err();
    EXPECT_NE(linesOf(forget.out()).size(), 0u) << forget.err();
    const auto left = retainedOn(broker, "#");
    for (const auto& [topic, payload] : left)
        EXPECT_TRUE(topic.rfind("other/", 0) == 0 || topic == "homeassistant/device/mirovant_box-a_2_1/config")
            << topic << " left retained";
    EXPECT_EQ(left.count("other/status"), 1u) << listed(left);
    EXPECT_EQ(left.count("homeassistant/device/mirovant_box-a_2_1/config"), 1u) << listed(left);
}

// Readings a second of the run's, from /api/meters, over `span`.
double pace(httplib::Client& client, std::chrono::seconds span)
{
    const auto readings = [&] {
        long all = 0;
        for (const Json::Value& meter : parseJson(client.Get("/api/meters")->body))
            all += meter["readings"].asInt64();
        return all;
    };
    const long before = readings();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    return static_cast<double>(readings() - before) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// How long the broker is away: 15 s in the suite, longer where a soak asks
// (MPM_MQTT_OUTAGE, in seconds).
std::chrono::seconds outage()
{
    const char* given = std::getenv("MPM_MQTT_OUTAGE");
    return std::chrono::seconds(given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 15);
}

TEST(SlowMqtt, ABrokerAwayForAWhileHoldsUpNothingAndLosesNothingFromHistory)
{
    Broker broker;
    MeterSim sim({"--unit", "1,2"});
    const TempPath history(".db");
    Served served({"--port", sim.port(), "--unit", "1,2", "--interval", "0.2", "--history", history.path(), "--mqtt",
                   broker.url("site"), "--mqtt-queue", "50"});
    auto client = served.client();
    const double up = pace(client, 5s);
    broker.stop();
    const double down = pace(client, outage());
    EXPECT_NEAR(down, up, 0.1 * up) << "readings a second with the broker up and away";
    const Json::Value meters = parseJson(client.Get("/api/meters")->body);
    EXPECT_EQ(meters[0]["mqtt"]["queued"].asInt() + meters[1]["mqtt"]["queued"].asInt(), 50);
    const auto dropped = meters[0]["mqtt"]["dropped"].asInt64() + meters[1]["mqtt"]["dropped"].asInt64();
    // Each reading and each state while away, but the 50 kept.
    const double read = down * static_cast<double>(outage().count());
    EXPECT_GT(static_cast<double>(dropped), 0.8 * read - 50) << read << " readings while away, 50 kept";
    const std::string metrics = client.Get("/metrics")->body;
    EXPECT_NE(metrics.find("mirovant_meter_mqtt_dropped_messages_total{data_id=\"1\"} " +
                           std::to_string(meters[0]["mqtt"]["dropped"].asInt64())),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("\nbench_host_mqtt_connected 0\n"), std::string::npos);

    broker.start();
    Subscriber subscriber(broker, "site/+/reading");
    // libmosquitto's next try comes within its longest pause, 30 s.
    EXPECT_TRUE(subscriber.waitFor("site/1/reading", "\"dataId\":1", 40s)) << served.process().err();
    EXPECT_NE(served.process().err().find("lost the broker"), std::string::npos) << served.process().err();
    EXPECT_EQ(countOf(served.process().err(), "lost the broker"), 1u) << "said once";
    // As many dropped as the counters say, once the queue has room again.
    ASSERT_TRUE(served.process().waitForSaying("connected to the broker again after ")) << served.process().err();
    const Json::Value after = parseJson(client.Get("/api/meters")->body);
    const auto counted = after[0]["mqtt"]["dropped"].asInt64() + after[1]["mqtt"]["dropped"].asInt64();
    EXPECT_NE(served.process().err().find("; " + std::to_string(counted) + " messages dropped meanwhile"),
              std::string::npos)
        << counted << " counted: " << served.process().err();

    served.process().stop();
    const std::size_t printed = linesOf(served.process().out()).size();
    Process stored(benchHost({"history", history.path()}));
    ASSERT_EQ(stored.wait(), 0);
    EXPECT_EQ(linesOf(stored.out()).size(), printed + 1) << "every reading printed is stored, and a header";
}

// The "time" of each reading a subscriber got, in their order.
std::vector<std::string> readingTimes(const Subscriber& subscriber, const std::string& topic)
{
    std::vector<std::string> times;
    for (const std::string& payload : subscriber.payloads(topic))
        times.push_back(parseJson(payload)["time"].asString());
    return times;
}

TEST(SlowMqtt, EveryPrintedReadingReachesASubscriberAcrossABrokerRestart)
{
    Broker broker(Broker::Settings{"", "", false, true});
    // A session the broker keeps: what comes while the subscriber is away
    // waits for it.
    Subscriber subscriber(broker, "site/1/reading", {"-c", "-i", "mpm-test-restart", "-q", "1"});
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--interval", "0.2", "--mqtt", broker.url("site")}));
    ASSERT_TRUE(host.waitForLines(5)) << host.err();
    broker.stop();
    ASSERT_TRUE(host.waitForSaying("lost the broker")) << host.err();
    const std::size_t printedAway = linesOf(host.out()).size();
    ASSERT_TRUE(host.waitForLines(printedAway + 5)) << "polling goes on";
    broker.start();
    ASSERT_TRUE(host.waitForSaying("connected to the broker again", 40s)) << host.err();
    const std::size_t printedBack = linesOf(host.out()).size();
    ASSERT_TRUE(host.waitForLines(printedBack + 5));
    host.stop();
    const std::size_t printed = linesOf(host.out()).size();
    // The last of them may still be on their way to the subscriber.
    std::vector<std::string> times;
    for (int tries = 0; tries < 200; ++tries) {
        times = readingTimes(subscriber, "site/1/reading");
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        if (times.size() >= printed)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(times.size(), printed) << "every reading printed, once or more: " << host.err();
}

TEST(SlowMqtt, AFrozenBrokerIsLostWithinThirtySecondsAndEveryDropIsSaid)
{
    Broker broker;
    MeterSim sim;
    Served served({"--port", sim.port(), "--interval", "0.1", "--mqtt", broker.url("site"), "--mqtt-queue", "20"});
    auto client = served.client();
    ASSERT_TRUE(served.process().waitForSaying("publishing to")) << served.process().err();
    broker.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(served.process().waitForSaying("lost the broker", 40s)) << served.process().err();
    const auto noticed = std::chrono::steady_clock::now() - frozen;
    EXPECT_LE(noticed, 30s) << "the documented bound";
    EXPECT_NE(client.Get("/metrics")->body.find("\nbench_host_mqtt_connected 0\n"), std::string::npos);
    // The lines say what was dropped up to the moment they are said, and a
    // message dropped later is told by the next one. So that the counters
    // can be read at a moment when nothing is dropped that no line has told,
    // the meter falls silent before the broker is back: once its new state
    // is queued, the run makes no message to drop (a meter alone on its
    // line is asked every cycle, and stays silent).
    sim.process().signal(SIGUSR1);
    ASSERT_TRUE(served.process().waitForSaying("no reading since", 40s)) << served.process().err();
    broker.thaw();
    ASSERT_TRUE(served.process().waitForSaying("connected to the broker again", 40s)) << served.process().err();

    // What the lines said dropped is what the counters counted.
    const std::string said = served.process().err();
    std::uint64_t told = 0;
    for (std::size_t at = said.find("; "); at != std::string::npos; at = said.find("; ", at + 1)) {
        const std::size_t end = said.find_first_not_of("0123456789", at + 2);
        if (end == std::string::npos || end == at + 2)
            continue;
        if (said.compare(end, 16, " message dropped") == 0 || said.compare(end, 17, " messages dropped") == 0)
            told += std::stoull(said.substr(at + 2, end - at - 2));
    }
    EXPECT_GT(told, 0u) << said;
    EXPECT_EQ(parseJson(client.Get("/api/meters")->body)[0]["mqtt"]["dropped"].asUInt64(), told) << said;

    // Frozen at the end, what never reached it is said too.
    sim.process().signal(SIGUSR1);
    broker.freeze();
    const std::size_t printed = linesOf(served.process().out()).size();
    ASSERT_TRUE(served.process().waitForLines(printed + 3));
    served.process().stop();
    EXPECT_NE(served.process().err().find("at the run's end "), std::string::npos) << served.process().err();
    broker.thaw();
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, BenchHostBadInput,
    ::testing::Values(
        BadInput{"anotherScheme", {"--mqtt", "http://127.0.0.1/site"}, "no mqtt:// or mqtts:// scheme"},
        BadInput{"noHost", {"--mqtt", "mqtt:///site"}, "no broker host"},
        BadInput{"portZero", {"--mqtt", "mqtt://127.0.0.1:0"}, "a port that is not a whole number from 1 to 65535"},
        BadInput{"portTooLarge", {"--mqtt", "mqtt://127.0.0.1:70000"}, "from 1 to 65535"},
        BadInput{"wildcardPrefix", {"--mqtt", "mqtt://127.0.0.1/site/#"}, "a wildcard (+ or #)"},
        BadInput{"passwordInTheUrl", {"--mqtt", "mqtt://user:secret@127.0.0.1"}, "never on the command line"},
        BadInput{"unreadableCredentials",
                {"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", "/no/such/credentials"},
                "--mqtt-credentials: /no/such/credentials cannot be read: No such file or directory"},
        BadInput{"credentialsAFolder", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", "/tmp"}, "is a folder"},
        BadInput{"caWithoutTls", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/etc/hostname"}, "use mqtts://"},
        BadInput{"credentialsWithoutMqtt", {"--mqtt-credentials", "/etc/hostname"}, "--mqtt-credentials needs --mqtt URL"},
        BadInput{"siteWithASpace", {"--site", "box a"}, "--site: 'box a' cannot name a site: it holds a character other "
                                                        "than letters, digits, - and _ (at character 4)"},
        BadInput{"siteWithASlash", {"--site", "a/b"}, "cannot name a site"},
        BadInput{"siteEmpty", {"--site", ""}, "cannot name a site: it is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mqtt, CredentialsComeFromAFileOrTheEnvironment)
{
    Broker broker(Broker::Settings{"meters", "s3cret word", false});
    Subscriber subscriber(broker, "site/#", {"-u", "meters", "-P", "s3cret word"});
    MeterSim sim;
    const TempFile file("meters\ns3cret word\n");
    chmod(file.path().c_str(), 0600);
    Process fromFile(benchHost({"--port", sim.port(), "--count", "1", "--mqtt", broker.url("site"),
                                "--mqtt-credentials", file.path()}));
    ASSERT_EQ(fromFile.wait(), 0) << fromFile.err();
    EXPECT_EQ(fromFile.err().find("can be read by other users"), std::string::npos) << fromFile.err();
    auto command = benchHost({"--port", sim.port(), "--count", "1", "--mqtt", broker.url("site")});
    command.insert(command.begin(), {"/usr/bin/env", "MPM_MQTT_USERNAME=meters", "MPM_MQTT_PASSWORD=s3cret word"});
    Process fromEnvironment(command);
    ASSERT_EQ(fromEnvironment.wait(), 0) << fromEnvironment.err();
    for (int tries = 0; tries < 100 && subscriber.payloads("site/1/reading").size() < 2; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(subscriber.payloads("site/1/reading").size(), 2u);

    // A wrong password is said, and polling goes on; a file others may
    // read is said too.
    const TempFile wrong("meters\nguess\n");
    chmod(wrong.path().c_str(), 0644);
    Process refused(benchHost({"--port", sim.port(), "--interval", "0.2", "--mqtt", broker.url("site"),
                               "--mqtt-credentials", wrong.path()}));
    for (int tries = 0; tries < 200 && refused.err().find("the broker refused bench-host: ") == std::string::npos;
         ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(refused.err().find("the broker refused bench-host: "), std::string::npos) << refused.err();
    const std::size_t before = linesOf(refused.out()).size();
    EXPECT_TRUE(refused.waitForLines(before + 3)) << "polling goes on";
    EXPECT_NE(refused.err().find(wrong.path() + " can be read by other users (mode 0644); keep it to its owner: chmod 600"),
              std::string::npos)
        << refused.err();
    refused.stop();
    EXPECT_EQ(subscriber.payloads("site/1/reading").size(), 2u);
}

TEST(Mqtt, OverTlsWithTheBrokersCa)
{
    Broker broker(Broker::Settings{"", "", true});
    Subscriber subscriber(broker, "site/+/reading", {"--cafile", broker.ca()});
    MeterSim sim;
    const std::string url = "mqtts://localhost:" + std::to_string(broker.port()) + "/site";
    Process secured(benchHost({"--port", sim.port(), "--count", "2", "--interval", "0.3", "--mqtt", url, "--mqtt-ca",
                               broker.ca()}));
    ASSERT_EQ(secured.wait(), 0) << secured.err();
    EXPECT_NE(secured.err().find("publishing to " + url), std::string::npos) << secured.err();
    for (int tries = 0; tries < 100 && subscriber.payloads("site/1/reading").size() < 2; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(subscriber.payloads("site/1/reading").size(), 2u);
    // What is wrong with the certificate is said, and nothing is sent.
    Broker elsewhere(Broker::Settings{"", "", true, false, "elsewhere.example"});
    const std::string elsewhereUrl = "mqtts://localhost:" + std::to_string(elsewhere.port()) + "/site";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string said;
    } refusals[] = {
        {"no system CA signed it", {"--mqtt", url},
         "(the broker's certificate is refused: self-signed certificate; no CA of the system's store signed it; give "
         "the broker's CA with --mqtt-ca FILE)"},
        {"another CA", {"--mqtt", url, "--mqtt-ca", elsewhere.ca()},
         "; the --mqtt-ca file is not the CA that signed the broker's certificate; give that one)"},
        {"another name", {"--mqtt", elsewhereUrl, "--mqtt-ca", elsewhere.ca()},
         "(the broker's certificate is refused: hostname mismatch; it is not made out to localhost; reach the broker "
         "by a name its certificate holds)"},
    };
    for (const auto& refusal : refusals) {
        auto args = refusal.args;
        args.insert(args.begin(), {"--port", sim.port(), "--interval", "0.3"});
        Process refused(benchHost(args));
        EXPECT_TRUE(refused.waitForSaying("cannot reach the broker")) << refusal.name << ": " << refused.err();
        EXPECT_NE(refused.err().find(refusal.said), std::string::npos) << refusal.name << ": " << refused.err();
        refused.stop();
        EXPECT_EQ(refused.err().find("publishing to"), std::string::npos) << refusal.name << ": " << refused.err();
    }
}

}  // namespace
