#include "tools/mqtt/mqtt_sink.h"

#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"
#include "tools/reading/time_text.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tools::mqtt {

namespace {

// QoS 1 messages handed to libmosquitto and not yet acknowledged, at most.
constexpr int kMostInFlight = 20;
constexpr int kKeepAliveSeconds = 30;
// The broker is told bench-host is away only after this long without it.
constexpr auto kAwayAfter = std::chrono::milliseconds(1500);

void libraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string clientId()
{
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    return "bench-host-" + std::string(name) + "-" + std::to_string(getpid());
}

}  // namespace

struct MqttSink::Client {
    explicit Client(const std::string& id) : handle(mosquitto_new(id.c_str(), true, nullptr)) {}
    ~Client()
    {
        if (handle != nullptr)
            mosquitto_destroy(handle);
    }
    mosquitto* handle;
    bool looping = false;
};

MqttSink::MqttSink(Options given) : options(std::move(given)), polled(options.meters)
{
    libraryOnce();
    client = std::make_unique<Client>(clientId());
    mosquitto* handle = client->handle;
    if (handle == nullptr)
        throw MqttError("--mqtt: libmosquitto could not make a client");
    mosquitto_user_data_set(handle, this);
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (options.credentials &&
        mosquitto_username_pw_set(handle, options.credentials->username.c_str(),
                                  options.credentials->password.c_str()) != MOSQ_ERR_SUCCESS)
        throw MqttError("--mqtt-credentials: libmosquitto refused the user name or the password");
    if (options.address.tls) {
        const int set = options.caFile.empty()
                            ? mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                            : mosquitto_tls_set(handle, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (set != MOSQ_ERR_SUCCESS)
            throw MqttError("--mqtt-ca: " + (options.caFile.empty() ? std::string("the system's CA store") : options.caFile) +
                            " cannot be used for TLS: " + mosquitto_strerror(set));
    }
    const std::string status = statusTopic();
    mosquitto_will_set(handle, status.c_str(), 7, "offline", 1, true);
    mosquitto_reconnect_delay_set(handle, 1, 30, true);
    mosquitto_connect_callback_set(handle, [](mosquitto*, void* self, int code) {
        static_cast<MqttSink*>(self)->onConnect(code);
    });
    mosquitto_disconnect_callback_set(handle, [](mosquitto*, void* self, int code) {
        static_cast<MqttSink*>(self)->onDisconnect(code);
    });
    mosquitto_publish_callback_set(handle, [](mosquitto*, void* self, int id) {
        static_cast<MqttSink*>(self)->onPublish(id);
    });
    awaySince = std::chrono::steady_clock::now();
    // Refused or unreachable at once, it is tried again from the sender:
    // libmosquitto's thread waits for a first socket.
    connectAgain = mosquitto_connect_async(handle, options.address.host.c_str(), options.address.port,
                                           kKeepAliveSeconds) != MOSQ_ERR_SUCCESS;
    nextAttempt = std::chrono::steady_clock::now() + retryPause;
    if (mosquitto_loop_start(handle) != MOSQ_ERR_SUCCESS)
        throw MqttError("--mqtt: libmosquitto could not start its thread");
    client->looping = true;
    sender = std::thread([this] { send(); });
}

MqttSink::~MqttSink() { close(); }

std::string MqttSink::readingTopic(std::int32_t dataId) const
{
    return options.address.prefix + "/" + std::to_string(dataId) + "/reading";
}

std::string MqttSink::stateTopic(std::int32_t dataId) const
{
    return options.address.prefix + "/" + std::to_string(dataId) + "/state";
}

std::string MqttSink::statusTopic() const { return options.address.prefix + "/status"; }

void MqttSink::enqueue(Message message)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        if (queue.size() >= options.queueCapacity && !queue.empty()) {
            // The newest are worth more than the oldest.
            const std::int32_t dropped = queue.front().dataId;
            queue.pop_front();
            --counts[dropped].queued;
            ++counts[dropped].dropped;
            ++droppedAway;
        }
        ++counts[message.dataId].queued;
        queue.push_back(std::move(message));
    }
    wake.notify_one();
}

void MqttSink::take(const reading::ReadingPtr& reading)
{
    const reading::MeterIdentity& meter = *reading->meter;
    // Its first reading, or its first after a failure the state topic told.
    bool stateToTell = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        auto& known = states[meter.dataId];
        stateToTell = known != reading::MeterState::Reading;
        known = reading::MeterState::Reading;
    }
    if (stateToTell)
        publishState(meter, reading::MeterState::Reading, reading->at, "", 0, false);
    // The envelope, with the time in UTC beside the device's own.
    std::string payload = reading->valuesEnvelope();
    payload.pop_back();
    payload += ",\"time\":\"" + reading::utcMillis(reading->at) + "\"}";
    enqueue({readingTopic(meter.dataId), std::move(payload), false, meter.dataId});
}

