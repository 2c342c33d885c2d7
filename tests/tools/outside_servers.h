// Real servers a test starts on loopback and stops by their process id:
// Debian's mosquitto broker with mosquitto_sub beside it, and Prometheus.
#pragma once

#include "framework/json.h"
#include "tests/support/process.h"
#include "tests/support/temp_files.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A loopback port nobody listens on now, from below the range the system
// hands out to connections, so that no test's connection takes it before
// the server it is for binds it.
int freePort();

// mosquitto on 127.0.0.1; with a user, only that user may connect; with a
// certificate, only over TLS; persistent, it keeps sessions and retained
// messages across a restart.
class Broker {
public:
    struct Settings {
        std::string username;  // empty: anyone may connect
        std::string password;
        bool tls = false;      // a self-signed certificate, its file ca()
        bool persistent = false;
        std::string certificateFor = "localhost";  // the name the certificate is made out to
    };
    explicit Broker(Settings settings);
    Broker() : Broker(Settings{}) {}
    ~Broker();
    int port() const { return number; }
    // "mqtt://127.0.0.1:PORT/prefix"
    std::string url(const std::string& prefix) const;
    const std::string& ca() const { return certificate; }
    // Stopped by its pid, and started again on the same port.
    void stop();
    void start();
    // Frozen (SIGSTOP) and thawed: a broker that stops answering and keeps
    // its connections.
    void freeze() const;
    void thaw() const;

private:
    TempFolder folder;
    std::string config;
    std::string configBody;  // all but the listener, whose port may change before the first start
    std::string certificate;
    int number = 0;
    std::unique_ptr<Process> broker;
};

// The retained messages under `filter` the broker holds now, by topic.
std::map<std::string, std::string> retainedOn(const Broker& broker, const std::string& filter);

// mosquitto_sub of `topic`, every message as "topic payload" on a line.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::string& topic, std::vector<std::string> extra = {});
    ~Subscriber();
    std::vector<std::string> messages() const;
    // Waits until a message of `topic` holds `text`; false after `limit`.
    bool waitFor(const std::string& topic, const std::string& text, std::chrono::milliseconds limit) const;
    // The payloads of `topic`, in their order.
    std::vector<std::string> payloads(const std::string& topic) const;

private:
    std::unique_ptr<Process> sub;
};

// Prometheus on 127.0.0.1, scraping `targets` ("127.0.0.1:PORT") every
// second, its data in a folder of its own.
class Prometheus {
public:
    explicit Prometheus(const std::vector<std::string>& targets);
    // The result of an instant query, once it has one within `limit` (an
    // empty array after it), and the error Prometheus gives for it, if any.
    struct Answer {
        Json::Value result;
        std::string error;
    };
    Answer query(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    Process& process() { return *server; }

private:
    TempFolder folder;
    int number = 0;
    std::unique_ptr<Process> server;
};

