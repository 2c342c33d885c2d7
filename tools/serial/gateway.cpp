#include "tools/serial/gateway.h"

#include "tools/serial/serial_line.h"
#include "tools/text/host_port.h"
#include "tools/text/whole_number.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tools::serial {

namespace {

constexpr const char* kTcpScheme = "tcp://";
constexpr const char* kRtuScheme = "rtu-over-tcp://";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

[[noreturn]] void refuse(const std::string& url, const std::string& why)
{
    throw std::invalid_argument(url + ": " + why + "; write " + kGatewayForms);
}

struct Addresses {
    addrinfo* list = nullptr;
    ~Addresses() { freeaddrinfo(list); }
};

// Resolves the gateway's host and port; throws PortError with the
// resolver's reason.
void resolve(const Gateway& gateway, int flags, Addresses& found)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    const std::string port = std::to_string(gateway.port);
    const int failed = getaddrinfo(gateway.host.empty() ? nullptr : gateway.host.c_str(), port.c_str(), &hints,
                                   &found.list);
    if (failed != 0)
        throw PortError(urlOf(gateway) + ": cannot find " + gateway.host + ": " +
                            (failed == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failed)),
                        PortError::Kind::Absent);
}

// A gateway that loses power leaves the connection open on this side:
// while no exchange is under way, keepalives find it within half a minute.
void tune(int socket)
{
    const int on = 1, idle = 10, interval = 5, probes = 3;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// One address tried within `milliseconds`: the socket, or -1 with errno.
int connectWithin(const addrinfo& address, int milliseconds)
{
    const int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address.ai_protocol);
    if (socket < 0)
        return -1;
    int error = 0;
    if (::connect(socket, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd writable{socket, POLLOUT, 0};
            int ready;
            while ((ready = poll(&writable, 1, milliseconds)) < 0 && errno == EINTR) {
            }
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    // libmodbus waits on the socket itself before each read and write.
    if (error == 0 && fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(socket);
        errno = error;
        return -1;
    }
    tune(socket);
    return socket;
}

}  // namespace

Gateway parseGateway(const std::string& url, bool freePort)
{
    Gateway gateway;
    std::string rest;
    if (startsWith(url, kTcpScheme)) {
        rest = url.substr(std::strlen(kTcpScheme));
    } else if (startsWith(url, kRtuScheme)) {
        gateway.framing = Framing::Rtu;
        gateway.port = 0;
        rest = url.substr(std::strlen(kRtuScheme));
    } else {
        refuse(url, "not a gateway this tool speaks to");
    }
    if (rest.find_first_of("/?#@ \t") != std::string::npos)
        refuse(url, "only a host and a port may follow the scheme");
    // A host and its port, and the port's number, by the rules every
    // address of the tools is read by.
    text::HostPort split;
    try {
        split = text::splitHostPort(rest);
    } catch (const std::invalid_argument& error) {
        refuse(url, error.what());
    }
    gateway.host = split.host;
    if (gateway.host.empty())
        refuse(url, "no gateway host");
    if (split.port) {
        const int least = freePort ? 0 : 1;
        const auto number = text::wholeNumber(*split.port);
        if (!number || *number > 65535 || *number < least)
            refuse(url, "a port that is not a whole number from " + std::to_string(least) + " to 65535");
        gateway.port = static_cast<int>(*number);
    } else if (gateway.framing == Framing::Rtu) {
        refuse(url, "no port: RTU over TCP has no usual port, so the gateway's must be given");
    }
    return gateway;
}

std::string urlOf(const Gateway& gateway)
{
    const bool v6 = gateway.host.find(':') != std::string::npos;
    return std::string(gateway.framing == Framing::Tcp ? kTcpScheme : kRtuScheme) + (v6 ? "[" : "") + gateway.host +
           (v6 ? "]" : "") + ":" + std::to_string(gateway.port);
}

std::vector<std::string> addressesOf(const Gateway& gateway)
{
    Addresses found;
    try {
        resolve(gateway, 0, found);
    } catch (const PortError&) {
        return {urlOf(gateway)};
    }
    std::vector<std::string> addresses;
    for (const addrinfo* address = found.list; address != nullptr; address = address->ai_next) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        if (getnameinfo(address->ai_addr, address->ai_addrlen, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            addresses.push_back((address->ai_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host)) +
                                ":" + port);
    }
    return addresses.empty() ? std::vector<std::string>{urlOf(gateway)} : addresses;
}

int connectGateway(const Gateway& gateway, double timeout)
{
    Addresses found;
    resolve(gateway, 0, found);
    const int milliseconds = static_cast<int>(std::ceil(timeout * 1000));
    int error = 0;
    for (const addrinfo* address = found.list; address != nullptr; address = address->ai_next) {
        const int socket = connectWithin(*address, milliseconds);
        if (socket >= 0)
            return socket;
        error = errno;
    }
    std::string why = std::strerror(error);
    if (error == ECONNREFUSED)
        why += " (is the gateway on, and " + std::to_string(gateway.port) + " its Modbus port?)";
    else if (error == ETIMEDOUT)
        why = "no connection within " + std::to_string(milliseconds) + " ms (is the gateway on this network?)";
    throw PortError(urlOf(gateway) + ": cannot connect: " + why, PortError::Kind::Absent);
}

int listenGateway(const Gateway& gateway, int& boundPort)
{
    Addresses found;
    resolve(gateway, AI_PASSIVE, found);
    const addrinfo& address = *found.list;
    const int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    const int on = 1;
    if (socket < 0 || setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(socket, address.ai_addr, address.ai_addrlen) != 0 || listen(socket, 8) != 0) {
        const int error = errno;
        if (socket >= 0)
            ::close(socket);
        throw std::runtime_error(urlOf(gateway) + ": cannot listen: " + std::strerror(error));
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size);
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                  : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    return socket;
}

}  // namespace tools::serial
