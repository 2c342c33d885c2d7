#include "tools/web/web_server.h"

#include "tools/bench_host/output.h"
#include "tools/history/history_export.h"
#include "tools/history/history_store.h"
#include "tools/web/assets.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <sstream>

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

// Set on the threads that answer connections beyond the limit.
thread_local bool beyondLimit = false;

// httplib runs each connection as one task, for as long as the connection
// lasts. Up to `limit` of them are served, each on a thread of its own;
// those beyond go to a thread that answers them 503 and closes them.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t limit) : limit(limit)
    {
        for (std::size_t k = 0; k < limit; ++k)
            workers.emplace_back([this] { work(served, false); });
        workers.emplace_back([this] { work(refused, true); });
    }
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> task) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (busy + served.size() < limit)
                served.push_back(std::move(task));
            else
                refused.push_back(std::move(task));
        }
        ready.notify_all();
    }

    void shutdown() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (ending)
                return;
            ending = true;
        }
        ready.notify_all();
        for (std::thread& worker : workers)
            worker.join();
    }

private:
    void work(std::deque<std::function<void()>>& tasks, bool overLimit)
    {
        beyondLimit = overLimit;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return ending || !tasks.empty(); });
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
                if (!overLimit)
                    ++busy;
            }
            task();
            if (!overLimit) {
                const std::lock_guard<std::mutex> lock(mutex);
                --busy;
            }
        }
    }

    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> served;
    std::deque<std::function<void()>> refused;
    std::size_t busy = 0;
    bool ending = false;
    std::vector<std::thread> workers;
};

void fail(httplib::Response& response, int status, const std::string& why)
{
    response.status = status;
    response.set_content(why + "\n", "text/plain; charset=utf-8");
}

std::string localTime(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

// A whole decimal number and nothing else.
std::optional<std::int64_t> wholeNumber(const std::string& text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::size_t used = 0;
    try {
        const long long value = std::stoll(text, &used);
        if (used == text.size() && text.find_first_of("+ \t") == std::string::npos)
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// An ostream onto an httplib sink; it goes bad once the client is gone.
class SinkBuffer : public std::streambuf {
public:
    explicit SinkBuffer(httplib::DataSink& sink) : sink(sink) { setp(buffer, buffer + sizeof buffer); }
    ~SinkBuffer() override { sync(); }

protected:
    int overflow(int c) override
    {
        if (sync() != 0)
            return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override
    {
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        if (size > 0 && (!open || !sink.write(pbase(), size)))
            open = false;
        setp(buffer, buffer + sizeof buffer);
        return open ? 0 : -1;
    }

private:
    httplib::DataSink& sink;
    char buffer[16384];
    bool open = true;
};

}  // namespace

WebAddress parseWebAddress(const std::string& text)
{
    WebAddress address;
    std::string port = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']')
            address.host = address.host.substr(1, address.host.size() - 2);
        if (address.host.empty())
            throw WebError("--http " + text + ": an address before the colon, e.g. 0.0.0.0:8080");
    }
    const auto number = wholeNumber(port);
    if (!number || *number < 0 || *number > 65535)
        throw WebError("--http " + text + ": expected [ADDR:]PORT with PORT from 0 (any free one) to 65535");
    address.port = static_cast<int>(*number);
    return address;
}

WebServer::WebServer(const WebAddress& address, std::vector<const MeterSlot*> meters, std::string historyFile,
                     WebLimits limits)
    : meters(std::move(meters)), historyFile(std::move(historyFile)), limits(limits), hub(limits.eventQueue),
      server(std::make_unique<httplib::Server>()), host(address.host)
{
    server->new_task_queue = [connections = limits.connections] { return new ConnectionPool(connections); };
    server->set_read_timeout(limits.timeoutSeconds, 0);
    server->set_write_timeout(limits.timeoutSeconds, 0);
    // An idle connection keeps its thread, and holds up the end of a run,
    // until it is closed.
    server->set_keep_alive_timeout(limits.idleSeconds);
    server->set_payload_max_length(4096);
    // An event is a small write after a small write: Nagle's algorithm would
    // hold it back for the client's delayed acknowledgement, 40 ms or more.
    server->set_tcp_nodelay(true);
    int listener = -1;
    server->set_socket_options([&listener](socket_t socket) {
        // SO_REUSEADDR only: httplib's SO_REUSEPORT would let a second
        // program listen on the same port and take half the connections.
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listener = socket;
    });
    routes();
    errno = 0;
    if (address.port == 0) {
        port = server->bind_to_any_port(address.host);
    } else {
        port = server->bind_to_port(address.host, address.port) ? address.port : -1;
    }
    // httplib listens with a queue of five: connections made in a burst
    // (a browser opening six, a client that reconnects) beyond it would be
    // dropped before they are ever served.
    if (port >= 0 && listener >= 0)
        ::listen(listener, 128);
    if (port < 0) {
        const int reason = errno;
        throw WebError("cannot serve the page at " + address.host + ":" + std::to_string(address.port) + ": " +
                       (reason != 0 ? std::strerror(reason) : "not an address of this machine, or the port is taken") +
                       "; choose another --http");
    }
}

WebServer::~WebServer() { stop(); }

std::string WebServer::url() const
{
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(port) + "/";
}

void WebServer::start()
{
    listening = std::thread([this] { server->listen_after_bind(); });
    ticking = std::thread([this] { tick(); });
}

void WebServer::stop()
{
    {
        const std::lock_guard<std::mutex> lock(tickMutex);
        if (stopping)
            return;
        stopping = true;
    }
    tickWake.notify_all();
    hub.close();
    server->stop();
    if (listening.joinable())
        listening.join();
    if (ticking.joinable())
        ticking.join();
}

void WebServer::tick()
{
    // Each client hears once a second how every meter stands, readings or
    // none: that is how the page shows a meter that stopped answering.
    std::unique_lock<std::mutex> lock(tickMutex);
    while (!tickWake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; }))
        if (hub.subscribers() > 0)
            hub.publish(serverSentEvent("status", metersJson(false)));
}

