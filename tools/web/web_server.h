// The bench host's live page and its JSON API, served while the lines poll.
// The server only reads: the meters' counts, their devices' 801 answers and
// verdicts (which each device answers under its own lock), the window of
// recent readings and the history file. Nothing it does reaches a line.
#pragma once

#include "tools/bench_host/line_poller.h"
#include "tools/bench_host/meter_slot.h"
#include "tools/web/event_hub.h"
#include "tools/web/reading_window.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tools {

// The page cannot be served where asked: bad input, exit code 2.
class WebError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WebAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free one
};

// "[ADDR:]PORT", e.g. "8080", "0.0.0.0:8080", "[::1]:8080"; throws WebError.
WebAddress parseWebAddress(const std::string& text);

struct WebLimits {
    std::size_t connections = 64;    // served at once; beyond, 503
    std::size_t eventQueue = 256;    // events a client may have waiting before it is dropped
    int timeoutSeconds = 5;          // for a request to arrive whole, and for a client to take a reply
    int idleSeconds = 2;             // for a connection's next request to begin
};

class WebServer : public ReadingListener {
public:
    // Listens at `address` (throws WebError when it cannot); serves nothing
    // until start().
    WebServer(const WebAddress& address, std::vector<const MeterSlot*> meters, std::string historyFile,
              WebLimits limits = {});
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // "http://127.0.0.1:8080/"
    std::string url() const;
    void start();
    // Ends every client's connection and the server's threads.
    void stop();

    // A line's reading: into the window and out to the /events clients.
    void onReading(const MeterIdentity& meter, const MeterSlot::Poll& poll) override;

private:
    void routes();
    std::string metersJson(bool withLatest) const;
    const MeterSlot* meterWith(const std::string& dataId) const;
    void tick();

    const std::vector<const MeterSlot*> meters;
    const std::string historyFile;
    const WebLimits limits;
    EventHub hub;
    ReadingWindow window;
    std::unique_ptr<httplib::Server> server;
    std::string host;
    int port = 0;
    std::thread listening;
    std::thread ticking;
    std::mutex tickMutex;
    std::condition_variable tickWake;
    bool stopping = false;
};

}  // namespace tools
