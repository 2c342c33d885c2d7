#include "tests/tools/web_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tools/http/small_thread.h"

using namespace std::chrono_literals;

Served::Served(std::vector<std::string> args, std::vector<std::string> prefix)
{
    // Port 0 lets the system pick a free port, so servers running side by side do not collide; the
    // number is known only from the message awaited below.
    args.insert(args.end(), {"--http", "0"});
    std::vector<std::string> command = benchHost(args);
    command.insert(command.begin(), prefix.begin(), prefix.end());
    host = std::make_unique<Process>(command);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::string said = "the live page is at http://127.0.0.1:";
    std::string err;
    // The slash after the number has to be there too: standard error may be read in mid-line, and
    // "...:80" of "...:8080/" would pass for port 80.
    while ((err = host->err()).find(said) == std::string::npos ||
           err.find('/', err.find(said) + said.size()) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || host->wait(0ms))
            throw std::runtime_error("bench-host served no page: " + host->err());
        std::this_thread::sleep_for(20ms);
    }
    port = std::stoi(err.substr(err.find(said) + said.size()));
}

httplib::Client Served::client() const
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    c.set_connection_timeout(5, 0);
    return c;
}

RawConnection::RawConnection(int port, const char* from) : port(port)
{
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed source port leaves that choice to the system; only the address is fixed by
    // `from`.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    const bool bound = from == nullptr || (inet_pton(AF_INET, from, &source.sin_addr) == 1 &&
                                           bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure at any step does not throw: connected() is then false, and so is every send().
    isConnected = socket >= 0 && bound && connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection()
{
    if (socket >= 0)
        close(socket);
}

bool RawConnection::send(std::string bytes) const
{
    for (auto at = bytes.find("{host}"); at != std::string::npos; at = bytes.find("{host}"))
        bytes.replace(at, 6, "127.0.0.1:" + std::to_string(port));
    // MSG_NOSIGNAL turns a write to a closed connection into a false result; otherwise SIGPIPE
    // would end the test program.
    return isConnected &&
           ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

namespace {

// More bytes into `into` within `limit`; false once the peer closed or the
// time passed.
bool receive(int socket, std::string& into, std::chrono::milliseconds limit)
{
    pollfd ready{socket, POLLIN, 0};
    // A negative time would make poll wait for ever, so callers check that some time is left
    // before they call.
    if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char buffer[4096];
    const ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0)
        return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
}

}  // namespace

int RawConnection::status(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receive(socket, received, left))
            return 0;
    }
    // "HTTP/1.1 " is 9 characters long, so the code is characters 9 to 11: "HTTP/1.1 404 Not
    // Found" gives 404. An answer that starts otherwise gives 0.
    const int code = received.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(received.substr(9, 3)) : 0;
    // The next answer's status, when asked again, comes after this one's.
    const auto next = received.find("HTTP/1.1 ", 1);
    received = next == std::string::npos ? std::string() : received.substr(next);
    return code;
}

std::string RawConnection::rest(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receive(socket, received, left))
            break;
    }
    // Includes what status() or closedByServer() left in the buffer, and empties it.
    std::string all;
    all.swap(received);
    return all;
}

bool RawConnection::closedByServer(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd ready{socket, POLLIN | POLLRDHUP, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Never below 0, which poll would take as no limit; with a limit of 0 it looks once
        // without waiting.
        if (poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) > 0) {
            char buffer[4096];
            const ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                return true;
            received.append(buffer, static_cast<std::size_t>(got));
            // Goes round without looking at the deadline, so that data queued ahead of the close
            // is drained and the close is seen even with a limit of 0.
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

std::string getRequest(const std::string& target, const std::string& headers)
{
    // `headers` must end each of its lines with \r\n; {host} stays until send() fills it in.
    return "GET " + target + " HTTP/1.1\r\nHost: {host}\r\n" + headers + "Connection: close\r\n\r\n";
}

EventReader::EventReader(int port)
{
    reader = std::thread([this, port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        std::string pending;
        while (!done) {
            client.Get("/events", [&](const char* data, std::size_t size) {
                pending.append(data, size);
                // A chunk may end inside an event, so the unfinished tail waits in `pending` for
                // the next one.
                for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
                    if (pending.rfind("event: reading\n", 0) == 0)
                        ++count;
                    pending.erase(0, end + 2);
                }
                // False cancels the request. The destructor's join therefore lasts until the next
                // bytes arrive or the read times out.
                return !done.load();
            });
            if (!done)
                std::this_thread::sleep_for(200ms);
        }
    });
}

EventReader::~EventReader()
{
    done = true;
    reader.join();
}

bool residentMeasurable() { return !tools::http::sanitized(); }

long residentKiB(pid_t pid)
{
    std::istringstream status(fileContents("/proc/" + std::to_string(pid) + "/status"));
    // "VmRSS:     5120 kB" gives 5120, as stol skips the blanks and stops at the unit; -1 means no
    // such line was found.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::size_t openDescriptors(pid_t pid)
{
    std::size_t count = 0;
    if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(folder))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(folder);
    }
    return count;
}

bool RawConnection::resetByServer() const
{
    // Asked for nothing, poll still tells of a connection over both ways.
    pollfd ready{socket, 0, 0};
    return socket >= 0 && poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0;
}

int RawConnection::localPort() const
{
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

std::size_t kernelSendQueue(int port, const std::vector<std::unique_ptr<RawConnection>>& clients)
{
    std::set<int> peers;
    for (const auto& client : clients)
        peers.insert(client->localPort());
    std::istringstream table(fileContents("/proc/net/tcp") + fileContents("/proc/net/tcp6"));
    // The table is read a page at a time while other tests open and close
    // connections, and a line may come twice: each connection counts once.
    std::map<std::pair<std::string, std::string>, std::size_t> queuedOf;
    for (std::string line; std::getline(table, line);) {
        // "sl local_address rem_address st tx_queue:rx_queue ..."
        std::istringstream fields(line);
        std::string number, local, remote, state, queues;
        if (!(fields >> number >> local >> remote >> state >> queues) || number == "sl")
            continue;
        const auto colon = local.rfind(':');
        const auto remoteColon = remote.rfind(':');
        if (colon == std::string::npos || remoteColon == std::string::npos ||
            std::stoi(local.substr(colon + 1), nullptr, 16) != port || state == "0A" ||
            peers.count(std::stoi(remote.substr(remoteColon + 1), nullptr, 16)) == 0)
            continue;
        queuedOf[{local, remote}] = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    std::size_t queued = 0;
    for (const auto& one : queuedOf)
        queued += one.second;
    return queued;
}