void WebServer::onReading(const MeterIdentity& meter, const MeterSlot::Poll& poll)
{
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(poll.at.time_since_epoch()).count();
    window.add(meter.dataId, second, poll.record);
    if (hub.subscribers() == 0)
        return;
    std::string line = envelope(meter, poll.snapshot, false);
    line.pop_back();
    // The event's id is when it was read, in seconds since 1970: the
    // charts' time, on the server's clock.
    hub.publish(serverSentEvent("reading", line, std::to_string(second)));
}

const MeterSlot* WebServer::meterWith(const std::string& dataId) const
{
    const auto id = wholeNumber(dataId);
    for (const MeterSlot* meter : meters)
        if (id && meter->identity().dataId == *id)
            return meter;
    return nullptr;
}

std::string WebServer::metersJson(bool withLatest) const
{
    Json::Value all(Json::arrayValue);
    for (const MeterSlot* meter : meters) {
        const MeterStats stats = meter->stats();
        Json::Value entry;
        entry["port"] = meter->identity().port;
        entry["unit"] = meter->identity().unit;
        entry["dataId"] = meter->identity().dataId;
        entry["verdict"] = meter->verdict();
        entry["readings"] = static_cast<Json::UInt64>(stats.readings);
        entry["polls"] = static_cast<Json::UInt64>(stats.polls);
        Json::Value& errors = entry["errors"];
        errors["time-out"] = static_cast<Json::UInt64>(stats.errors.timeouts);
        errors["CRC error"] = static_cast<Json::UInt64>(stats.errors.crcErrors);
        errors["bad reply"] = static_cast<Json::UInt64>(stats.errors.badReplies);
        errors["port error"] = static_cast<Json::UInt64>(stats.errors.portErrors);
        for (const auto& [code, count] : stats.errors.exceptions)
            errors[host::exceptionName(code)] = static_cast<Json::UInt64>(count);
        entry["backingOff"] = stats.backingOff;
        entry["lastPoll"] = stats.polls == 0 ? Json::Value() : Json::Value(stats.lastFailure ? stats.lastFailure->describe() : "reading");
        if (stats.latestAt) {
            entry["latestAt"] = localTime(*stats.latestWallTime);
            entry["secondsSinceLatest"] = static_cast<Json::Int64>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *stats.latestAt).count());
        } else {
            entry["latestAt"] = Json::Value();
            entry["secondsSinceLatest"] = Json::Value();
        }
        if (withLatest)  // the device's text was checked at its first reading
            entry["latest"] = stats.latestSnapshot.empty() ? Json::Value() : parseSnapshot(stats.latestSnapshot);
        all.append(entry);
    }
    return written(all, false);
}

