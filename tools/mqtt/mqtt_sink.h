// The MQTT output: each reading on PREFIX/DATAID/reading (QoS 1), each
// meter's state retained on PREFIX/DATAID/state and whether it answers on
// PREFIX/DATAID/availability, and bench-host's presence retained on
// PREFIX/status ("online", and "offline" by its last will too), with Home
// Assistant's discovery topics if asked for. Everything that names a meter
// outside its prefix (Home Assistant's ids and topics) names the box too,
// so that two boxes on one broker never take each other's.
//
// A line hands a message over and goes on: messages wait in a bounded
// queue for a thread of the output's own, which hands them to libmosquitto
// while the broker is there, a few at a time. A broker that is away never
// holds up a line: the queue keeps the newest, the oldest are dropped and
// counted, and a thread of the output's own reconnects with a growing pause. A broker that
// stops answering is given up after two keep-alives of 10 s. Every message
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
        bool retain = false;
        std::int32_t dataId = 0;
        std::optional<bool> answers;  // a meter's availability, "online" or not
    };
    // Queued; the sender is woken at once, or for a reading at the end of
    // its cycle.
    void enqueue(Message message, bool wakeNow = true);
    void send();
    // The meter answers, or not: its availability topic, retained.
    void tellAvailable(std::int32_t dataId, bool answers);
    // In close(): every meter's "stopped", and "offline", each awaited.
    void farewell(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until);
    std::string stateJson(const reading::MeterIdentity& meter, const std::string& state,
                          std::chrono::system_clock::time_point since) const;
    // The dropped messages not said yet, for a line: "; 12 messages
    // dropped meanwhile"; resets the count.
    std::string untoldDrops(const std::string& when);
    void publishState(const reading::MeterIdentity& meter, reading::MeterState state,
                      std::chrono::system_clock::time_point since, const std::string& kind, unsigned long failedPolls,
                      bool sinceBeforeRestart);
    void announce();
    // Home Assistant's config topics of `meter`, with their payloads; empty
    // payloads take them away.
    void discover(const reading::MeterIdentity& meter, bool present);
    void onConnect(int code);
    void onDisconnect(int code);
    void onPublish(int id);
    // The connection's thread.
    void runNetwork();
    // One turn of it: asleep until the broker sends, what waits can be
    // written, or `timeoutMs`; false once the connection is lost.
    bool turn(int timeoutMs);
    // What was handed to libmosquitto from another thread goes out.
    void wakeNetwork() const;
    // A sleep of the sender: until the next telling, if any.
    std::optional<std::chrono::steady_clock::time_point> nextTimer() const;

    const Options options;
    struct Client;
    std::unique_ptr<Client> client;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    std::map<std::int32_t, reading::PublishCounts> counts;
    std::map<int, std::int32_t> inFlight;  // message id: its meter
    // While the sender hands a batch over outside the lock: acknowledgements
    // that came before it wrote down what it handed.
    bool handing = false;
    std::set<int> acknowledgedEarly;
    std::map<int, bool> goodbyes;  // close()'s messages, until acknowledged
    std::map<std::int32_t, reading::MeterState> states;  // as last published
    // Each meter's availability as last handed to the broker: said again
    // at each connection, for a broker that lost its retained messages.
    std::map<std::int32_t, bool> handedAvailability;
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
