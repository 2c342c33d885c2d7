#include "tools/mqtt/mqtt_sink.h"

#include "tools/mqtt/broker_check.h"
#include "tools/mqtt/home_assistant.h"
#include "tools/reading/reading_text.h"
#include "tools/reading/time_text.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace tools::mqtt {

namespace {

using SteadyClock = std::chrono::steady_clock;

// QoS 1 messages handed to libmosquitto and not yet acknowledged, at most.
constexpr int kMostInFlight = 20;
// Readings queued before the sender is woken without waiting for the
// cycle's end.
constexpr std::size_t kHandOverBatch = 64;
// libmosquitto pings a broker that has said nothing for a keep-alive, and
// gives it up when the next keep-alive passes without an answer: a frozen
// broker is lost within 2 × 10 s (docs/mqtt.md says 30 s, with the pause of its
// loop).
constexpr int kKeepAliveSeconds = 10;
// The broker is told bench-host is away only after this long without it.
constexpr auto kAwayAfter = std::chrono::milliseconds(1500);
// What a run's end waits for, all of it: the queue handed over, and every
// acknowledgement.
constexpr auto kClosingBound = std::chrono::seconds(2);
// How long asking why a broker cannot be reached may take.
constexpr auto kCheckBound = std::chrono::milliseconds(3000);

void libraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string clientId(const std::string& box) { return "bench-host-" + box + "-" + std::to_string(getpid()); }

std::string plural(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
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
    client = std::make_unique<Client>(clientId(options.box));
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
    // The network is this output's own thread's, and messages are handed
    // over from another: libmosquitto locks for that.
    mosquitto_threaded_set(handle, true);
    mosquitto_connect_callback_set(handle, [](mosquitto*, void* self, int code) {
        static_cast<MqttSink*>(self)->onConnect(code);
    });
    mosquitto_disconnect_callback_set(handle, [](mosquitto*, void* self, int code) {
        static_cast<MqttSink*>(self)->onDisconnect(code);
    });
    mosquitto_publish_callback_set(handle, [](mosquitto*, void* self, int id) {
        static_cast<MqttSink*>(self)->onPublish(id);
    });
    networkEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (networkEvent < 0)
        throw MqttError("--mqtt: no event descriptor for the connection's thread: " + std::string(std::strerror(errno)));
    awaySince = SteadyClock::now();
    // Said to every connection, before any reading.
    retained[status].payload = "online";
    if (options.discovery)
        for (const auto& meter : polled)
            discover(*meter, true);
    client->looping = true;
    network = std::thread([this] { runNetwork(); });
    sender = std::thread([this] { send(); });
}

MqttSink::~MqttSink()
{
    close();
    if (networkEvent >= 0)
        ::close(networkEvent);
}

std::string MqttSink::readingTopic(std::int32_t dataId) const
{
    return options.address.prefix + "/" + std::to_string(dataId) + "/reading";
}

std::string MqttSink::stateTopic(std::int32_t dataId) const
{
    return options.address.prefix + "/" + std::to_string(dataId) + "/state";
}

std::string MqttSink::availabilityTopic(std::int32_t dataId) const
{
    return options.address.prefix + "/" + std::to_string(dataId) + "/availability";
}

std::string MqttSink::statusTopic() const { return options.address.prefix + "/status"; }

std::string MqttSink::deviceId(std::int32_t dataId) const { return deviceIdOf(options.box, dataId); }

void MqttSink::enqueue(Message message)
{
    bool wakeNow = false;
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
            ++droppedUntold;
        }
        ++counts[message.dataId].queued;
        queue.push_back(std::move(message));
        // A long cycle still hands over as it goes.
        wakeNow = queue.size() >= kHandOverBatch;
        handOverDue = !wakeNow;
    }
    if (wakeNow)
        wake.notify_one();
}

void MqttSink::retain(const std::string& topic, std::string payload)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        Retained& latest = retained[topic];
        latest.payload = std::move(payload);
        latest.due = true;
    }
    wake.notify_one();
}

bool MqttSink::retainedDue() const
{
    return std::any_of(retained.begin(), retained.end(), [](const auto& entry) { return entry.second.due; });
}

