#include "tools/http/http_server.h"

#include "tools/http/chunks.h"
#include "tools/http/small_thread.h"
#include "tools/text/host_port.h"
#include "tools/text/whole_number.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tools::http {

namespace beast = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// The longest a lingering refused connection is kept, to let its 503
// reach the client before the socket goes, and how many are kept at once.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kMostLingering = 128;
// How often a waiting stream looks whether the server stops or its client
// went away.
// A kept place is for a request that is already on its way.
constexpr auto kKeptHead = std::chrono::milliseconds(1000);
constexpr auto kStreamSlice = std::chrono::milliseconds(200);

std::string reason(int status)
{
    return std::string(beast::obsolete_reason(beast::int_to_status(static_cast<unsigned>(status))));
}

int hexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// %XX decoded (and + as a space in a query); nothing if an escape is broken.
std::optional<std::string> decoded(const std::string& text, bool query)
{
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '%') {
            if (k + 2 >= text.size() || hexDigit(text[k + 1]) < 0 || hexDigit(text[k + 2]) < 0)
                return std::nullopt;
            out += static_cast<char>(hexDigit(text[k + 1]) * 16 + hexDigit(text[k + 2]));
            k += 2;
        } else {
            out += query && text[k] == '+' ? ' ' : text[k];
        }
    }
    return out;
}

// A client's text as an answer may echo it: printable ASCII, each other
// byte as \xNN, so that no answer carries bytes that are not UTF-8.
std::string printable(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown += c;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 15];
        }
    }
    return shown;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(folder);
    }
    return count;
}

// A connection's send buffer: the kernel doubles it, so 64 connections that
// take nothing hold 8 MiB at most.
constexpr int kSendBuffer = 64 * 1024;

// A connection given up on is reset when it is closed: closed normally, what
// a client never took would stay in the kernel for minutes, the socket an
// orphan.
void resetOnClose(int socket)
{
    const linger reset{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Everything of `data` to `socket`, waiting at most `stall` for the client to
// take more; false once it cannot (gone, too slow, or the server stops), the
// connection then to be reset when closed.
bool sendAll(int socket, int stopEvent, const char* data, std::size_t size, std::chrono::milliseconds stall)
{
    const auto givenUp = [socket] {
        resetOnClose(socket);
        return false;
    };
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return givenUp();
        pollfd ready[2] = {{socket, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
        const int polled = ::poll(ready, 2, static_cast<int>(stall.count()));
        if (polled <= 0 || (ready[1].revents & POLLIN) != 0 || (ready[0].revents & (POLLERR | POLLHUP)) != 0)
            return givenUp();
    }
    return true;
}

std::string head(int status, const std::string& type, std::size_t length, bool chunked, bool close,
                 const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    text += "Content-Type: " + type + "\r\n";
    text += chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(length) + "\r\n";
    text += "X-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (close)
        text += "Connection: close\r\n";
    return text + "\r\n";
}

// A page opened while every place is taken tries again by itself; a
// program reads the status and Retry-After.
const std::string kBusy = [] {
    const std::string body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"5\">"
        "<title>busy</title></head><body><p>The page serves as many connections as it may. It tries again in "
        "5 s by itself.</p></body></html>\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 5\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
           body;
}();

// A client's address, without its port: what one client may not take
// more than its share of.
std::string addressOf(const sockaddr_storage& peer)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // An IPv4 client of an IPv6 listener is the IPv4 address it is:
        // ::ffff:127.0.0.1 is the box itself.
        if (IN6_IS_ADDR_V4MAPPED(&address))
            inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &address, text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    return text;
}

}  // namespace

std::string HttpRequest::header(const std::string& lowerName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return "";
}

std::size_t HttpRequest::countOf(const std::string& param) const
{
    return static_cast<std::size_t>(
        std::count_if(params.begin(), params.end(), [&](const auto& entry) { return entry.first == param; }));
}

HttpResponse HttpResponse::text(int status, const std::string& text)
{
    HttpResponse response;
    response.status = status;
    response.body = text + "\n";
    return response;
}

HttpAddress parseHttpAddress(const std::string& given)
{
    HttpAddress address;
    const std::string form = "expected [ADDR:]PORT with PORT from 0 (any free one) to 65535";
    // A port alone, or an address with its port.
    std::string port = given;
    if (given.find_first_of(":[") != std::string::npos) {
        text::HostPort split;
        try {
            split = text::splitHostPort(given);
        } catch (const std::invalid_argument& error) {
            throw HttpError("--http " + given + ": " + error.what() + "; " + form);
        }
        if (split.host.empty())
            throw HttpError("--http " + given + ": an address before the colon, e.g. 0.0.0.0:8080");
        if (!split.port)
            throw HttpError("--http " + given + ": no port; " + form);
        address.host = split.host;
        port = *split.port;
    }
    const auto number = text::wholeNumber(port);
    if (!number || *number < 0 || *number > 65535)
        throw HttpError("--http " + given + ": " + form);
    address.port = static_cast<int>(*number);
    return address;
}

struct HttpServer::Connection {
    int socket = -1;
    std::string address;  // the client's
    bool kept = false;    // in a place kept back from the others
    SmallThread thread;
    std::atomic<bool> done{false};
    // Whether `socket` is still this connection's to ask of (not closed,
    // not handed over).
    std::mutex held;
    bool ours = true;

    void letGo()
    {
        const std::lock_guard<std::mutex> lock(held);
        ours = false;
    }
};

std::size_t HttpServer::unsentBytes() const
{
    std::size_t unsent = 0;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& connection : connections) {
        const std::lock_guard<std::mutex> own(connection->held);
        int queued = 0;
        if (connection->ours && ioctl(connection->socket, SIOCOUTQ, &queued) == 0 && queued > 0)
            unsent += static_cast<std::size_t>(queued);
    }
    return unsent;
}

