#include "tests/tools/attacks.h"

using namespace std::chrono_literals;

std::vector<std::unique_ptr<RawConnection>> openConnections(int port, std::size_t count, const std::string& first)
{
    std::vector<std::unique_ptr<RawConnection>> all;
    for (std::size_t k = 0; k < count; ++k) {
        all.push_back(std::make_unique<RawConnection>(port));
        all.back()->send(first);
    }
    return all;
}

std::size_t closedWithin(const std::vector<std::unique_ptr<RawConnection>>& all, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t closed = 0;
    for (const auto& connection : all) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        closed += connection->closedByServer(std::max(left, 0ms)) ? 1 : 0;
    }
    return closed;
}

Attack::~Attack()
{
    over = true;
    if (worker.joinable())
        worker.join();
}

void Attack::runWhileAlive(std::function<void()> step, std::chrono::milliseconds pause)
{
    worker = std::thread([this, step = std::move(step), pause] {
        while (!over) {
            step();
            for (auto slept = 0ms; slept < pause && !over; slept += 50ms)
                std::this_thread::sleep_for(50ms);
        }
    });
}

namespace {

class Held : public Attack {
public:
    Held(int port, std::size_t count, const std::string& first) { connections = openConnections(port, count, first); }
};

class Trickle : public Attack {
public:
    Trickle(int port, std::size_t count)
    {
        connections = openConnections(port, count, "GET / HTTP/1.1\r\nX-");
        runWhileAlive(
            [this] {
                for (const auto& connection : connections)
                    connection->send("a");
            },
            3s);
    }
};

}  // namespace

std::unique_ptr<Attack> partialRequests(int port, std::size_t count)
{
    return std::make_unique<Held>(port, count, "GET / HTTP/1.1\r\nHost: {host}\r\n");
}

std::unique_ptr<Attack> slowloris(int port, std::size_t count) { return std::make_unique<Trickle>(port, count); }

std::unique_ptr<Attack> deafEventClients(int port, std::size_t count)
{
    return std::make_unique<Held>(port, count, getRequest("/events"));
}

RangeRequests::RangeRequests(int port, int count)
{
    std::string ranges = "Range: bytes=0-";
    for (int k = 1; k < 2000; ++k)
        ranges += ",0-";
    const std::string request = getRequest("/uPlot.min.js", ranges + "\r\n");
    for (int k = 0; k < count; ++k)
        clients.emplace_back([this, port, request] {
            while (!over) {
                RawConnection connection(port);
                connection.send(request);
                const std::string answer = connection.rest(5s);
                const bool ok = answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("Content-Range") == std::string::npos &&
                                answer.find("multipart") == std::string::npos;
                (ok ? whole : other)++;
            }
        });
}

RangeRequests::~RangeRequests()
{
    over = true;
    for (std::thread& client : clients)
        client.join();
}

HeaderFlood::HeaderFlood(int port)
{
    connections.push_back(std::make_unique<RawConnection>(port));
    connections.front()->send("GET / HTTP/1.1\r\nHost: {host}\r\n");
    std::string lines;
    for (int k = 0; k < 10000; ++k)
        lines += "X-a: b\r\n";
    worker = std::thread([this, lines] {
        for (int k = 0; k < 100 && !over && connections.front()->send(lines); ++k) {
        }
    });
}

HeaderFlood::~HeaderFlood()
{
    over = true;
    worker.join();
}
