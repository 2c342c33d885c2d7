// What a client may do to the page's server, each attack running while its
// object lives and stopped when it goes: shared by the tests, which check
// what the server did, and the benchmark, which measures what it cost.
#pragma once

#include "tests/tools/web_fixture.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Connections that each sent `first` and then hold on.
std::vector<std::unique_ptr<RawConnection>> openConnections(int port, std::size_t count, const std::string& first);

// How many of `all` the server has closed by `limit` from now.
std::size_t closedWithin(const std::vector<std::unique_ptr<RawConnection>>& all, std::chrono::milliseconds limit);

class Attack {
public:
    virtual ~Attack();
    Attack(const Attack&) = delete;
    Attack& operator=(const Attack&) = delete;
    // Its connections that are still open (those it holds on to).
    const std::vector<std::unique_ptr<RawConnection>>& held() const { return connections; }

protected:
    Attack() = default;
    void runWhileAlive(std::function<void()> step, std::chrono::milliseconds pause);
    std::vector<std::unique_ptr<RawConnection>> connections;
    std::atomic<bool> over{false};
    std::thread worker;
};

// `count` requests that each stop half way through their head.
std::unique_ptr<Attack> partialRequests(int port, std::size_t count);
// `count` connections each sending one byte of a head every three seconds.
std::unique_ptr<Attack> slowloris(int port, std::size_t count);
// `count` clients that ask for the events and never read them.
std::unique_ptr<Attack> deafEventClients(int port, std::size_t count);

// `clients` clients asking again and again for the chart library with
// 2,000 ranges; `whole` counts the answers that were whole, `other` the rest.
class RangeRequests : public Attack {
public:
    RangeRequests(int port, int clients);
    ~RangeRequests() override;
    std::atomic<int> whole{0}, other{0};

private:
    std::vector<std::thread> clients;
};

// One request whose head goes on for a million header lines; `status` is
// what the server answered.
class HeaderFlood : public Attack {
public:
    explicit HeaderFlood(int port);
    ~HeaderFlood() override;
    int status(std::chrono::milliseconds limit) { return connections.front()->status(limit); }
};
