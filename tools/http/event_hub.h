// Events on their way to the page's clients. One thread of the hub's own
// writes every event to every client, from one copy of it, with no client
// able to hold anyone up: each client's socket has a bounded queue of
// references to the events it has not taken yet and a small send buffer,
// and a client that falls behind by a whole queue (in events or in bytes),
// takes nothing for a while or hangs up is dropped; one that fell behind is
// // reset, so that the kernel keeps nothing of it. Whoever publishes (a line's
// thread) only hands the event over, and may leave the hub asleep until a
// batch of them is whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tools::http {

using Event = std::shared_ptr<const std::string>;

// "event: NAME\n[id: ID\n]data: DATA\n\n", one Server-Sent Event (DATA on
// one line), as a chunk of a chunked answer.
Event serverSentEvent(const std::string& name, const std::string& data, const std::string& id = "");

class EventHub {
public:
    struct Limits {
        std::size_t queue = 256;                          // events a client may have waiting
        std::size_t queueBytes = 512 * 1024;              // and their bytes
        std::chrono::milliseconds stall{5000};            // with events waiting, taking none
        std::chrono::milliseconds keepAlive{15000};       // a comment when nothing else was sent
    };
    explicit EventHub(Limits limits);
    EventHub() : EventHub(Limits{}) {}
    // Closes.
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A client's connection, its answer's head sent: from now on the hub
    // writes to it and closes it, and calls `done` once it has.
    void adopt(int socket, std::function<void()> done, std::string owner = "");
    // Ends the answers of every client whose owner (the user it was
    // allowed as) `keep` does not keep, as soon as the hub's thread can.
    void endOwners(std::function<bool(const std::string& owner)> keep);
    // Any thread; never blocks on a client. Without `now`, the event waits
    // for handOver(), a published event with `now`, or a batch of 64.
    void publish(const Event& event, bool now = true);
    // What waits goes out.
    void handOver();
    // Ends every client's answer (its last chunk, if it takes it) and the
    // hub's thread; clients adopted later are closed at once.
    void close();
    std::size_t subscribers() const;
    // Clients dropped for falling behind, for taking nothing or for going.
    std::size_t dropped() const;
    // Bytes the kernel holds for the clients, as last seen.
    std::size_t unsentBytes() const { return unsent; }

private:
    struct Client;
    void pump();
    void wake();

    const Limits limits;
    int wakeEvent = -1;
    mutable std::mutex mutex;  // what follows, handed to the hub's thread
    std::vector<Event> published;
    bool woken = false;  // since the hub's thread last took what was published
    std::vector<std::unique_ptr<Client>> arriving;
    std::size_t clients = 0;
    std::size_t drops = 0;
    std::atomic<std::size_t> unsent{0};
    std::vector<std::function<bool(const std::string&)>> keepOwners;  // at reloads, for the pump to apply
    bool closing = false;
    std::thread pumping;
};

}  // namespace tools::http
