#include "tools/mqtt/mqtt_forget.h"

#include "tools/mqtt/broker_check.h"
#include "tools/mqtt/home_assistant.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace tools::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// Retained messages come at once after the subscription: once none has
// come for this long, every one has, within the bound.
constexpr auto kQuietAfterSubscribing = std::chrono::seconds(1);
constexpr auto kBound = std::chrono::seconds(15);

struct Session {
    std::set<std::string> found;  // retained topics with a payload
    bool connected = false;
    int refused = 0;  // CONNACK's code when not 0
    int subscriptions = 0;
    std::set<int> unacknowledged;
    Clock::time_point lastHeard = Clock::now();
};

struct Handle {
    mosquitto* client;
    ~Handle() { mosquitto_destroy(client); }
};

// Whether `topic` is a meter's of `dataIds` under `prefix`, or of its Home
// Assistant device.
bool ofMeters(const std::string& topic, const ForgetOptions& options)
{
    for (const std::int32_t dataId : options.dataIds) {
        const std::string device = deviceIdOf(options.box, dataId);
        if (topic.rfind(options.address.prefix + "/" + std::to_string(dataId) + "/", 0) == 0 ||
            topic == discoveryTopic(device) || topic.rfind("homeassistant/sensor/" + device + "/", 0) == 0)
            return true;
    }
    return false;
}

// Whether a discovery topic is of one of the box's devices: its level is
// "mirovant_BOX_DATAID", a dataId a whole number (so that box "a" does not
// take box "a_2"'s).
bool ofBox(const std::string& topic, const std::string& box)
{
    for (const std::string prefix : {"homeassistant/device/", "homeassistant/sensor/"}) {
        if (topic.rfind(prefix, 0) != 0)
            continue;
        const std::string level = topic.substr(prefix.size(), topic.find('/', prefix.size()) - prefix.size());
        const std::string own = "mirovant_" + box + "_";
        if (level.rfind(own, 0) != 0)
            return false;
        std::string id = level.substr(own.size());
        if (!id.empty() && id.front() == '-')
            id.erase(0, 1);
        return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
    }
    return false;
}

}  // namespace

std::vector<std::string> forgetRetained(const ForgetOptions& options)
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    Session session;
    const Handle handle{mosquitto_new(("bench-host-forget-" + options.box + "-" + std::to_string(getpid())).c_str(),
                                      true, &session)};
    if (handle.client == nullptr)
        throw MqttError("--mqtt: libmosquitto could not make a client");
    mosquitto* client = handle.client;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (options.credentials &&
        mosquitto_username_pw_set(client, options.credentials->username.c_str(), options.credentials->password.c_str()) !=
            MOSQ_ERR_SUCCESS)
        throw MqttError("--mqtt-credentials: libmosquitto refused the user name or the password");
    if (options.address.tls &&
        (options.caFile.empty() ? mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                : mosquitto_tls_set(client, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr)) !=
            MOSQ_ERR_SUCCESS)
        throw MqttError("--mqtt-ca: cannot be used for TLS");
    mosquitto_connect_callback_set(client, [](mosquitto*, void* data, int code) {
        auto& s = *static_cast<Session*>(data);
        s.connected = code == 0;
        s.refused = code;
    });
    mosquitto_subscribe_callback_set(client, [](mosquitto*, void* data, int, int, const int*) {
        auto& s = *static_cast<Session*>(data);
        ++s.subscriptions;
        s.lastHeard = Clock::now();
    });
    mosquitto_message_callback_set(client, [](mosquitto*, void* data, const mosquitto_message* message) {
        auto& s = *static_cast<Session*>(data);
        s.lastHeard = Clock::now();
        if (message->retain && message->payloadlen > 0)
            s.found.insert(message->topic);
    });
    mosquitto_publish_callback_set(client, [](mosquitto*, void* data, int id) {
        static_cast<Session*>(data)->unacknowledged.erase(id);
    });
    const auto trouble = [&] {
        const std::string why = brokerTrouble(options.address, options.caFile, std::chrono::milliseconds(3000));
        return MqttError(options.address.text() + ": cannot reach the broker" + (why.empty() ? "" : " (" + why + ")"));
    };
    if (mosquitto_connect(client, options.address.host.c_str(), options.address.port, 10) != MOSQ_ERR_SUCCESS)
        throw trouble();
    // Each step within the bound of its own.
    const auto loopWhile = [&](const auto& waiting) {
        const auto until = Clock::now() + kBound;
        while (waiting() && Clock::now() < until)
            if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS)
                throw trouble();
    };
    loopWhile([&] { return !session.connected && session.refused == 0; });
    if (session.refused != 0)
        throw MqttError(options.address.text() + ": the broker refused: " + mosquitto_connack_string(session.refused));
    if (!session.connected)
        throw trouble();
    // A wildcard takes a whole level: the box's devices are picked out of
    // every device's configs below.
    const std::vector<std::string> filters{options.address.prefix + "/#", "homeassistant/device/+/config",
                                           "homeassistant/sensor/+/+/config"};
    for (const std::string& filter : filters)
        if (mosquitto_subscribe(client, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS)
            throw MqttError(options.address.text() + ": cannot subscribe to " + filter);
    loopWhile([&] {
        return session.subscriptions < static_cast<int>(filters.size()) ||
               Clock::now() - session.lastHeard < kQuietAfterSubscribing;
    });
    std::vector<std::string> cleared;
    for (const std::string& topic : session.found) {
        const bool boxes = topic.rfind(options.address.prefix + "/", 0) == 0 || ofBox(topic, options.box);
        if (!boxes || (!options.dataIds.empty() && !ofMeters(topic, options)))
            continue;
        int id = 0;
        if (mosquitto_publish(client, &id, topic.c_str(), 0, nullptr, 1, true) == MOSQ_ERR_SUCCESS) {
            session.unacknowledged.insert(id);
            cleared.push_back(topic);
        }
    }
    loopWhile([&] { return !session.unacknowledged.empty(); });
    if (!session.unacknowledged.empty())
        throw MqttError(options.address.text() + ": the broker did not acknowledge " +
                        std::to_string(session.unacknowledged.size()) + " of the clearings within " +
                        std::to_string(kBound.count()) + " s; run it again");
    mosquitto_disconnect(client);
    return cleared;
}

}  // namespace tools::mqtt
