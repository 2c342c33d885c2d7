#include "tests/tools/outside_servers.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Binds `port` (0: one the system picks) on loopback and lets it go; the
// port bound, or 0.
int bindable(int port)
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t size = sizeof address;
    const bool bound = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    if (probe >= 0)
        close(probe);
    return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace

int freePort()
{
    // A port of the system's own range may be any connection's a moment
    // later (seen: mosquitto started late on one, "Address already in
    // use"). Below it, from 20000, only another test's pick can clash,
    // which the process id and a count make rare.
    int lowest = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest;
    static std::atomic<unsigned> picked{0};
    constexpr int kFrom = 20000;
    if (lowest > kFrom + 1000)
        for (int attempt = 0; attempt < 64; ++attempt) {
            const unsigned mixed = static_cast<unsigned>(getpid()) * 2654435761u + picked++ * 40503u;
            if (const int port = bindable(kFrom + static_cast<int>(mixed % static_cast<unsigned>(lowest - kFrom))))
                return port;
        }
    if (const int port = bindable(0))
        return port;
    throw std::runtime_error("no free loopback port");
}

namespace {

bool accepts(int port)
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A completed connect proves only that something listens on the port, not which program it is.
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

void run(const std::vector<std::string>& command)
{
    // Any result but 0 within the 60 seconds counts as failure, and the program's error output
    // goes into the exception.
    Process done(command, Process::Capture::Files);
    if (done.wait(std::chrono::seconds(60)) != 0)
        throw std::runtime_error(command.front() + " failed: " + done.err());
}

}  // namespace

// The folder is declared before the other members, so it exists by the time the body writes into
// it. All settings are worked out once here; only the listener line is left for start().
Broker::Broker(Settings settings) : number(freePort())
{
    const std::string dir = folder.path();
    config = dir + "/mosquitto.conf";
    std::ostringstream conf;
    conf << "log_dest stderr\n";
    if (settings.persistent)
        conf << "persistence true\npersistence_location " << dir << "/\n";
    else
        conf << "persistence false\n";
    // Started as root, mosquitto would become its own user, who cannot
    // read this folder.
    if (const passwd* me = getpwuid(getuid()))
        conf << "user " << me->pw_name << "\n";
    if (settings.username.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        // The password file has to exist before mosquitto starts with a configuration that names
        // it.
        run({"/usr/bin/mosquitto_passwd", "-c", "-b", dir + "/passwords", settings.username, settings.password});
        conf << "allow_anonymous false\npassword_file " << dir << "/passwords\n";
    }
    if (settings.tls) {
        certificate = dir + "/broker.crt";
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
             "/CN=" + settings.certificateFor, "-addext",
             "subjectAltName=DNS:" + settings.certificateFor +
                 (settings.certificateFor == "localhost" ? ",IP:127.0.0.1" : ""), "-keyout", dir + "/broker.key", "-out", certificate});
        // Being self-signed, the certificate is its own authority, so one file serves as both
        // cafile and certfile.
        conf << "cafile " << certificate << "\ncertfile " << certificate << "\nkeyfile " << dir << "/broker.key\n";
    }
    configBody = conf.str();
    // A port found free may be taken by another program before mosquitto
    // binds it; then the broker that answers there is not this one.
    for (int tries = 0; tries < 5 && !broker; ++tries) {
        try {
            start();
        } catch (const std::runtime_error&) {
            // Only a port already in use is worth another try with a new number. Any other error,
            // or a fifth failure, goes on to the caller.
            if (broker->err().find("Address already in use") == std::string::npos || tries == 4)
                throw;
            broker.reset();
            number = freePort();
        }
    }
}

Broker::~Broker() { stop(); }

std::string Broker::url(const std::string& prefix) const
{
    return "mqtt://127.0.0.1:" + std::to_string(number) + "/" + prefix;
}

void Broker::start()
{
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before mosquitto reads it. Writing it at each start brings in a port number changed since
    // the last try.
    std::ofstream(config) << "listener " << number << " 127.0.0.1\n" << configBody;
    // "running" is said once every listener is open.
    broker = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config});
    if (!broker->waitForSaying(" running", std::chrono::seconds(5)) || !accepts(number))
        throw std::runtime_error("mosquitto did not listen on " + std::to_string(number) + ": " + broker->err());
}

void Broker::stop()
{
    if (broker) {
        // A process halted by SIGSTOP cannot act on a signal it handles until it is continued, so
        // a frozen broker is thawed before it is stopped.
        thaw();
        broker->stop();
    }
    // With the pointer empty a second stop() does nothing, so the destructor may follow an
    // explicit stop().
    broker.reset();
}

// Call this and thaw() only while the broker runs; both use the process without checking for it.
void Broker::freeze() const { broker->signal(SIGSTOP); }