HttpServer::HttpServer(const HttpAddress& address, HttpLimits givenLimits, Handler handler)
    : limits(std::move(givenLimits)), handler(std::move(handler)), host(address.host)
{
    // Connections are the first to go when descriptors run short: the
    // history and the lines keep theirs.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const std::size_t left = files.rlim_cur > openDescriptors() + limits.reservedDescriptors + 8
                                 ? files.rlim_cur - openDescriptors() - limits.reservedDescriptors - 8
                                 : 0;
    lingerLimit = std::min(kMostLingering, left / 4);
    served = std::min(limits.connections, left - lingerLimit);
    if (served < 2)
        throw HttpError("cannot serve the page: only " + std::to_string(files.rlim_cur) +
                       " files may be open at once (ulimit -n); raise the limit");
    // Connections waiting for their head hold a descriptor each, beyond
    // the places.
    const std::size_t beyond = left > lingerLimit + served ? left - lingerLimit - served : 0;
    waitingLimit = std::max<std::size_t>(2, std::min(served, beyond));
    keptPlaces = limits.kept ? std::max<std::size_t>(1, served / 16) : 0;
    perAddress = std::max<std::size_t>(1, served / 4);
    keptLimits = limits;
    keptLimits.idle = keptLimits.headDeadline = std::min(limits.headDeadline, kKeptHead);

    stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    endedEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0 ||
        found == nullptr)
        throw HttpError("cannot serve the page at " + address.host + ":" + std::to_string(address.port) +
                        ": not a numeric address of this machine; choose another --http");
    std::memcpy(&wanted, found->ai_addr, found->ai_addrlen);
    wantedLength = found->ai_addrlen;
    freeaddrinfo(found);
    wantedPort = address.port;
    // A port another program holds for a while, or an address not up yet
    // at boot, is waited for; anything else is for the user to mend.
    const int reason = bindListener();
    if (reason != 0 && reason != EADDRINUSE && reason != EADDRNOTAVAIL)
        throw HttpError("cannot serve the page at " + address.host + ":" + std::to_string(address.port) + ": " +
                        std::strerror(reason) + "; choose another --http");
    if (reason != 0)
        notYet = std::strerror(reason);
}

