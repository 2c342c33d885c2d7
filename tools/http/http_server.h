// A small HTTP/1.1 server for the page and its API, built so that nothing
// a client does can cost the polling anything: each connection has a
// thread of its own and hard limits, and the server never holds a lock the
// lines need.
//
// - At most `connections` are served at once, fewer if the process has
//   fewer descriptors left, and no more than a quarter of them for one
//   client address other than the box's own (127.0.0.1, ::1); one more is
//   answered 503 at once (a page that tries again by itself) and closed,
//   without its request being read. A sixteenth of the places (at least
//   one) is kept for the requests `kept` names: each such place serves one
//   request, whose head must be whole within a second, and anything else
//   asked there gets the 503.
// - A request's whole head must arrive within `headDeadline` of its first
//   byte, a connection's next request must begin within `idle`, and a
//   client must take a reply's bytes within `stall`; otherwise it is closed.
// - Heads are bounded: a request line over `urlBytes` gets 414, more than
//   `headerCount` header lines or `headerBytes` in all get 431, a body
//   (none is served) gets 413, and what is not HTTP gets 400; each closes
//   the connection.
// - Only GET and HEAD are served (405 otherwise), and only for a Host that
//   names this server (421 otherwise; an HTTP/1.1 request without one gets
//   400). No CORS header is ever sent, and Range is not served: every answer
//   is whole.
// - Requests on a connection are answered in their order; a streamed answer
//   ends with its last chunk, also when the server stops.
// - stop() ends every connection within a second or so, whatever the
//   clients do.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tools::http {

// The page cannot be served where asked: bad input, exit code 2.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free one
};

// "[ADDR:]PORT", e.g. "8080", "0.0.0.0:8080", "[::1]:8080"; throws HttpError.
HttpAddress parseHttpAddress(const std::string& text);

struct HttpRequest;

// Whether a client's address is the box's own (its page in a browser on
// it, a scraper or a proxy on it), which per-address limits leave alone.
inline bool fromTheBox(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

struct HttpLimits {
    std::size_t connections = 64;  // served at once; beyond, 503 (--http-connections)
    std::size_t urlBytes = 8192;
    std::size_t headerBytes = 8192;
    std::size_t headerCount = 100;
    std::chrono::milliseconds headDeadline{5000};
    std::chrono::milliseconds idle{2000};
    std::chrono::milliseconds stall{5000};
    // Descriptors the rest of the process must always find free (its
    // history file, its serial lines).
    std::size_t reservedDescriptors = 32;
    // Names besides the listening address, localhost, 127.0.0.1 and [::1]
    // that a request's Host may give (--http-host).
    std::vector<std::string> hostNames;
    // What the few places kept back from the others serve: a page's load
    // and /metrics, say, so that they answer while clients that stay (event
    // streams, downloads) hold every other place. Without it, none are kept.
    std::function<bool(const HttpRequest&)> kept;
    // Told the server's URL once it listens, on the server's thread: at
    // start(), or once a port that was taken is free.
    std::function<void(const std::string& url)> listening;
};

struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // decoded
    std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    unsigned version = 11;  // 10 for HTTP/1.0
    bool hostGiven = false;
    bool hasBody = false;
    std::string client;  // the client's address
    std::string header(const std::string& lowerName) const;
    std::size_t countOf(const std::string& param) const;
};

// An answer sent piece by piece, pulled by the connection's thread.
class HttpStream {
public:
    enum class Next { Data, Idle, End };
    virtual ~HttpStream() = default;
    // The next piece into `chunk`, waiting at most until `deadline`: Idle
    // when there is none yet (asked again soon), End when there are no more.
    virtual Next next(std::string& chunk, std::chrono::steady_clock::time_point deadline) = 0;
};

struct HttpResponse {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<HttpStream> stream;  // when set, sent in chunks instead of the body
    // When set, the answer goes on in chunks outside the connection's
    // thread: once its head is sent, the socket is handed over, to be
    // closed by whoever takes it, who calls `done` then. The connection
    // keeps its place among those served until then.
    std::function<void(int socket, std::function<void()> done)> handOver;

    static HttpResponse text(int status, const std::string& text);
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Listens at `address`, or will once it can: a port that another
    // program holds, or an address not up yet, is tried again from start()
    // on, with a growing pause (notYetBecause() says why). Throws HttpError
    // for an address it can never listen at. Serves nothing until start().
    HttpServer(const HttpAddress& address, HttpLimits limits, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:8080/"
    std::string url() const;
    int port() const { return boundPort; }
    // Why it does not listen yet; empty once it does.
    const std::string& notYetBecause() const { return notYet; }
    // Connections served at once, as the descriptors left allow.
    std::size_t connectionLimit() const { return served; }
    // Connections served now, and those refused for want of room so far.
    std::size_t connectionsServed() const { return active; }
    std::uint64_t connectionsRefused() const { return refusals; }
    // Bytes of answers the kernel holds for clients that have not taken
    // them yet, over the connections served now.
    std::size_t unsentBytes() const;
    void start();
    // Ends every connection and the server's threads.
    void stop();

private:
    struct Connection;
    struct Refusal {
        int status;
        std::string why;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    void acceptLoop();
    // Binds and listens at the wanted address: 0, or the system's reason.
    int bindListener();
    // Until it listens, or the server stops (false).
    bool awaitListener();
    // Serves a connection until it ends; true if its socket was handed
    // over instead.
    bool serve(Connection& connection);
    // What is wrong with a request as this server takes them, if anything.
    std::optional<Refusal> refusalOf(const HttpRequest& request) const;
    void refuse(int socket);
    // The connection of a client address ends: its place is free.
    void release(const std::string& address, bool kept);
    bool hostAllowed(const std::string& host) const;

    HttpLimits limits;
    Handler handler;
    std::string host;
    sockaddr_storage wanted{};
    socklen_t wantedLength = 0;
    int wantedPort = 0;
    std::string notYet;
    std::atomic<int> boundPort{0};
    std::atomic<int> listener{-1};
    int stopEvent = -1;   // readable once the server stops
    int endedEvent = -1;  // readable once a connection's thread is over
    int spare = -1;       // a descriptor kept free for refusing when none are left
    std::size_t served = 0;
    std::size_t keptPlaces = 0;  // of `served`, those only `limits.kept` may have
    HttpLimits keptLimits;       // how a kept place is served: briefly
    std::size_t perAddress = 0;  // connections one client address may hold
    std::size_t lingerLimit = 0;
    std::size_t waitingLimit = 0;  // connections whose head has not arrived, at once
    std::atomic<bool> stopping{false};
    std::thread accepting;
    mutable std::mutex mutex;  // the connections
    std::list<std::unique_ptr<Connection>> connections;
    // Connections of each client address. A lock of its own: a connection's
    // thread lets its place go while stop() holds `mutex` to join it.
    std::mutex addressMutex;
    std::map<std::string, std::size_t> byAddress;
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> keptActive{0};  // of `active`, in kept places
    std::atomic<std::uint64_t> refusals{0};
};

}  // namespace tools::http