void MqttSink::changed(const reading::MeterChange& change)
{
    // The run's end is told by the status topic.
    if (change.state == reading::MeterState::Waiting)
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        states[change.meter->dataId] = change.state;
    }
    publishState(*change.meter, change.state, change.since, change.kind, change.failedPolls, change.sinceBeforeRestart);
}

void MqttSink::publishState(const reading::MeterIdentity& meter, reading::MeterState state,
                            std::chrono::system_clock::time_point since, const std::string& kind,
                            unsigned long failedPolls, bool sinceBeforeRestart)
{
    std::string payload = "{\"port\":" + reading::jsonString(meter.port) + ",\"unit\":" + std::to_string(meter.unit) +
                          ",\"dataId\":" + std::to_string(meter.dataId) +
                          ",\"state\":" + reading::jsonString(reading::stateName(state)) +
                          ",\"since\":" + reading::jsonString(reading::utcMillis(since));
    if (state != reading::MeterState::Reading)
        payload += ",\"kind\":" + reading::jsonString(kind) + ",\"failedPolls\":" + std::to_string(failedPolls);
    if (sinceBeforeRestart)
        payload += ",\"sinceBeforeRestart\":true";
    enqueue({stateTopic(meter.dataId), payload + "}", true, meter.dataId});
}

void MqttSink::send()
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    for (;;) {
        wake.wait_for(lock, std::chrono::milliseconds(250), [&] {
            return (stopping && !drainUntil) || (isConnected && !queue.empty() &&
                                                 static_cast<int>(inFlight.size()) < kMostInFlight);
        });
        if (stopping && !drainUntil)
            drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // A run that ends before its first connection is made still hands
        // over what it read, within the bound; a broker known away does not.
        const bool away = !isConnected && (toldAway || connectAgain);
        if (drainUntil && (away || queue.empty() || std::chrono::steady_clock::now() >= *drainUntil))
            return;
        const auto now = std::chrono::steady_clock::now();
        if (connectAgain && !drainUntil && now >= nextAttempt) {
            lock.unlock();
            const bool started = mosquitto_reconnect_async(client->handle) == MOSQ_ERR_SUCCESS;
            lock.lock();
            connectAgain = !started;
            retryPause = std::min(retryPause * 2, std::chrono::milliseconds(30000));
            nextAttempt = now + retryPause;
        }
        if (!isConnected && !everConnected && !toldAway && now - awaySince > kAwayAfter) {
            toldAway = true;
            if (options.say)
                options.say("bench-host: " + options.address.text() + ": cannot reach the broker; messages wait in a "
                            "queue of " + std::to_string(options.queueCapacity) +
                            ", the oldest dropped once it is full; trying again every 1 to 30 s");
        }
        while (isConnected && !queue.empty() && static_cast<int>(inFlight.size()) < kMostInFlight) {
            Message message = std::move(queue.front());
            queue.pop_front();
            int id = 0;
            const int sent = mosquitto_publish(client->handle, &id, message.topic.c_str(),
                                               static_cast<int>(message.payload.size()), message.payload.data(), 1,
                                               message.retain);
            if (sent != MOSQ_ERR_SUCCESS) {
                // Not connected after all: it waits for the next time.
                queue.push_front(std::move(message));
                break;
            }
            --counts[message.dataId].queued;
            inFlight.emplace(id, message.dataId);
        }
    }
}

void MqttSink::announce()
{
    mosquitto* handle = client->handle;
    const std::string status = statusTopic();
    mosquitto_publish(handle, nullptr, status.c_str(), 6, "online", 1, true);
    if (!options.discovery)
        return;
    std::vector<std::shared_ptr<const reading::MeterIdentity>> meters;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        meters = polled;
    }
    for (const auto& meter : meters)
        discover(*meter, true);
}