int HttpServer::bindListener()
{
    const int socket = ::socket(wanted.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // SO_REUSEADDR only: SO_REUSEPORT would let a second program listen on
    // the same port and take half the connections.
    int yes = 1;
    const bool bound = socket >= 0 && setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                       ::bind(socket, reinterpret_cast<const sockaddr*>(&wanted), wantedLength) == 0 &&
                       ::listen(socket, 512) == 0;
    const int reason = errno;
    if (!bound) {
        if (socket >= 0)
            ::close(socket);
        return reason;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    boundPort = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    listener = socket;
    return 0;
}

bool HttpServer::awaitListener()
{
    // Tried again every 1 s, then less often, up to every 30 s, until the
    // server stops.
    for (int pause = 1000; listener < 0;) {
        pollfd stop{stopEvent, POLLIN, 0};
        if (::poll(&stop, 1, pause) != 0)
            return false;
        if (bindListener() == 0)
            break;
        pause = std::min(pause * 2, 30000);
    }
    if (limits.listening)
        limits.listening(url());
    return true;
}

HttpServer::~HttpServer()
{
    stop();
    for (const int fd : {listener.load(), stopEvent, endedEvent, spare})
        if (fd >= 0)
            ::close(fd);
}

std::string HttpServer::url() const
{
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(listener >= 0 ? boundPort.load() : wantedPort) + "/";
}

void HttpServer::start()
{
    accepting = std::thread([this] { acceptLoop(); });
}

void HttpServer::stop()
{
    if (stopping.exchange(true))
        return;
    const std::uint64_t one = 1;
    if (::write(stopEvent, &one, sizeof one) < 0) {
        // An eventfd takes a write unless it is full, which one write is not.
    }
    if (accepting.joinable())
        accepting.join();
    // Joined outside the lock: a connection's thread may be answering
    // /metrics, which asks of the others.
    std::list<std::unique_ptr<Connection>> ending;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ending.swap(connections);
    }
    for (const auto& connection : ending)
        if (connection->thread.joinable())
            connection->thread.join();
}

bool HttpServer::hostAllowed(const std::string& given) const
{
    text::HostPort split;
    try {
        split = text::splitHostPort(lower(given));
    } catch (const std::invalid_argument&) {
        return false;
    }
    // A port, when given, must be this server's: the request was meant for
    // another otherwise.
    if (split.port && *split.port != std::to_string(boundPort))
        return false;
    const std::string name = split.host.find(':') != std::string::npos ? "[" + split.host + "]" : split.host;
    const std::string listening = host.find(':') != std::string::npos ? "[" + lower(host) + "]" : lower(host);
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == listening)
        return true;
    for (const std::string& allowed : limits.hostNames)
        if (name == lower(allowed))
            return true;
    return false;
}

void HttpServer::release(const std::string& address, bool kept)
{
    const std::lock_guard<std::mutex> lock(addressMutex);
    if (const auto found = byAddress.find(address); found != byAddress.end() && --found->second == 0)
        byAddress.erase(found);
    if (kept)
        --keptActive;
    --active;
}

void HttpServer::refuse(int socket)
{
    // Answered at once and closed, its request never read.
    if (::send(socket, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // A client that cannot take even this is closed all the same.
    }
    ::shutdown(socket, SHUT_WR);
}

namespace {

void takeAbsoluteForm(HttpRequest& request);
bool decodeTarget(HttpRequest& request);

// The place a head that arrived asks for: whether its request line names a
// path the kept places serve. A head too long or garbled asks for none, and
// an ordinary place's parser says what is wrong with it.
bool asksKept(const std::string& head, const std::function<bool(const HttpRequest&)>& kept)
{
    if (!kept)
        return false;
    const auto lineEnd = head.find("\r\n");
    const auto first = head.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : head.find(' ', first + 1);
    if (lineEnd == std::string::npos || second == std::string::npos || second > lineEnd)
        return false;
    HttpRequest request;
    request.method = head.substr(0, first);
    request.target = head.substr(first + 1, second - first - 1);
    takeAbsoluteForm(request);
    return decodeTarget(request) && kept(request);
}

// Bytes that no request head begins with (a control byte in its first
// line): the parser of an ordinary place answers them at once.
bool notAHead(std::string_view seen)
{
    const auto lineEnd = seen.find('\n');
    for (const char c : seen.substr(0, lineEnd)) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\r') || byte == 0x7f)
            return true;
    }
    return false;
}

}  // namespace