void WebServer::routes()
{
    // Nothing but reading, and nothing but the paths below.
    server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (beyondLimit) {
            response.set_header("Connection", "close");
            response.set_header("Retry-After", "5");
            fail(response, 503,
                 "busy: " + std::to_string(limits.connections) + " connections are open already; try again later");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            response.set_header("Allow", "GET, HEAD");
            fail(response, 405, request.method + " is not served here: the page and its API only read");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.path.find("..") != std::string::npos || request.path.find('\0') != std::string::npos) {
            fail(response, 400, "no such path");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty())
            fail(response, response.status, response.status == 404 ? "no such path" : "the request was refused");
    });

    for (const Asset& asset : webAssets()) {
        if (std::string(asset.path).rfind("/report", 0) == 0)
            continue;  // the report's own, inlined in the report
        server->Get(asset.path, [&asset](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-cache");
            response.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
        });
    }

    server->Get("/api/meters", [this](const httplib::Request& request, httplib::Response& response) {
        if (!request.params.empty())
            return fail(response, 400, "/api/meters takes no parameters");
        response.set_content(metersJson(true), "application/json; charset=utf-8");
    });
    server->Get(R"(/api/meters/([^/]+)/snapshot)", [this](const httplib::Request& request, httplib::Response& response) {
        const MeterSlot* meter = meterWith(request.matches[1]);
        if (meter == nullptr)
            return fail(response, 404, "no meter with dataId " + std::string(request.matches[1]));
        // Asked of the device now, as the controller's own page asks it.
        response.set_content(meter->snapshotText(), "application/json; charset=utf-8");
    });
    server->Get(R"(/api/meters/([^/]+)/series)", [this](const httplib::Request& request, httplib::Response& response) {
        const MeterSlot* meter = meterWith(request.matches[1]);
        if (meter == nullptr)
            return fail(response, 404, "no meter with dataId " + std::string(request.matches[1]));
        response.set_content(window.seriesJson(meter->identity().dataId), "application/json; charset=utf-8");
    });

    server->Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        auto subscription = hub.subscribe();
        response.set_header("Cache-Control", "no-store");
        auto greeted = std::make_shared<bool>(false);
        response.set_chunked_content_provider(
            "text/event-stream", [subscription, greeted](std::size_t, httplib::DataSink& sink) {
                if (!*greeted) {
                    *greeted = true;
                    const std::string hello = "retry: 2000\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::string event;
                switch (subscription->next(event, Clock::now() + std::chrono::seconds(15))) {
                case EventHub::Subscription::Next::Event:
                    return sink.write(event.data(), event.size());
                case EventHub::Subscription::Next::Idle: {
                    const std::string still = ": still here\n\n";
                    return sink.write(still.data(), still.size());
                }
                case EventHub::Subscription::Next::Ended:
                    break;
                }
                return false;  // dropped, or the run is over
            });
    });

    server->Get("/api/history", [this](const httplib::Request& request, httplib::Response& response) {
        if (historyFile.empty())
            return fail(response, 404, "this run keeps no history; start it with --history FILE");
        HistoryFilter filter;
        for (const auto& [name, value] : request.params) {
            if (request.params.count(name) > 1)
                return fail(response, 400, name + " is given more than once");
            if (name == "dataId") {
                filter.dataId = wholeNumber(value);
                if (!filter.dataId)
                    return fail(response, 400, "dataId must be a whole number, not '" + value + "'");
            } else if (name == "since" || name == "until") {
                const auto epoch = parseLocalTime(value);
                if (!epoch)
                    return fail(response, 400, name + " takes a local time such as 2026-12-18 or 2026-12-18 07:30, not '" +
                                                   value + "'");
                (name == "since" ? filter.since : filter.until) = epoch;
            } else {
                return fail(response, 400, "unknown parameter " + name + " (dataId, since, until)");
            }
        }
        std::shared_ptr<const HistoryStore> store;
        try {
            store = std::make_shared<const HistoryStore>(HistoryStore::openForReading(historyFile));
        } catch (const HistoryError& error) {
            return fail(response, 500, error.what());
        }
        response.set_chunked_content_provider(
            "application/x-ndjson; charset=utf-8", [store, filter](std::size_t, httplib::DataSink& sink) {
                {
                    SinkBuffer buffer(sink);
                    std::ostream out(&buffer);
                    std::ostringstream skipped;
                    exportHistory(*store, ExportFormat::JsonLines, filter, out, skipped);
                }
                sink.done();
                return true;
            });
    });
}

}  // namespace tools
