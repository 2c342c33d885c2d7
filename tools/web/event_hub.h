// Events on their way to the page's clients. An event is written once and
// shared: each client has a bounded queue of references to it, filled by
// whoever publishes and emptied by the client's connection. A client that
// falls behind is dropped, so a publisher (a line's thread) never waits
// for a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tools::web {

using Event = std::shared_ptr<const std::string>;

class EventHub {
public:
    class Subscription {
    public:
        enum class Next { Event, Idle, Ended };
        // The next event, waiting until `deadline`: Idle when none came,
        // Ended once the client was dropped or the hub closed.
        Next next(Event& event, std::chrono::steady_clock::time_point deadline);
        bool dropped() const;

    private:
        friend class EventHub;
        mutable std::mutex mutex;
        std::condition_variable arrived;
        std::deque<Event> queue;
        bool ended = false;
        bool fellBehind = false;
    };

    // `queueLimit`: events a client may have waiting before it is dropped.
    explicit EventHub(std::size_t queueLimit = 256) : limit(queueLimit) {}

    std::shared_ptr<Subscription> subscribe();
    // Any thread; never blocks on a client.
    void publish(const Event& event);
    // Ends every subscription, and those to come.
    void close();
    std::size_t subscribers() const;

private:
    const std::size_t limit;
    mutable std::mutex mutex;
    std::vector<std::weak_ptr<Subscription>> clients;
    bool closed = false;
};

// "event: NAME\n[id: ID\n]data: DATA\n\n", one Server-Sent Event; DATA on
// one line.
Event serverSentEvent(const std::string& name, const std::string& data, const std::string& id = "");

}  // namespace tools::web