void HttpServer::acceptLoop()
{
    if (!awaitListener())
        return;
    struct Lingering {
        int socket;
        Clock::time_point until;
    };
    std::vector<Lingering> lingering;
    const auto closeLingering = [&](std::size_t k) {
        ::close(lingering[k].socket);
        lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(k));
    };
    // Accepted connections whose request head has not arrived yet. They
    // hold no place and no thread: a place, kept or ordinary, goes to a
    // request, so that connections that say nothing, from any number of
    // addresses, cannot take the places a page's load needs.
    struct Waiting {
        int socket;
        std::string address;
        Clock::time_point until;
        std::size_t peeked = 0;  // bytes of a head seen so far, without reading them
    };
    std::vector<Waiting> waiting;
    const auto dropWaiting = [&](std::size_t k) {
        ::close(waiting[k].socket);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
    };
    const auto refuseNow = [&](int socket) {
        ++refusals;
        refuse(socket);
        if (lingering.size() < lingerLimit)
            lingering.push_back({socket, Clock::now() + kLinger});
        else
            ::close(socket);
    };
    // A place for a connection whose head is in, and its thread.
    const auto admit = [&](int socket, const std::string& address, bool wantsKept) {
        const std::lock_guard<std::mutex> lock(mutex);
        std::unique_lock<std::mutex> places(addressMutex);
        // One client address, or a few behind one router, cannot take
        // every place: the page opens for the others. The box itself
        // (or a proxy on it, through which every client comes) may.
        const bool shared = !fromTheBox(address);
        const bool ordinary = active - keptActive < served - keptPlaces;
        const bool kept = !ordinary && wantsKept && keptActive < keptPlaces;
        if ((!ordinary && !kept) || (shared && byAddress[address] >= perAddress)) {
            if (byAddress[address] == 0)
                byAddress.erase(address);
            places.unlock();
            refuseNow(socket);
            return;
        }
        ++active;
        if (kept)
            ++keptActive;
        ++byAddress[address];
        places.unlock();
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        connection->address = address;
        connection->kept = kept;
        Connection& started = *connection;
        try {
            started.thread = SmallThread([this, &started] {
                const bool handedOver = serve(started);
                started.letGo();
                if (!handedOver) {
                    // Its slot is free before the client can see it closed.
                    release(started.address, started.kept);
                    ::close(started.socket);
                }
                started.done = true;
                const std::uint64_t one = 1;
                if (::write(endedEvent, &one, sizeof one) < 0) {
                    // The counter is far from full: the loop is awake already.
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had (a box short of memory): refused as
            // when every place is taken.
            release(address, kept);
            refuseNow(socket);
            return;
        }
        connections.push_back(std::move(connection));
    };
    const std::size_t headLimit = limits.urlBytes + limits.headerBytes + 16;
    std::string head(headLimit, '\0');
    // Looks whether a waiting connection's head is in, without reading it:
    // the connection's own thread parses it. True once it is dealt with.
    const auto look = [&](Waiting& one) {
        const ssize_t got = ::recv(one.socket, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(one.socket);  // gone before it asked anything
            return true;
        }
        if (got <= 0)
            return false;
        const std::string_view seen(head.data(), static_cast<std::size_t>(got));
        const bool whole = seen.find("\r\n\r\n") != std::string_view::npos;
        if (!whole && seen.size() < head.size() && !notAHead(seen)) {
            one.peeked = seen.size();
            return false;
        }
        admit(one.socket, one.address, whole && asksKept(std::string(seen), limits.kept));
        return true;
    };
    while (!stopping) {
        // Asleep until a client comes or sends its head, a connection ends
        // (its thread to be joined) or the server stops; refused and
        // waiting clients are let go on time. A head in part is looked at
        // again every 50 ms: its bytes stay unread, so it stays readable.
        std::vector<pollfd> ready{{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}, {endedEvent, POLLIN, 0}};
        for (const Lingering& refused : lingering)
            ready.push_back({refused.socket, POLLIN, 0});
        bool inPart = false;
        for (const Waiting& one : waiting) {
            ready.push_back({one.socket, static_cast<short>(one.peeked == 0 ? POLLIN : 0), 0});
            inPart = inPart || one.peeked > 0;
        }
        const int wait = inPart ? 50 : !lingering.empty() || !waiting.empty() ? 100 : -1;
        const int polled = ::poll(ready.data(), ready.size(), wait);
        if (polled < 0 && errno != EINTR)
            break;
        std::uint64_t ended = 0;
        if ((ready[2].revents & POLLIN) != 0 && ::read(endedEvent, &ended, sizeof ended) < 0) {
            // Taken by an earlier turn: the threads are joined all the same.
        }
        // A refused client's bytes are thrown away until it hangs up or
        // its time is over: closing with them unread would reset its
        // connection before it read the 503.
        const auto now = Clock::now();
        const std::size_t waitingFrom = 3 + lingering.size();
        for (std::size_t k = lingering.size(); k-- > 0;) {
            char waste[4096];
            const bool readable = (ready[3 + k].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (now >= lingering[k].until || (readable && ::recv(lingering[k].socket, waste, sizeof waste, MSG_DONTWAIT) <= 0))
                closeLingering(k);
        }
        for (std::size_t k = waiting.size(); k-- > 0;) {
            const short events = ready[waitingFrom + k].revents;
            if (((events & (POLLIN | POLLHUP | POLLERR)) != 0 || waiting[k].peeked > 0) && look(waiting[k])) {
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
                continue;
            }
            // A head that takes longer than a head may: let go unanswered,
            // as a connection's own deadline would.
            if (now >= waiting[k].until)
                dropWaiting(k);
        }
        {
            // Threads of connections that are over, joined.
            const std::lock_guard<std::mutex> lock(mutex);
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if ((ready[0].revents & POLLIN) == 0)
            continue;
        for (int burst = 0; burst < 64 && !stopping; ++burst) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int socket =
                ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (socket < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // No descriptor left to take the connection with: the
                    // one kept for this refuses it, and the listener goes on.
                    ::close(spare);
                    const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (refused >= 0) {
                        refuse(refused);
                        ::close(refused);
                    }
                    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
                break;  // none waiting, or none to take now: the listener is polled again
            }
            int yes = 1;
            // An event is a small write after a small write: Nagle's
            // algorithm would hold it back for the client's delayed
            // acknowledgement.
            setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // What a client that stopped reading leaves in the kernel is
            // bounded: the system would grow the buffer to megabytes.
            const int sendBuffer = kSendBuffer;
            setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            Waiting arrived{socket, addressOf(peer), Clock::now() + limits.headDeadline};
            // Its head is often in already.
            if (look(arrived))
                continue;
            // The stage is bounded: the connection that has waited longest
            // (of this address, if it has its share already) makes room.
            // One whose head has come meanwhile is served instead, and one
            // that has sent part of a head is passed over for one that has
            // sent nothing: a burst of newcomers must not push out a
            // request already on its way.
            const bool shared = !fromTheBox(arrived.address);
            const auto ofAddress = static_cast<std::size_t>(std::count_if(
                waiting.begin(), waiting.end(), [&](const Waiting& one) { return one.address == arrived.address; }));
            if (shared && ofAddress >= perAddress) {
                const auto oldest = std::find_if(waiting.begin(), waiting.end(),
                                                 [&](const Waiting& one) { return one.address == arrived.address; });
                dropWaiting(static_cast<std::size_t>(oldest - waiting.begin()));
            } else if (waiting.size() >= waitingLimit) {
                // The box's own (its page, its scrapes) make room last: one
                // that was taken in a burst of others may not have sent its
                // head yet, microseconds after it connected.
                bool made = false;
                for (const bool ofTheBox : {false, true})
                    for (std::size_t k = 0; k < waiting.size() && !made; ++k) {
                        if (fromTheBox(waiting[k].address) != ofTheBox)
                            continue;
                        if (look(waiting[k])) {
                            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
                            made = true;
                        } else if (waiting[k].peeked == 0) {
                            dropWaiting(k);
                            made = true;
                        }
                    }
                if (!made)
                    dropWaiting(0);
            }
            waiting.push_back(std::move(arrived));
        }
    }
    for (const Lingering& refused : lingering)
        ::close(refused.socket);
    for (const Waiting& one : waiting)
        ::close(one.socket);
}

namespace {

// One client's connection, as its thread serves it: bytes in with
// deadlines, answers out with a bound on how long a client may take them.
class Session {
public:
    Session(int socket, int stopEvent, const HttpLimits& limits) : socket(socket), stopEvent(stopEvent), limits(limits) {}

    bool send(const std::string& text) const { return sendAll(socket, stopEvent, text.data(), text.size(), limits.stall); }

    // A refusal of what was asked: the connection ends with it, once the
    // client had a moment to read it (closing on bytes it sent and we did
    // not read would reset the connection under the answer).
    void refuse(int status, const std::string& why, const std::vector<std::pair<std::string, std::string>>& extra = {}) const
    {
        const std::string body = why + "\n";
        refuseWith(head(status, "text/plain; charset=utf-8", body.size(), false, true, extra) + body);
    }

    void refuseWith(const std::string& answer) const
    {
        if (!send(answer))
            return;
        ::shutdown(socket, SHUT_WR);
        const auto until = Clock::now() + std::chrono::milliseconds(200);
        for (char waste[4096]; Clock::now() < until;) {
            pollfd ready{socket, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0 && ::recv(socket, waste, sizeof waste, MSG_DONTWAIT) == 0)
                break;
        }
    }

    // More bytes until `deadline`; false once the client is gone, too slow,
    // or the server stops.
    bool receive(Clock::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd ready[2] = {{socket, POLLIN, 0}, {stopEvent, POLLIN, 0}};
            const int polled = ::poll(ready, 2, static_cast<int>(left));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0 || (ready[1].revents & POLLIN) != 0)
                return false;
            char buffer[4096];
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0)
                return false;
            pending.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
    }

    // The next request's head, whole within the deadline of its first
    // byte; nothing once the connection is to end (refused or gone).
    std::optional<HttpRequest> nextRequest(bool& close);

    // A streamed answer, piece by piece until it ends, the client goes or
    // the server stops; false when the connection is to end.
    bool stream(HttpStream& stream, const std::atomic<bool>& stopping) const;

private:
    int socket;
    int stopEvent;
    const HttpLimits& limits;
    std::string pending;  // bytes read and not yet parsed: the next request, pipelined
};

std::optional<HttpRequest> Session::nextRequest(bool& close)
{
    // The next request must begin within `idle`, and its head be whole
    // within `headDeadline` of its first byte.
    if (pending.empty() && !receive(Clock::now() + limits.idle))
        return std::nullopt;
    const auto deadline = Clock::now() + limits.headDeadline;
    beast::request_parser<beast::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.urlBytes + limits.headerBytes));
    boost::beast::error_code error;
    bool lineWhole = false;  // the parser takes the request line only once it is whole
    // Beast's limit bounds what one call is given, not the head: fields it
    // has parsed are consumed, so a head of a million short lines fed in
    // pieces would pass it. The head's bytes so far are counted here.
    std::size_t headBytes = 0;
    for (;;) {
        const auto lineEnd = lineWhole ? 0 : pending.find("\r\n");
        lineWhole = lineEnd != std::string::npos;
        if ((!lineWhole && pending.size() >= limits.urlBytes) || (lineWhole && lineEnd > limits.urlBytes)) {
            refuse(414, "the request line is longer than " + std::to_string(limits.urlBytes) + " bytes");
            return std::nullopt;
        }
        const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), error);
        pending.erase(0, used);
        headBytes += used;
        if (error == beast::error::need_more && headBytes + pending.size() > limits.urlBytes + limits.headerBytes)
            error = beast::error::header_limit;
        if (error != beast::error::need_more)
            break;
        error = {};
        if (!receive(deadline)) {
            if (!pending.empty() && Clock::now() >= deadline)
                refuse(408, "the request did not arrive whole within " +
                                std::to_string(limits.headDeadline.count() / 1000) + " s");
            return std::nullopt;
        }
    }
    const std::string tooLarge = "the request's header is over " + std::to_string(limits.headerBytes) + " bytes";
    if (error == beast::error::header_limit) {
        refuse(431, tooLarge);
        return std::nullopt;
    }
    if (error || !parser.is_header_done()) {
        refuse(400, "not an HTTP request");
        return std::nullopt;
    }
    const auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::size_t headerBytes = 0;
    for (const auto& field : message) {
        request.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
        headerBytes += field.name_string().size() + field.value().size() + 4;
    }
    if (request.headers.size() > limits.headerCount) {
        refuse(431, "the request has more than " + std::to_string(limits.headerCount) + " header lines");
        return std::nullopt;
    }
    if (headerBytes > limits.headerBytes) {
        refuse(431, tooLarge);
        return std::nullopt;
    }
    // Where two parts of a chain could read one request two ways, it is
    // refused: a second Host or length, or a coding other than chunked
    // (which has no length, so its body would be taken for a request).
    for (const char* single : {"host", "content-length", "transfer-encoding"})
        if (std::count_if(request.headers.begin(), request.headers.end(),
                          [&](const auto& header) { return header.first == single; }) > 1) {
            refuse(400, std::string("the request has more than one ") + single + " header");
            return std::nullopt;
        }
    const std::string coding = lower(request.header("transfer-encoding"));
    if (!coding.empty() && coding != "chunked") {
        refuse(400, "a Transfer-Encoding other than chunked is not taken");
        return std::nullopt;
    }
    // A body is never read: a request with one ends the connection.
    request.version = message.version();
    request.hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    request.hostGiven = message.find(beast::field::host) != message.end();
    close = message.version() < 11 || !parser.keep_alive();
    return request;
}

