// The page as its clients reach it over loopback: bench-host serving it,
// raw connections for requests no client library sends, and a reader of
// the events standing for an open page.
#pragma once

#include "tests/tools/tool_fixture.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// bench-host with --http 0, and the port it listens on. `prefix` goes
// before the program (a shell that sets a limit, say).
class Served {
public:
    explicit Served(std::vector<std::string> args, std::vector<std::string> prefix = {});
    httplib::Client client() const;
    Process& process() { return *host; }
    int port = 0;

private:
    std::unique_ptr<Process> host;
};

// A TCP connection of the test's own.
class RawConnection {
public:
    // From `from`, another loopback address (127.0.0.2), when given: a
    // client on another machine.
    explicit RawConnection(int port, const char* from = nullptr);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return isConnected; }
    // The port this end is bound to, 0 if none.
    int localPort() const;
    // Whether the server reset the connection, found without reading what
    // it sent.
    bool resetByServer() const;
    // `bytes` with each {host} made this server's Host.
    bool send(std::string bytes) const;
    // The status code of the next answer, 0 if none came within `limit`.
    int status(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Everything until the server closes or `limit` passes.
    std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the server has closed the connection (or reset it); waits up
    // to `limit` for it.
    bool closedByServer(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

private:
    int port;
    int socket = -1;
    bool isConnected = false;
    std::string received;
};

// "GET target HTTP/1.1" with this server's Host, closing after.
std::string getRequest(const std::string& target, const std::string& headers = "");

// An /events client on a thread of its own, as an open page: counts the
// readings it is sent.
class EventReader {
public:
    explicit EventReader(int port);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    std::size_t readings() const { return count.load(); }

private:
    std::atomic<std::size_t> count{0};
    std::atomic<bool> done{false};
    std::thread reader;
};

// Whether a process's resident memory says what it holds: not under a
// sanitizer, whose quarantine keeps what was freed.
bool residentMeasurable();
// Resident memory of a process, in KiB.
long residentKiB(pid_t pid);
// Descriptors a process has open.
std::size_t openDescriptors(pid_t pid);

// Bytes the kernel holds on their way out of the server's connections
// on `port` to `clients` (its side of each, closed or not), from
// /proc/net/tcp, each connection once. Only these clients': a server of an
// earlier test on the same port may have left orphans of its own.
std::size_t kernelSendQueue(int port, const std::vector<std::unique_ptr<RawConnection>>& clients);
