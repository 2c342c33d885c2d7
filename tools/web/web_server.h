// The bench host's live page and its JSON API, served while the lines poll.
// The server only reads: what the lines published of each meter, the
// devices' 801 answers and verdicts (which each device answers under its
// own lock), the window of recent readings and the history file. Nothing
// it does reaches a line, and no request waits for one.
#pragma once

#include "tools/history/history_export.h"
#include "tools/reading/reading.h"
#include "tools/http/access.h"
#include "tools/http/event_hub.h"
#include "tools/http/http_server.h"
#include "tools/web/reading_window.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tools::web {

struct WebOptions {
    http::HttpLimits http;
    std::size_t eventQueue = 256;  // events a client may have waiting before it is dropped
    const reading::PublisherView* mqtt = nullptr;  // the MQTT output's counts, if the run publishes
    std::string site;  // the box's name
    // Users and a token the page and /metrics ask for; none without it.
    std::shared_ptr<const http::Access> access;
};

// Takes each reading as the page's output: into the charts' window and out
// to the /events clients.
class WebServer : public reading::ReadingSink {
public:
    // Listens at `address` (throws http::HttpError when it cannot); serves nothing
    // until start().
    // `meters`, which a reload may change, outlives the server.
    WebServer(const http::HttpAddress& address, const reading::MeterDirectory& meters, std::string historyFile,
              WebOptions options = {});
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // "http://127.0.0.1:8080/"
    std::string url() const { return server.url(); }
    // Why it does not listen yet (a port another program holds); empty once
    // it does.
    const std::string& notYetBecause() const { return server.notYetBecause(); }
    // The history's writer, made after the page (which it hands readings
    // to); before start().
    void watchHistory(const reading::HistoryView* writer) { historyWriter = writer; }
    void start();
    // Who may read from now on (a reload); null for anyone.
    // The event streams of users it no longer allows as before end.
    void allow(std::shared_ptr<const http::Access> given);
    // Ends every client's connection and the server's threads.
    void stop();

    // A reading's event reaches the page's clients at its line's cycle's
    // end, with the cycle's others: the hub wakes once a cycle, not once a
    // reading.
    void take(const reading::ReadingPtr& reading) override;
    void cycleEnded() override;
    // A meter's change of state: its chart breaks, and the page hears at
    // once.
    void changed(const reading::MeterChange& change) override;

private:
    http::HttpResponse route(const http::HttpRequest& request) const;
    // The answer to a request without the credentials its route asks for.
    std::optional<http::HttpResponse> unauthorized(const http::HttpRequest& request) const;
    http::HttpResponse asset(const http::HttpRequest& request) const;
    http::HttpResponse meters(const http::HttpRequest& request) const;
    http::HttpResponse snapshot(const reading::MeterView& meter) const;
    http::HttpResponse series(const reading::MeterView& meter) const;
    http::HttpResponse events(const http::HttpRequest& request) const;
    http::HttpResponse history(const http::HttpRequest& request, history::ExportFormat format) const;
    http::HttpResponse outages(const http::HttpRequest& request) const;
    http::HttpResponse site(const http::HttpRequest& request) const;
    http::HttpResponse storedSeries(const http::HttpRequest& request) const;
    http::HttpResponse metrics(const http::HttpRequest& request) const;
    // The stored readings' filter of a request; the answer that refuses it.
    // `units`, where the route takes it, is set by its parameter.
    std::optional<http::HttpResponse> historyFilter(const http::HttpRequest& request, history::HistoryFilter& filter,
                                                    bool* units = nullptr) const;
    http::HttpResponse quantities(const http::HttpRequest& request) const;

    std::shared_ptr<const reading::MeterView> meterWith(const std::string& dataId) const;
    // The meters as JSON, from what the lines published: each meter's part
    // is made once per poll of it, whoever asks.
    std::string metersJson(bool withLatest) const;
    void tick();

    const reading::MeterDirectory& directory;
    const std::string historyFile;
    const reading::PublisherView* const mqtt;
    const reading::HistoryView* historyWriter;
    const std::string siteName;
    std::shared_ptr<const http::Access> access;  // swapped whole, read with atomic_load
    mutable http::EventHub hub;
    ReadingWindow window;
    struct Cached {
        std::shared_ptr<const reading::MeterStats> stats;
        std::string text;
    };
    // The device's verdict, asked of it at most once a second however many
    // ask: it changes with a reading, or a minute after the latest.
    struct Verdict {
        std::string text;
        std::chrono::steady_clock::time_point asked{};
    };
    std::string verdictOf(const std::shared_ptr<const reading::MeterView>& meter) const;
    using Meter = std::shared_ptr<const reading::MeterView>;
    mutable std::mutex cacheMutex;
    mutable std::map<Meter, Cached> withLatest;
    mutable std::map<Meter, Cached> withoutLatest;
    mutable std::map<Meter, Verdict> verdicts;
    http::HttpServer server;
    std::thread ticking;
    mutable std::mutex tickMutex;  // the tick, woken by a page that opens
    mutable std::condition_variable tickWake;
    bool stopping = false;
};

}  // namespace tools::web