bool Session::stream(HttpStream& stream, const std::atomic<bool>& stopping) const
{
    std::string piece;
    for (;;) {
        if (stopping) {
            send(std::string(kLastChunk));
            return false;
        }
        piece.clear();
        const auto next = stream.next(piece, Clock::now() + kStreamSlice);
        if (next == HttpStream::Next::End)
            return send(std::string(kLastChunk));
        if (next == HttpStream::Next::Data && !piece.empty() && !send(chunkOf(piece)))
            return false;
        if (next == HttpStream::Next::Idle) {
            // A client that hung up is noticed between pieces.
            pollfd gone{socket, POLLRDHUP, 0};
            if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                return false;
        }
    }
}

// The decoded path and parameters of a target; false if an escape in it
// is broken.
// A request in absolute form ("GET http://box:8080/api/site"), as HTTP/1.1
// has servers take it: its path in origin form, and its authority in place
// of the Host it came with, which decides whether it is for this server.
void takeAbsoluteForm(HttpRequest& request)
{
    const std::string scheme = "http://";
    if (request.target.size() <= scheme.size() || lower(request.target.substr(0, scheme.size())) != scheme)
        return;
    const auto end = request.target.find_first_of("/?", scheme.size());
    const std::string authority = request.target.substr(scheme.size(), end - scheme.size());
    if (authority.empty() || authority.find('@') != std::string::npos)
        return;
    const std::string rest = end == std::string::npos ? "" : request.target.substr(end);
    request.target = rest.empty() || rest.front() == '?' ? "/" + rest : rest;
    request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                         [](const auto& header) { return header.first == "host"; }),
                          request.headers.end());
    request.headers.emplace_back("host", authority);
    request.hostGiven = true;
}

