// What a line that is away costs at --interval 0, back to back: polls,
// history commits and processor time a second, for a gateway that refuses,
// one that takes each connection and drops it, and a serial port that is
// not there. A line away must cost next to nothing at any pace.
//
//   fault_bench           20 s each
//   fault_bench --quick   3 s each, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "bench/process_figures.h"
#include "bench/served_host.h"
#include "tests/support/temp_files.h"
#include "tools/line/command_line.h"

#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port: listening and dropping each connection at once, or
// bound and not listening (a refusal).
class Peer {
public:
    explicit Peer(bool listens)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (listens && listen(socket, 64) != 0) ||
            getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot bind on loopback");
        port = ntohs(address.sin_port);
        if (listens)
            dropper = std::thread([this] {
                while (!done) {
                    pollfd ready{socket, POLLIN, 0};
                    if (poll(&ready, 1, 100) > 0) {
                        const int taken = accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
                        if (taken >= 0) {
                            ++connections;
                            close(taken);
                        }
                    }
                }
            });
    }
    ~Peer()
    {
        done = true;
        if (dropper.joinable())
            dropper.join();
        close(socket);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    std::atomic<long> connections{0};

private:
    std::atomic<bool> done{false};
    std::thread dropper;
};

// The sum of a counter's series in a /metrics text.
double counterSum(const std::string& metrics, const std::string& name)
{
    double sum = 0;
    for (std::size_t at = metrics.find("\n" + name); at != std::string::npos; at = metrics.find("\n" + name, at + 1)) {
        const std::size_t end = metrics.find('\n', at + 1);
        const std::string line = metrics.substr(at + 1, end - at - 1);
        const char after = line.size() > name.size() ? line[name.size()] : '\0';
        if (after == ' ' || after == '{')
            sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return sum;
}

struct Figure {
    double polls, commits, cpu, connections;  // a second each
};

Figure measure(const std::string& port, std::chrono::seconds window, const Peer* peer)
{
    const TempPath history(".db");
    ServedHost host({"--port", port, "--interval", "0", "--timeout", "0.3", "--history", history.path(), "--stdout",
                     "off"});
    httplib::Client client("127.0.0.1", host.port);
    const auto scrape = [&] {
        const auto answer = client.Get("/metrics");
        if (!answer || answer->status != 200)
            throw std::runtime_error("no /metrics");
        return answer->body;
    };
    // Once the line is away and the run has settled.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string before = scrape();
    const double cpu = cpuSeconds(host.id());
    const long dialled = peer != nullptr ? peer->connections.load() : 0;
    const auto from = Clock::now();
    std::this_thread::sleep_for(window);
    const std::string after = scrape();
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    Figure figure{(counterSum(after, "mirovant_meter_polls_total") - counterSum(before, "mirovant_meter_polls_total")) /
                      seconds,
                  (counterSum(after, "bench_host_history_commits_total") -
                   counterSum(before, "bench_host_history_commits_total")) /
                      seconds,
                  (cpuSeconds(host.id()) - cpu) / seconds,
                  peer != nullptr ? static_cast<double>(peer->connections.load() - dialled) / seconds : 0};
    host.stop();
    return figure;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"What a line that is away costs at --interval 0"};
    bool quick = false;
    app.add_flag("--quick", quick, "3 s each, as CI runs it");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    signal(SIGPIPE, SIG_IGN);
    const auto window = std::chrono::seconds(quick ? 3 : 20);
    try {
        const Peer refusing(false), dropping(true);
        std::printf("| a line away, --interval 0, --history; %lld s each | polls a second | commits a second | "
                    "processor time | connections a second |\n|---|---|---|---|---|\n",
                    static_cast<long long>(window.count()));
        const auto row = [](const char* what, const Figure& f) {
            std::printf("| %s | %.2f | %.2f | %.2f %% | %.2f |\n", what, f.polls, f.commits, f.cpu * 100, f.connections);
        };
        row("a gateway that refuses", measure("tcp://127.0.0.1:" + std::to_string(refusing.port), window, nullptr));
        row("a gateway that drops each connection",
            measure("tcp://127.0.0.1:" + std::to_string(dropping.port), window, &dropping));
        row("a serial port that is not there", measure("/dev/ttyMPMAbsent0", window, nullptr));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "fault_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
