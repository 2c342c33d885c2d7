// The MQTT output: each reading on PREFIX/DATAID/reading (QoS 1), each
// meter's state retained on PREFIX/DATAID/state and whether it answers on
// PREFIX/DATAID/availability, and bench-host's presence retained on
// PREFIX/status ("online", and "offline" by its last will too), with Home
// Assistant's discovery configs if asked for (home_assistant.h).
//
// A line hands a reading over and goes on: readings wait in a bounded
// queue for a thread of the output's own, which hands them to libmosquitto
// while the broker is there, a few at a time. A broker that is away never
// holds up a line: the queue keeps the newest, the oldest are dropped and
// counted, and a thread of the output's own reconnects with a growing
// pause. The retained messages are state, not queue: each topic's latest
// is kept apart, is never dropped, and is handed to every connection
// before any reading, a broker that kept nothing included. A broker that
// stops answering is given up after two keep-alives of 10 s. Every reading
// dropped is said, in one line when the broker is back or the run ends.
#pragma once

#include "tools/mqtt/mqtt_address.h"
#include "tools/reading/reading.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

namespace tools::mqtt {

class MqttSink : public reading::ReadingSink, public reading::PublisherView {
public:
    struct Options {
        MqttAddress address;
        std::optional<Credentials> credentials;
        std::string caFile;  // for mqtts: empty takes the system's store
        std::size_t queueCapacity = 1000;
        bool discovery = false;  // Home Assistant's config topics
        std::vector<std::shared_ptr<const reading::MeterIdentity>> meters;
        std::string deviceType;
        std::string box;              // the box's name
        std::string softwareVersion;  // bench-host's, for Home Assistant's device
        // One line per change of the connection: lost, and back.
        std::function<void(const std::string& line)> say;
    };

    // Starts connecting at once, in the background. Throws MqttError when
    // libmosquitto refuses the settings (a CA file it cannot use).
    explicit MqttSink(Options options);
    // Closes.
    ~MqttSink() override;
    MqttSink(const MqttSink&) = delete;
    MqttSink& operator=(const MqttSink&) = delete;

    void take(const reading::ReadingPtr& reading) override;
    void changed(const reading::MeterChange& change) override;
    // A cycle's readings go to the sender at once, in one hand-over.
    void cycleEnded() override;
    // Hands over what it can within 2 s, says that every meter stopped and
    // bench-host is "offline", waits for the broker's acknowledgements within
    // the same bound, says what never reached it, and disconnects.
    void close();
    // The meters after a reload of the site: discovery for those it adds,
    // and none any longer for those it drops.
    void follow(std::vector<std::shared_ptr<const reading::MeterIdentity>> meters);

    reading::PublishCounts countsOf(std::int32_t dataId) const override;
    bool connected() const override;

    // The topics of a meter, and bench-host's own.
    std::string readingTopic(std::int32_t dataId) const;
    std::string stateTopic(std::int32_t dataId) const;
    std::string availabilityTopic(std::int32_t dataId) const;
    std::string statusTopic() const;
    // Home Assistant's device id of a meter: "mirovant_BOX_DATAID".
    std::string deviceId(std::int32_t dataId) const;
    // What a stop says of a meter on its state topic.
    static constexpr const char* kStopped = "stopped";

private:
    struct Message {
        std::string topic;
        std::string payload;
        std::int32_t dataId = 0;
    };
    // A retained topic's latest payload, until a connection has it. An
    // empty payload clears the topic from the broker, and is forgotten once
    // the broker has acknowledged it.
    struct Retained {
        std::string payload;
        bool due = true;  // not handed to the connection open now
    };
    // A reading queued; the sender is woken at the end of its cycle.
    void enqueue(Message message);
    // A retained topic's new latest; the sender is woken at once.
    void retain(const std::string& topic, std::string payload);
    void send();
    // The meter answers, or not: its availability topic.
    void tellAvailable(std::int32_t dataId, bool answers);
    // In close(): every meter's "stopped", and "offline", each awaited.
    void farewell(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until);
    std::string stateJson(const reading::MeterIdentity& meter, const std::string& state,
                          std::chrono::system_clock::time_point since) const;
    // The dropped readings not said yet, for a line: "; 12 messages
    // dropped meanwhile"; resets the count.
    std::string untoldDrops(const std::string& when);
    void publishState(const reading::MeterIdentity& meter, reading::MeterState state,
                      std::chrono::system_clock::time_point since, const std::string& kind, unsigned long failedPolls,
                      bool sinceBeforeRestart);
    // Home Assistant's config of `meter`, or (not `present`) its clearing,
    // with the state and availability it left.
    void discover(const reading::MeterIdentity& meter, bool present);
    void onConnect(int code);
    void onDisconnect(int code);
    void onPublish(int id);
    // An acknowledgement of a retained message: a clearing is forgotten.
    void retainedAcknowledged(const std::string& topic, const std::string& payload);
    // The connection's thread.
    void runNetwork();
    // One turn of it: asleep until the broker sends, what waits can be
    // written, or `timeoutMs`; false once the connection is lost.
    bool turn(int timeoutMs);
    // What was handed to libmosquitto from another thread goes out.
    void wakeNetwork() const;
    // A sleep of the sender: until the next telling, if any.
    std::optional<std::chrono::steady_clock::time_point> nextTimer() const;
    bool retainedDue() const;
    std::size_t inFlightCount() const { return inFlight.size() + retainedInFlight.size(); }

    const Options options;
    struct Client;
    std::unique_ptr<Client> client;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;  // readings
    std::map<std::string, Retained> retained;  // by topic
    std::map<std::int32_t, reading::PublishCounts> counts;
    std::map<int, std::int32_t> inFlight;  // a reading's message id: its meter
    std::map<int, std::pair<std::string, std::string>> retainedInFlight;  // message id: topic, payload
    // While the sender hands a batch over outside the lock: acknowledgements
    // that came before it wrote down what it handed.
    bool handing = false;
    std::set<int> acknowledgedEarly;
    std::map<int, bool> goodbyes;  // close()'s messages, until acknowledged
    std::map<std::int32_t, reading::MeterState> states;  // as last published
    std::vector<std::shared_ptr<const reading::MeterIdentity>> polled;  // the site's meters now
    bool isConnected = false;
    bool everConnected = false;
    bool stopping = false;
    bool toldAway = false;
    bool handOverDue = false;  // readings queued that the sender was not woken for
    std::chrono::steady_clock::time_point awaySince;
    std::uint64_t droppedUntold = 0;  // since a line last said how many
    bool networkStop = false;
    std::condition_variable networkWake;
    int networkEvent = -1;  // wakes the connection's thread in its poll
    std::thread sender;
    std::thread network;
};

}  // namespace tools::mqtt