bool decodeTarget(HttpRequest& request)
{
    const auto query = request.target.find('?');
    const auto path = decoded(request.target.substr(0, query), false);
    if (!path)
        return false;
    request.path = *path;
    if (query == std::string::npos)
        return true;
    const std::string rest = request.target.substr(query + 1);
    for (std::size_t from = 0; from < rest.size();) {
        const auto end = std::min(rest.find('&', from), rest.size());
        const std::string pair = rest.substr(from, end - from);
        const auto equals = pair.find('=');
        const auto name = decoded(pair.substr(0, equals), true);
        const auto value = decoded(equals == std::string::npos ? "" : pair.substr(equals + 1), true);
        if (!name || !value)
            return false;
        if (!pair.empty())
            request.params.emplace_back(*name, *value);
        from = end + 1;
    }
    return true;
}

}  // namespace

std::optional<HttpServer::Refusal> HttpServer::refusalOf(const HttpRequest& request) const
{
    if (request.version >= 11 && !request.hostGiven)
        return Refusal{400, "an HTTP/1.1 request needs a Host header", {}};
    if (request.hostGiven && !hostAllowed(request.header("host")))
        return Refusal{421, "this server answers for its own address only (Host " + printable(request.header("host")) +
                                "); see --http-host",
                       {}};
    // Only reading is served: anything else, and any body, ends the
    // connection.
    if (request.method != "GET" && request.method != "HEAD")
        return Refusal{405, request.method + " is not served here: the page and its API only read",
                       {{"Allow", "GET, HEAD"}}};
    if (request.hasBody)
        return Refusal{413, "no request here takes a body", {}};
    return std::nullopt;
}