void MqttSink::cycleEnded()
{
    bool due = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        due = handOverDue;
        handOverDue = false;
    }
    if (due)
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
    if (stateToTell) {
        publishState(meter, reading::MeterState::Reading, reading->at, "", 0, false);
        tellAvailable(meter.dataId, true);
    }
    // The envelope with the reading's own values, the time in UTC, and the
    // values in the units the profile gives.
    const std::string& values = reading->valuesEnvelope();
    const std::string& engineering = reading->engineeringValues();
    std::string payload;
    payload.reserve(values.size() + engineering.size() + 56);
    payload.append(values, 0, values.size() - 1);
    payload += ",\"time\":\"" + reading::utcMillis(reading->at) + "\",\"quantities\":";
    payload += engineering;
    payload += '}';
    enqueue({readingTopic(meter.dataId), std::move(payload), meter.dataId});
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
    tellAvailable(change.meter->dataId, !reading::failing(change.state));
}

void MqttSink::tellAvailable(std::int32_t dataId, bool answers)
{
    retain(availabilityTopic(dataId), answers ? "online" : "offline");
}

std::string MqttSink::stateJson(const reading::MeterIdentity& meter, const std::string& state,
                                std::chrono::system_clock::time_point since) const
{
    return "{\"port\":" + reading::jsonString(meter.port) + ",\"unit\":" + std::to_string(meter.unit) +
           ",\"dataId\":" + std::to_string(meter.dataId) + ",\"state\":" + reading::jsonString(state) +
           ",\"since\":" + reading::jsonString(reading::utcMillis(since));
}

void MqttSink::publishState(const reading::MeterIdentity& meter, reading::MeterState state,
                            std::chrono::system_clock::time_point since, const std::string& kind,
                            unsigned long failedPolls, bool sinceBeforeRestart)
{
    std::string payload = stateJson(meter, reading::stateName(state), since);
    if (state != reading::MeterState::Reading)
        payload += ",\"kind\":" + reading::jsonString(kind) + ",\"failedPolls\":" + std::to_string(failedPolls);
    if (sinceBeforeRestart)
        payload += ",\"sinceBeforeRestart\":true";
    retain(stateTopic(meter.dataId), payload + "}");
}

std::string MqttSink::untoldDrops(const std::string& when)
{
    if (droppedUntold == 0)
        return "";
    const std::string text = "; " + plural(droppedUntold, "message", "messages") + " dropped " + when;
    droppedUntold = 0;
    return text;
}

std::optional<SteadyClock::time_point> MqttSink::nextTimer() const
{
    if (!isConnected && !everConnected && !toldAway)
        return awaySince + kAwayAfter;
    return std::nullopt;
}

void MqttSink::runNetwork()
{
    // One thread owns the connection: it connects, reads and writes, and
    // after a failure waits 1 s, 2 s, ... up to 30 s before it tries again.
    mosquitto* handle = client->handle;
    bool first = true, socket = false;
    auto pause = std::chrono::milliseconds(1000);
    std::unique_lock<std::mutex> lock(mutex);
    while (!networkStop) {
        lock.unlock();
        if (!socket) {
            socket = (first ? mosquitto_connect_async(handle, options.address.host.c_str(), options.address.port,
                                                      kKeepAliveSeconds)
                            : mosquitto_reconnect_async(handle)) == MOSQ_ERR_SUCCESS;
            first = false;
        }
        // Woken early by a batch handed over, and by the end; otherwise
        // twice a keep-alive, which is what a ping in time needs.
        if (socket && !turn(kKeepAliveSeconds * 1000 / 2))
            socket = false;
        lock.lock();
        if (isConnected)
            pause = std::chrono::milliseconds(1000);
        if (!socket && !networkStop) {
            networkWake.wait_for(lock, pause, [&] { return networkStop; });
            pause = std::min(pause * 2, std::chrono::milliseconds(30000));
        }
    }
    lock.unlock();
    // What is written already (the goodbye, the disconnect) goes out.
    for (int turns = 0; socket && turns < 10; ++turns)
        socket = turn(50) && mosquitto_want_write(handle);
}