void MqttSink::discover(const reading::MeterIdentity& meter, bool present)
{
    // A sensor per quantity, under the meter's device, named in English
    // with the device's own name beside it.
    mosquitto* handle = client->handle;
    const std::string status = statusTopic();
    const std::string device = "mirovant_" + std::to_string(meter.dataId);
    const std::string deviceJson =
        "{\"identifiers\":[" + reading::jsonString(device) + "],\"name\":" +
        reading::jsonString(meter.name.empty() ? "meter " + std::to_string(meter.dataId) : meter.name) +
        ",\"model\":" + reading::jsonString(options.deviceType) + ",\"manufacturer\":\"Mirovant\"" +
        ",\"hw_version\":" + reading::jsonString(meter.label()) + "}";
    for (const reading::QuantityView& quantity : reading::kQuantities) {
        std::string object = std::string(quantity.metric) + (quantity.phase ? std::string("_") + quantity.phase : "");
        std::transform(object.begin(), object.end(), object.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::string key = reading::deviceName(quantity.row);
        const std::string payload =
            !present ? std::string()
                     : "{\"name\":" + reading::jsonString(std::string(quantity.english) + " (" + key + ")") +
                           ",\"unique_id\":" + reading::jsonString(device + "_" + object) +
                           ",\"object_id\":" + reading::jsonString(device + "_" + object) +
                           ",\"state_topic\":" + reading::jsonString(readingTopic(meter.dataId)) +
                           ",\"value_template\":" + reading::jsonString("{{ value_json.reading['" + key + "'] }}") +
                           ",\"availability_topic\":" + reading::jsonString(status) +
                           ",\"state_class\":\"measurement\",\"device\":" + deviceJson + "}";
        const std::string topic = "homeassistant/sensor/" + device + "/" + object + "/config";
        mosquitto_publish(handle, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    }
}

void MqttSink::follow(std::vector<std::shared_ptr<const reading::MeterIdentity>> meters)
{
    std::vector<std::shared_ptr<const reading::MeterIdentity>> before;
    bool connectedNow = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        before = polled;
        polled = meters;
        connectedNow = isConnected;
    }
    if (!options.discovery || !connectedNow)
        return;  // told at the next connection
    const auto among = [](const auto& list, const reading::MeterIdentity& meter) {
        return std::any_of(list.begin(), list.end(), [&](const auto& other) {
            return other->dataId == meter.dataId && other->port == meter.port && other->unit == meter.unit &&
                   other->name == meter.name;
        });
    };
    for (const auto& meter : before)
        if (!among(meters, *meter))
            discover(*meter, false);
    for (const auto& meter : meters)
        if (!among(before, *meter))
            discover(*meter, true);
}

void MqttSink::onConnect(int code)
{
    if (code != 0) {
        std::string line;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (toldAway)
                return;
            toldAway = true;
            line = "bench-host: " + options.address.text() + ": the broker refused bench-host: " +
                   mosquitto_connack_string(code) + "; trying again every 1 to 30 s";
        }
        if (options.say)
            options.say(line);
        return;
    }
    announce();
    std::string line;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // What was in flight when it was lost is sent again by libmosquitto.
        isConnected = true;
        if (toldAway)
            line = "bench-host: " + options.address.text() + ": connected to the broker" +
                   (everConnected ? " again" : "") + " after " +
                   reading::durationText(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - awaySince)) +
                   "; " + std::to_string(droppedAway) + " messages dropped meanwhile";
        else if (!everConnected)
            line = "bench-host: publishing to " + options.address.text();
        everConnected = true;
        toldAway = false;
        droppedAway = 0;
    }
    wake.notify_all();
    if (options.say && !line.empty())
        options.say(line);
}

void MqttSink::onDisconnect(int code)
{
    std::string line;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const bool wasConnected = isConnected;
        isConnected = false;
        if (code == 0 || stopping || !wasConnected)
            return;
        awaySince = std::chrono::steady_clock::now();
        toldAway = true;
        droppedAway = 0;
        std::string why = mosquitto_strerror(code);
        if (!why.empty() && why.back() == '.')
            why.pop_back();
        if (!why.empty())
            why.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(why.front())));
        line = "bench-host: " + options.address.text() + ": lost the broker (" + why +
               "); messages wait in a queue of " + std::to_string(options.queueCapacity) +
               ", the oldest dropped once it is full; trying again every 1 to 30 s";
    }
    if (options.say)
        options.say(line);
}

void MqttSink::onPublish(int id)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (offlineId && *offlineId == id)
            offlineId.reset();
        const auto found = inFlight.find(id);
        if (found == inFlight.end())
            return;
        ++counts[found->second].published;
        inFlight.erase(found);
    }
    wake.notify_all();
}

void MqttSink::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!client || !client->looping || stopping)
            return;
        stopping = true;
    }
    wake.notify_all();
    if (sender.joinable())
        sender.join();
    std::unique_lock<std::mutex> lock(mutex);
    const bool present = isConnected;
    if (present) {
        // Said before going, and acknowledged, or a second or two passed.
        int id = 0;
        const std::string status = statusTopic();
        if (mosquitto_publish(client->handle, &id, status.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
            offlineId = id;
            wake.wait_for(lock, std::chrono::seconds(2), [&] { return !offlineId || !isConnected; });
        }
    }
    lock.unlock();
    mosquitto_disconnect(client->handle);
    mosquitto_loop_stop(client->handle, !present);
    client->looping = false;
}

reading::PublishCounts MqttSink::countsOf(std::int32_t dataId) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = counts.find(dataId);
    return found == counts.end() ? reading::PublishCounts{} : found->second;
}

bool MqttSink::connected() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return isConnected;
}

}  // namespace tools::mqtt
