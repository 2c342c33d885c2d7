// What the attacks on the page cost a polling bench-host, measured from the
// outside: two meters polled every 0.1 s with the history kept and an open
// page, and each attack in turn. For each, the reading rate during it, and
// the process's resident memory, threads and descriptors before the series
// and after.
//
//   attack_bench           each attack for 5 s
//   attack_bench --quick   each for 1 s, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "bench/process_figures.h"
#include "tests/support/temp_files.h"
#include "tests/tools/attacks.h"
#include "tools/line/command_line.h"

#include <sys/resource.h>

#include <cstdio>
#include <functional>

namespace {

using namespace std::chrono_literals;

struct Shape {
    long residentKiB;
    long threads;
    std::size_t descriptors;
};

Shape shapeOf(pid_t pid) { return {statusField(pid, "VmRSS"), statusField(pid, "Threads"), openDescriptors(pid)}; }

double rate(Process& host, std::chrono::milliseconds window)
{
    const std::size_t first = linesOf(host.out()).size();
    std::this_thread::sleep_for(window);
    return static_cast<double>(linesOf(host.out()).size() - first) / std::chrono::duration<double>(window).count();
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"What the attacks on the page cost a polling bench-host", "attack_bench"};
    bool quick = false;
    app.add_flag("--quick", quick, "each attack for a second, as CI runs it");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    const auto window = quick ? 1000ms : 5000ms;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    Process sim({MPM_METER_SIM, "--unit", "1,2"});
    if (!sim.waitForLines(1, 10s))
        return 1;
    const std::string port = linesOf(sim.out()).at(0);
    const TempPath history(".db");
    Served served({"--port", port, "--unit", "1,2", "--interval", "0.1", "--history", history.path()},
                  {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""});
    const EventReader page(served.port);
    std::this_thread::sleep_for(1s);
    const pid_t pid = served.process().id();
    const Shape before = shapeOf(pid);
    std::printf("| attack | readings a second during it | page events during it |\n|---|---|---|\n");
    const auto measure = [&](const char* name, const std::function<std::unique_ptr<Attack>()>& start) {
        const std::size_t heard = page.readings();
        const auto attack = start();
        const double during = rate(served.process(), window);
        std::printf("| %s | %.1f | %zu |\n", name, during, page.readings() - heard);
        std::fflush(stdout);
    };
    measure("none", [] { return std::unique_ptr<Attack>(); });
    measure("1,100 partial requests (bench-host under ulimit -n 1024)", [&] { return partialRequests(served.port, 1100); });
    measure("4 clients asking for 2,000 ranges each, again and again",
            [&] { return std::make_unique<RangeRequests>(served.port, 4); });
    measure("66 connections trickling a byte every 3 s", [&] { return slowloris(served.port, 66); });
    measure("200 connections trickling a byte every 3 s", [&] { return slowloris(served.port, 200); });
    measure("200 event clients that never read", [&] { return deafEventClients(served.port, 200); });
    measure("a million header lines", [&] { return std::make_unique<HeaderFlood>(served.port); });
    // Until the last of them is closed at its deadline.
    Shape after = shapeOf(pid);
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         after.threads > before.threads && std::chrono::steady_clock::now() < until; after = shapeOf(pid))
        std::this_thread::sleep_for(100ms);
    std::printf("\n| bench-host | before the series | after it |\n|---|---|---|\n");
    std::printf("| resident memory | %ld KiB | %ld KiB |\n", before.residentKiB, after.residentKiB);
    std::printf("| threads | %ld | %ld |\n", before.threads, after.threads);
    std::printf("| open descriptors | %zu | %zu |\n", before.descriptors, after.descriptors);
    return 0;
}