bool MqttSink::turn(int timeoutMs)
{
    // libmosquitto's own loop would wake once for every message handed
    // over (a byte each on a pipe of its own); this one wakes once a batch.
    mosquitto* handle = client->handle;
    const int socket = mosquitto_socket(handle);
    if (socket < 0)
        return false;
    pollfd ready[2] = {{socket, static_cast<short>(POLLIN | (mosquitto_want_write(handle) ? POLLOUT : 0)), 0},
                       {networkEvent, POLLIN, 0}};
    if (::poll(ready, 2, timeoutMs) < 0)
        return errno == EINTR;
    const bool handedOver = (ready[1].revents & POLLIN) != 0;
    std::uint64_t batches = 0;
    if (handedOver && ::read(networkEvent, &batches, sizeof batches) < 0) {
        // Taken by a turn before.
    }
    if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && mosquitto_loop_read(handle, 1) != MOSQ_ERR_SUCCESS)
        return false;
    // What was handed over is tried at once, as libmosquitto's loop does.
    if (((ready[0].revents & POLLOUT) != 0 || handedOver) && mosquitto_socket(handle) >= 0 &&
        mosquitto_loop_write(handle, 1) != MOSQ_ERR_SUCCESS)
        return false;
    return mosquitto_loop_misc(handle) == MOSQ_ERR_SUCCESS;
}

void MqttSink::wakeNetwork() const
{
    const std::uint64_t one = 1;
    if (::write(networkEvent, &one, sizeof one) < 0) {
        // The counter is far from full: the thread is awake already.
    }
}

void MqttSink::send()
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<SteadyClock::time_point> drainUntil;
    const auto room = [&] { return static_cast<int>(inFlightCount()) < kMostInFlight; };
    // Stopping: at once, and again once the queue is handed over, which the
    // farewell's acknowledgements are waited for after; the bound is the
    // most a broker that takes its time gets, not a pause every end takes.
    const auto ready = [&] {
        return (stopping && (!drainUntil || queue.empty())) ||
               (isConnected && (retainedDue() || !queue.empty()) && room());
    };
    for (;;) {
        // Asleep until a message can go, or a timer is due: an idle run
        // does not wake this thread.
        if (drainUntil)
            wake.wait_until(lock, *drainUntil, ready);
        else if (const auto timer = nextTimer())
            wake.wait_until(lock, *timer, ready);
        else
            wake.wait(lock, ready);
        if (stopping && !drainUntil)
            drainUntil = SteadyClock::now() + kClosingBound;
        // A run that ends before its first connection is made still hands
        // over what it read, within the bound; a broker known away does not.
        const bool away = !isConnected && toldAway;
        if (drainUntil && (away || queue.empty() || SteadyClock::now() >= *drainUntil))
            return;
        const auto now = SteadyClock::now();
        if (!isConnected && !everConnected && !toldAway && now - awaySince > kAwayAfter) {
            toldAway = true;
            lock.unlock();
            const std::string why = brokerTrouble(options.address, options.caFile, kCheckBound);
            lock.lock();
            if (options.say && !isConnected)
                options.say("bench-host: " + options.address.text() + ": cannot reach the broker" +
                            (why.empty() ? "" : " (" + why + ")") + "; messages wait in a queue of " +
                            std::to_string(options.queueCapacity) +
                            ", the oldest dropped once it is full; trying again every 1 to 30 s");
        }
        while (isConnected && (retainedDue() || !queue.empty()) && room()) {
            // Taken out under the lock, handed to libmosquitto outside it:
            // a line adding a reading never waits for the broker's library.
            // The retained topics' latest go first, then the readings.
            struct Outgoing {
                std::string topic, payload;
                bool retain;
                std::int32_t dataId;
            };
            std::vector<Outgoing> batch;
            const auto fits = [&] { return static_cast<int>(inFlightCount() + batch.size()) < kMostInFlight; };
            for (auto& [topic, latest] : retained)
                if (latest.due && fits()) {
                    latest.due = false;
                    batch.push_back({topic, latest.payload, true, 0});
                }
            while (!queue.empty() && fits()) {
                batch.push_back({std::move(queue.front().topic), std::move(queue.front().payload), false,
                                 queue.front().dataId});
                queue.pop_front();
            }
            handing = true;
            lock.unlock();
            std::vector<int> ids;
            for (const Outgoing& message : batch) {
                int id = 0;
                if (mosquitto_publish(client->handle, &id, message.topic.c_str(),
                                      static_cast<int>(message.payload.size()), message.payload.data(), 1,
                                      message.retain) != MOSQ_ERR_SUCCESS)
                    break;
                ids.push_back(id);
            }
            if (!ids.empty())
                wakeNetwork();
            lock.lock();
            handing = false;
            for (std::size_t k = 0; k < ids.size(); ++k) {
                Outgoing& message = batch[k];
                // Acknowledged before it was written down here: done.
                const bool early = acknowledgedEarly.erase(ids[k]) != 0;
                if (message.retain) {
                    if (early)
                        retainedAcknowledged(message.topic, message.payload);
                    else
                        retainedInFlight.emplace(ids[k], std::pair{std::move(message.topic), std::move(message.payload)});
                    continue;
                }
                --counts[message.dataId].queued;
                if (early)
                    ++counts[message.dataId].published;
                else
                    inFlight.emplace(ids[k], message.dataId);
            }
            acknowledgedEarly.clear();  // the rest were other messages'
            // Not connected after all: the rest waits for the next time, in
            // its order; a retained topic is due again.
            for (std::size_t k = batch.size(); k-- > ids.size();) {
                Outgoing& message = batch[k];
                if (message.retain)
                    retained[message.topic].due = true;
                else
                    queue.push_front({std::move(message.topic), std::move(message.payload), message.dataId});
            }
            if (ids.size() < batch.size())
                break;
        }
    }
}

