// The MQTT output: each reading on PREFIX/DATAID/reading (QoS 1), each
// meter's state retained on PREFIX/DATAID/state, and bench-host's presence
// retained on PREFIX/status ("online", and "offline" by its last will too),
// with Home Assistant's discovery topics if asked for.
//
// A line hands a message over and goes on: messages wait in a bounded
// queue for a thread of the output's own, which hands them to libmosquitto
// while the broker is there, a few at a time. A broker that is away never
// holds up a line: the queue keeps the newest, the oldest are dropped and
// counted, and libmosquitto reconnects with a growing pause.
#pragma once

#include "tools/mqtt/mqtt_address.h"
#include "tools/reading/reading.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
    // Hands over what it can within a second or two, says "offline", and
    // disconnects.
    void close();
    // The meters after a reload of the site: discovery for those it adds,
    // and none any longer for those it drops.
    void follow(std::vector<std::shared_ptr<const reading::MeterIdentity>> meters);

    reading::PublishCounts countsOf(std::int32_t dataId) const override;
    bool connected() const override;

    // The topics of a meter, and bench-host's own.
    std::string readingTopic(std::int32_t dataId) const;
    std::string stateTopic(std::int32_t dataId) const;
    std::string statusTopic() const;

private:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
        std::int32_t dataId = 0;
    };
    void enqueue(Message message);
    void send();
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

    const Options options;
    struct Client;
    std::unique_ptr<Client> client;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    std::map<std::int32_t, reading::PublishCounts> counts;
    std::map<int, std::int32_t> inFlight;  // message id: its meter
    std::map<std::int32_t, reading::MeterState> states;  // as last published
    std::vector<std::shared_ptr<const reading::MeterIdentity>> polled;  // the site's meters now
    bool isConnected = false;
    bool everConnected = false;
    bool stopping = false;
    bool toldAway = false;
    std::optional<int> offlineId;  // the goodbye's message id, until the broker has it
    std::chrono::steady_clock::time_point awaySince;
    // Until a first connection has a socket: when to try again.
    bool connectAgain = false;
    std::chrono::milliseconds retryPause{1000};
    std::chrono::steady_clock::time_point nextAttempt;
    std::uint64_t droppedAway = 0;  // while the broker was away
    std::thread sender;
};

}  // namespace tools::mqtt