bool HttpServer::serve(Connection& connection)
{
    Session session(connection.socket, stopEvent, connection.kept ? keptLimits : limits);
    while (!stopping) {
        bool close = false;
        std::optional<HttpRequest> request = session.nextRequest(close);
        if (!request)
            return false;
        request->client = connection.address;
        takeAbsoluteForm(*request);
        // A kept place serves one request.
        close = close || connection.kept;
        if (const auto refusal = refusalOf(*request)) {
            session.refuse(refusal->status, refusal->why, refusal->headers);
            return false;
        }
        HttpResponse response;
        const bool decoded = decodeTarget(*request);
        if (connection.kept && (!decoded || !limits.kept(*request))) {
            ++refusals;
            session.refuseWith(kBusy);
            return false;
        }
        if (!decoded || request->path.empty() || request->path.front() != '/' ||
            request->path.find("..") != std::string::npos || request->path.find('\0') != std::string::npos) {
            response = HttpResponse::text(400, "no such path");
        } else {
            try {
                response = handler(*request);
            } catch (const std::exception& failure) {
                response = HttpResponse::text(500, failure.what());
            }
        }
        const bool headOnly = request->method == "HEAD";
        const bool chunked = response.stream || response.handOver;
        if (connection.kept && chunked) {
            // An answer that stays would hold the kept place.
            ++refusals;
            session.refuseWith(kBusy);
            return false;
        }
        if (!chunked) {
            if (!session.send(head(response.status, response.type, response.body.size(), false, close,
                                   response.headers)) ||
                (!headOnly && !session.send(response.body)) || close)
                return false;
            continue;
        }
        if (headOnly) {
            session.send(head(response.status, response.type, 0, true, true, response.headers));
            return false;
        }
        if (!session.send(head(response.status, response.type, 0, true, response.handOver ? true : close,
                               response.headers)))
            return false;
        if (response.handOver) {
            response.handOver(connection.socket, [this, address = connection.address] { release(address, false); });
            return true;
        }
        if (!session.stream(*response.stream, stopping) || close)
            return false;
    }
    return false;
}

}  // namespace tools::http