void MqttSink::retainedAcknowledged(const std::string& topic, const std::string& payload)
{
    // A clearing the broker has is forgotten, unless something newer came.
    if (!payload.empty())
        return;
    const auto found = retained.find(topic);
    if (found != retained.end() && found->second.payload.empty() && !found->second.due)
        retained.erase(found);
}

void MqttSink::discover(const reading::MeterIdentity& meter, bool present)
{
    const std::string device = deviceId(meter.dataId);
    if (present) {
        retain(discoveryTopic(device),
               discoveryConfig(meter,
                               MeterTopics{readingTopic(meter.dataId), stateTopic(meter.dataId),
                                           availabilityTopic(meter.dataId), statusTopic()},
                               DiscoveryOrigin{options.box, options.deviceType, options.softwareVersion}));
        // The configs a sensor each that earlier releases left retained.
        for (const std::string& topic : legacyDiscoveryTopics(device)) {
            bool known = false;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                known = retained.count(topic) != 0;
            }
            if (!known)
                retain(topic, "");
        }
        return;
    }
    retain(discoveryTopic(device), "");
}

void MqttSink::follow(std::vector<std::shared_ptr<const reading::MeterIdentity>> meters)
{
    std::vector<std::shared_ptr<const reading::MeterIdentity>> before;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        before = polled;
        polled = meters;
    }
    const auto among = [](const auto& list, const reading::MeterIdentity& meter) {
        return std::any_of(list.begin(), list.end(), [&](const auto& other) {
            return other->dataId == meter.dataId && other->port == meter.port && other->unit == meter.unit &&
                   other->name == meter.name && reading::sameUnits(other->profile, meter.profile);
        });
    };
    const auto stillPolled = [&](std::int32_t dataId) {
        return std::any_of(meters.begin(), meters.end(), [&](const auto& other) { return other->dataId == dataId; });
    };
    // A meter no longer polled leaves nothing retained behind: its state,
    // its availability and its config are cleared from the broker.
    for (const auto& meter : before)
        if (!stillPolled(meter->dataId)) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                states.erase(meter->dataId);
            }
            retain(stateTopic(meter->dataId), "");
            retain(availabilityTopic(meter->dataId), "");
            if (options.discovery)
                discover(*meter, false);
        }
    if (!options.discovery)
        return;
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
    std::string line;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // What was in flight when it was lost is sent again by libmosquitto;
        // every retained topic's latest is handed to the connection anew,
        // for a broker that restarted without keeping them.
        for (auto& entry : retained)
            entry.second.due = true;
        isConnected = true;
        if (toldAway)
            line = "bench-host: " + options.address.text() + ": connected to the broker" +
                   (everConnected ? " again" : "") + " after " +
                   reading::durationText(std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() -
                                                                                          awaySince)) +
                   untoldDrops("meanwhile, the oldest of a full queue");
        else if (!everConnected)
            line = "bench-host: publishing to " + options.address.text();
        everConnected = true;
        toldAway = false;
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
        if (code == 0 || stopping || !wasConnected) {
            wake.notify_all();
            return;
        }
        awaySince = SteadyClock::now();
        toldAway = true;
        std::string why = code == MOSQ_ERR_KEEPALIVE
                              ? "it did not answer for two keep-alives of " + std::to_string(kKeepAliveSeconds) + " s"
                              : mosquitto_strerror(code);
        if (!why.empty() && why.back() == '.')
            why.pop_back();
        if (!why.empty())
            why.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(why.front())));
        line = "bench-host: " + options.address.text() + ": lost the broker (" + why +
               "); messages wait in a queue of " + std::to_string(options.queueCapacity) +
               ", the oldest dropped once it is full; trying again every 1 to 30 s" +
               untoldDrops("while it did not answer");
    }
    wake.notify_all();
    if (options.say)
        options.say(line);
}

