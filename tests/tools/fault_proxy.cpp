#include "tests/tools/fault_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tools/serial/gateway_exchange.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

void recrc(Bytes& frame)
{
    const std::uint16_t crc = tools::serial::crc16(frame.data(), frame.size() - 2);
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

int loopbackSocket()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        throw std::runtime_error("socket failed");
    return socket;
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

void sendAll(int socket, const Bytes& bytes)
{
    std::size_t sent = 0;
    while (socket >= 0 && sent < bytes.size()) {
        const ssize_t wrote = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return;  // a master gone: what it was sent is lost, as on a gateway
        sent += static_cast<std::size_t>(wrote);
    }
}

// The size of the first whole frame `buffer` begins with, if it holds one.
std::optional<std::size_t> frameSize(const Bytes& buffer, bool tcp, bool request)
{
    if (tcp) {
        if (buffer.size() < 6)
            return std::nullopt;
        const std::size_t size = 6 + static_cast<std::size_t>(buffer[4] << 8 | buffer[5]);
        return buffer.size() >= size ? std::optional<std::size_t>(size) : std::nullopt;
    }
    std::size_t size = 0;
    if (request)
        size = 8;  // function 03: unit, function, address, count, CRC
    else if (buffer.size() >= 2 && (buffer[1] & 0x80) != 0)
        size = 5;
    else if (buffer.size() >= 3)
        size = 5 + static_cast<std::size_t>(buffer[2]);
    else
        return std::nullopt;
    return buffer.size() >= size ? std::optional<std::size_t>(size) : std::nullopt;
}

}  // namespace

FaultProxy::FaultProxy(Settings given) : settings(std::move(given))
{
    const auto colon = settings.upstream.rfind(':');
    const std::string scheme = settings.upstream.substr(0, settings.upstream.find("://") + 3);
    if (colon == std::string::npos || pipe2(stopper, O_CLOEXEC) != 0)
        throw std::runtime_error("no upstream gateway: " + settings.upstream);
    listener = loopbackSocket();
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the fault proxy cannot listen on loopback");
    this->address = scheme + "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    worker = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy()
{
    const char stop = 1;
    if (write(stopper[1], &stop, 1) < 0) {
        // The worker reads nothing more: it is gone already.
    }
    worker.join();
    for (const int fd : {listener, stopper[0], stopper[1]})
        close(fd);
}

void FaultProxy::run()
{
    const bool tcp = settings.upstream.rfind("tcp://", 0) == 0;
    const int upstreamPort = std::stoi(settings.upstream.substr(settings.upstream.rfind(':') + 1));
    int upstream = loopbackSocket();
    const sockaddr_in to = loopback(upstreamPort);
    if (connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(upstream);
        upstream = -1;
    }
    int client = -1;
    Bytes fromClient, fromUpstream;
    std::map<int, unsigned long> requests;
    std::deque<Fault> asked;  // each forwarded request's fault, in order
    std::deque<std::pair<Clock::time_point, Bytes>> held;
    const auto spoiltNow = [&](int unit) {
        const unsigned long number = ++requests[unit];
        const bool covered = unit == settings.unit && number >= settings.request &&
                             (settings.count == 0 || number - settings.request < settings.count);
        return covered ? settings.fault : Fault::None;
    };
    for (;;) {
        int wait = 200;
        if (!held.empty())
            wait = static_cast<int>(std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - Clock::now()).count()));
        pollfd ready[4] = {{stopper[0], POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (poll(ready, 4, wait) < 0 && errno != EINTR)
            break;
        if ((ready[0].revents & POLLIN) != 0)
            break;
        while (!held.empty() && held.front().first <= Clock::now()) {
            sendAll(client, held.front().second);
            held.pop_front();
        }
        if ((ready[1].revents & POLLIN) != 0) {
            const int fresh = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fresh >= 0) {
                ++accepted;
                if (settings.fault == Fault::AcceptAndDrop) {
                    close(fresh);
                } else {
                    // One master at a time: the newest takes the line.
                    if (client >= 0)
                        close(client);
                    client = fresh;
                    const int on = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    fromClient.clear();
                }
            }
        }
        std::uint8_t chunk[512];
        if (client >= 0 && (ready[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) {
                close(client);
                client = -1;
                fromClient.clear();
            } else {
                fromClient.insert(fromClient.end(), chunk, chunk + got);
            }
        }
        while (const auto size = frameSize(fromClient, tcp, true)) {
            Bytes request(fromClient.begin(), fromClient.begin() + static_cast<long>(*size));
            fromClient.erase(fromClient.begin(), fromClient.begin() + static_cast<long>(*size));
            std::uint8_t& unit = request[tcp ? 6 : 0];
            const Fault fault = spoiltNow(unit);
            if (fault == Fault::AnotherUnitsReply) {
                unit = static_cast<std::uint8_t>(settings.otherUnit);
                if (!tcp)
                    recrc(request);
            }
            asked.push_back(fault);
            sendAll(upstream, request);
        }
        if (upstream >= 0 && (ready[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = recv(upstream, chunk, sizeof chunk, 0);
            if (got <= 0) {
                close(upstream);
                upstream = -1;
            } else {
                fromUpstream.insert(fromUpstream.end(), chunk, chunk + got);
            }
        }
        while (const auto size = frameSize(fromUpstream, tcp, false)) {
            Bytes reply(fromUpstream.begin(), fromUpstream.begin() + static_cast<long>(*size));
            fromUpstream.erase(fromUpstream.begin(), fromUpstream.begin() + static_cast<long>(*size));
            const Fault fault = asked.empty() ? Fault::None : asked.front();
            if (!asked.empty())
                asked.pop_front();
            switch (fault) {
            case Fault::NamesAnotherUnit:
                reply[tcp ? 6 : 0] = static_cast<std::uint8_t>(settings.otherUnit);
                if (!tcp)
                    recrc(reply);
                sendAll(client, reply);
                break;
            case Fault::WrongTransaction:
                if (tcp)
                    reply[0] = static_cast<std::uint8_t>(reply[0] + 0x12);
                sendAll(client, reply);
                break;
            case Fault::TwoReplies: {
                // Back to back, in one write: two writes may lie further
                // apart on a busy machine than a line waits for quiet, and
                // the second copy then meets the next meter's request.
                Bytes twice = reply;
                twice.insert(twice.end(), reply.begin(), reply.end());
                sendAll(client, twice);
                break;
            }
            case Fault::Garbage:
                // Modbus TCP: a protocol id that is not Modbus; RTU: a
                // function no reply of this line has.
                sendAll(client, tcp ? Bytes{0x12, 0x34, 0x56, 0x78, 0x00, 0x03, 0x01, 0x02, 0x03}
                                    : Bytes{reply[0], 0x2B, 0x0E, 0x01, 0x02, 0x03, 0x04});
                break;
            case Fault::HalfReply:
                sendAll(client, Bytes(reply.begin(), reply.begin() + static_cast<long>(reply.size() / 2)));
                break;
            case Fault::Late:
                held.emplace_back(Clock::now() + settings.lateBy, std::move(reply));
                break;
            case Fault::NoReply:
                break;
            default:
                sendAll(client, reply);
            }
        }
    }
    for (const int fd : {client, upstream})
        if (fd >= 0)
            close(fd);
}