void Broker::thaw() const { broker->signal(SIGCONT); }

std::map<std::string, std::string> retainedOn(const Broker& broker, const std::string& filter)
{
    // It ends at the first message that is not retained, or after 1 s.
    Process sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-v",
                 "--retained-only", "-W", "1", "-t", filter});
    sub.wait(std::chrono::seconds(30));
    std::map<std::string, std::string> retained;
    for (const std::string& line : linesOf(sub.out())) {
        const auto space = line.find(' ');
        retained[line.substr(0, space)] = space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    return retained;
}

Subscriber::Subscriber(const Broker& broker, const std::string& topic, std::vector<std::string> extra)
{
    // A topic of its own as well, to know when the broker has it.
    const std::string probe = "mpm-probe/" + std::to_string(getpid()) + "/" + std::to_string(broker.port());
    std::vector<std::string> args{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                  "-v", "-t", topic, "-t", probe};
    args.insert(args.end(), extra.begin(), extra.end());
    sub = std::make_unique<Process>(args);
    std::vector<std::string> ping{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                  "-t", probe, "-m", "ready"};
    // The same credentials and CA, not the same session: a client id of
    // its own would throw the subscriber off.
    for (std::size_t k = 0; k < extra.size(); ++k) {
        // Drops "-c", and "-i" together with its value: {"-i", "s1", "-c", "-u", "bob"} leaves
        // {"-u", "bob"}.
        if (extra[k] == "-c")
            continue;
        if (extra[k] == "-i") {
            ++k;
            continue;
        }
        ping.push_back(extra[k]);
    }
    // A message published before the subscription stands is not delivered, so the ping is repeated
    // until one comes back.
    for (int tries = 0; tries < 100; ++tries) {
        Process(ping).wait(std::chrono::seconds(10));
        if (waitFor(probe, "ready", std::chrono::milliseconds(100)))
            return;
    }
    throw std::runtime_error("mosquitto_sub did not subscribe: " + sub->err());
}

Subscriber::~Subscriber() { sub->stop(); }

// Gives the whole output since the start on each call and consumes nothing. The "ready" lines of
// the probe topic are among them.
std::vector<std::string> Subscriber::messages() const { return linesOf(sub->out()); }

bool Subscriber::waitFor(const std::string& topic, const std::string& text, std::chrono::milliseconds limit) const
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // The payloads are looked at before the clock, so a message that came before the call counts,
    // even with a limit of zero.
    do {
        for (const std::string& payload : payloads(topic))
            if (payload.find(text) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

std::vector<std::string> Subscriber::payloads(const std::string& topic) const
{
    std::vector<std::string> found;
    // The space after the topic keeps "m/1" from matching a line of "m/10": "m/1 on" gives "on",
    // "m/10 on" is passed over.
    for (const std::string& line : messages())
        if (line.rfind(topic + " ", 0) == 0)
            found.push_back(line.substr(topic.size() + 1));
    return found;
}

Prometheus::Prometheus(const std::vector<std::string>& targets)
{
    std::ofstream config(folder.path() + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: bench-host\n    static_configs:\n"
           << "      - targets: [";
    for (std::size_t k = 0; k < targets.size(); ++k)
        config << (k == 0 ? "'" : ", '") << targets[k] << "'";
    config << "]\n";
    config.close();
    // A port found free may be taken before Prometheus binds it: then it
    // ends, and is started again on another.
    for (int tries = 0; tries < 3 && !server; ++tries) {
        number = freePort();
        server = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/prometheus", "--config.file=" + folder.path() + "/prometheus.yml",
            "--storage.tsdb.path=" + folder.path() + "/data", "--web.listen-address=127.0.0.1:" + std::to_string(number)});
        if (!server->waitForSaying("Server is ready to receive web requests", std::chrono::seconds(30)) &&
            server->err().find("address already in use") != std::string::npos)
            server.reset();
    }
    if (!server)
        throw std::runtime_error("Prometheus found no free port");
}

Prometheus::Answer Prometheus::query(const std::string& expression, std::chrono::milliseconds limit) const
{
    httplib::Client client("127.0.0.1", number);
    Answer answer;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        const auto got = client.Get("/api/v1/query", httplib::Params{{"query", expression}}, httplib::Headers{});
        if (got) {
            Json::Value body;
            std::string ignored;
            const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
            reader->parse(got->body.data(), got->body.data() + got->body.size(), &body, &ignored);
            answer.error = body["error"].asString();
            answer.result = body["data"]["result"];
            if (!answer.error.empty() || (answer.result.isArray() && !answer.result.empty()))
                return answer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < until);
    answer.result = Json::Value(Json::arrayValue);
    return answer;
}