void MqttSink::onPublish(int id)
{
    bool waited = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // close() waits for the goodbyes and, at the end, for the queue to
        // drain; the sender, for room in flight, is woken once half of it
        // is free, to hand over a batch, not a message an acknowledgement.
        waited = stopping || !goodbyes.empty();
        bool freed = false;
        if (const auto found = inFlight.find(id); found != inFlight.end()) {
            ++counts[found->second].published;
            inFlight.erase(found);
            freed = true;
        } else if (const auto kept = retainedInFlight.find(id); kept != retainedInFlight.end()) {
            retainedAcknowledged(kept->second.first, kept->second.second);
            retainedInFlight.erase(kept);
            freed = true;
        } else if (goodbyes.erase(id) == 0 && handing) {
            acknowledgedEarly.insert(id);
        }
        waited = waited || (freed && static_cast<int>(inFlightCount()) == kMostInFlight / 2 &&
                            (!queue.empty() || retainedDue()));
    }
    if (waited)
        wake.notify_all();
}

void MqttSink::farewell(std::unique_lock<std::mutex>& lock, SteadyClock::time_point until)
{
    const auto now = std::chrono::system_clock::now();
    std::vector<std::pair<std::string, std::string>> messages;
    for (const auto& meter : polled) {
        messages.emplace_back(stateTopic(meter->dataId), stateJson(*meter, kStopped, now) + "}");
        messages.emplace_back(availabilityTopic(meter->dataId), "offline");
    }
    messages.emplace_back(statusTopic(), "offline");
    for (const auto& [topic, payload] : messages) {
        int id = 0;
        if (mosquitto_publish(client->handle, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                              true) == MOSQ_ERR_SUCCESS)
            goodbyes.emplace(id, true);
    }
    wakeNetwork();
    wake.wait_until(lock, until, [&] { return (goodbyes.empty() && inFlight.empty()) || !isConnected; });
}

void MqttSink::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!client || !client->looping || stopping)
            return;
        stopping = true;
    }
    const auto until = SteadyClock::now() + kClosingBound;
    wake.notify_all();
    if (sender.joinable())
        sender.join();
    std::unique_lock<std::mutex> lock(mutex);
    const bool present = isConnected;
    if (present)
        farewell(lock, until);
    // What never reached the broker is dropped, and said.
    std::uint64_t unsent = 0, unacknowledged = 0;
    for (const Message& message : queue) {
        --counts[message.dataId].queued;
        ++counts[message.dataId].dropped;
        ++unsent;
    }
    queue.clear();
    for (const auto& [id, dataId] : inFlight) {
        ++counts[dataId].dropped;
        ++unacknowledged;
    }
    inFlight.clear();
    std::string line;
    if (unsent + unacknowledged > 0)
        line = "bench-host: " + options.address.text() + ": at the run's end " +
               plural(unsent + unacknowledged, "message was", "messages were") + " dropped (" +
               std::to_string(unsent) + " never handed to the broker, " + std::to_string(unacknowledged) +
               " not acknowledged by it)" + untoldDrops("before, the oldest of a full queue");
    else if (droppedUntold > 0)
        line = "bench-host: " + options.address.text() + ": " + plural(droppedUntold, "message was", "messages were") +
               " dropped while the broker was away, the oldest of a full queue";
    // The disconnect is queued before the network thread hears of the stop,
    // so that its last turns write it: queued after, it could find them
    // over, and the broker, its connection gone without one, would publish
    // the will (a second "offline") as for a run that died.
    const bool disconnecting = mosquitto_disconnect(client->handle) == MOSQ_ERR_SUCCESS;
    networkStop = true;
    lock.unlock();
    if (options.say && !line.empty())
        options.say(line);
    networkWake.notify_all();
    // A connection not made yet (a broker that does not answer) is given
    // up at once: its thread wakes.
    if (!disconnecting && mosquitto_socket(client->handle) >= 0)
        ::shutdown(mosquitto_socket(client->handle), SHUT_RDWR);
    wakeNetwork();
    if (network.joinable())
        network.join();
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
