// A site at the pace sites run, beside what a user might write instead:
// 8 meters on 2 lines read once a second, every reading kept in SQLite.
//   - bench-host --interval 1 --history --stdout off, its /metrics scraped
//     every 15 s as Prometheus would;
//   - bench/pymodbus_poller.py, a plain pymodbus poller committing one row
//     a reading.
// Each runs against two fresh meter-sim pseudo-terminals, in rounds that
// take turns; the figure is processor time (user and system) per stored
// reading, after a settling time, as medians with their ranges.
//
//   pace_bench           3 rounds of 60 s each
//   pace_bench --quick   1 round of 4 s, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "bench/process_figures.h"
#include "bench/served_host.h"
#include "tests/support/process.h"
#include "tests/support/temp_files.h"
#include "tools/line/command_line.h"

#include <httplib.h>
#include <sqlite3.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Weighs two programs that do the same job, by processor time per stored row. In each round main
// runs benchHost and then pymodbusPoller; each starts its own simulators and an empty database,
// then hands a process id and the database path to measure. That function lets the program settle,
// then takes the growth in processor time and in rows over a window, so start-up is left out. The
// Figures of all rounds are gathered, reduced by spreadOf and printed as one table at the end.
constexpr int kLines = 2;
// The unit lists "1,2,3,4" given to meter-sim and to the poller are written out by hand, so they
// have to change together with this number.
constexpr int kMetersPerLine = 4;

// Rows in a history's reading table, as either program writes it.
long storedReadings(const std::string& file)
{
    // Returns -1 when the database can't be opened or counted, which measure relies on.
    sqlite3* db = nullptr;
    long rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The measured program is still writing, so a locked database is waited for up to 5 s
        // instead of failing the count at once.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* count = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reading", -1, &count, nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
}

// Owns the simulators for one run; ports[k] belongs to sims[k]. Callers declare it before the
// program under test, so it is destroyed after that program.
struct Lines {
    std::vector<std::unique_ptr<Process>> sims;
    std::vector<std::string> ports;
    Lines()
    {
        for (int line = 0; line < kLines; ++line) {
            sims.push_back(std::make_unique<Process>(std::vector<std::string>{MPM_METER_SIM, "--unit", "1,2,3,4"}));
            // The port is the simulator's first output line, so it must have arrived before at(0)
            // reads it.
            if (!sims.back()->waitForLines(1, 10s))
                throw std::runtime_error("meter-sim served no port");
            ports.push_back(linesOf(sims.back()->out()).at(0));
        }
    }
};

struct Figure {
    double cpuPerReading;  // seconds
    double readingsPerSecond;
};

// What `program` costs a stored reading over `window`, once it has stored
// its first and run `settleFor` more; `during` is called every second
// meanwhile. A start slowed by a busy machine (Python importing pymodbus,
// say) is waited for, within a bound, rather than measured as an idle window.
Figure measure(Process& program, const std::string& history, std::chrono::seconds settleFor,
               std::chrono::seconds window, const std::function<void(Clock::duration)>& during)
{
    const auto started = Clock::now();
    const auto waitUntil = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::min<Clock::duration>(1s, until - Clock::now()));
            during(Clock::now() - started);
        }
    };
    while (storedReadings(history) <= 0) {
        if (program.wait(0ms))
            throw std::runtime_error("the program ended before it stored a reading: " + program.err());
        if (Clock::now() - started > 120s)
            throw std::runtime_error("nothing was stored within 120 s of the start");
        std::this_thread::sleep_for(50ms);
    }
    waitUntil(Clock::now() + settleFor);
    const double cpu = cpuSeconds(program.id());
    const long rows = storedReadings(history);
    const auto from = Clock::now();
    waitUntil(from + window);
    const double used = cpuSeconds(program.id()) - cpu;
    const long stored = storedReadings(history) - rows;
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    if (stored <= 0)
        throw std::runtime_error("nothing was stored over the window");
    return {used / static_cast<double>(stored), static_cast<double>(stored) / seconds};
}

Figure benchHost(std::chrono::seconds settleFor, std::chrono::seconds window)
{
    const Lines lines;
    std::string site = "{\"lines\": [";
    for (int line = 0; line < kLines; ++line) {
        site += std::string(line ? "," : "") + "{\"port\": \"" + lines.ports[static_cast<std::size_t>(line)] +
                "\", \"meters\": [";
        for (int unit = 1; unit <= kMetersPerLine; ++unit)
            site += std::string(unit > 1 ? "," : "") + "{\"unit\": " + std::to_string(unit) +
                    ", \"dataId\": " + std::to_string(100 * (line + 1) + unit) + "}";
        site += "]}";
    }
    const TempFile siteFile(site + "]}", ".json");
    const TempPath history(".db");
    ServedHost host({"--config", siteFile.path(), "--interval", "1", "--history", history.path(), "--stdout", "off"});
    httplib::Client scraper("127.0.0.1", host.port);
    auto lastScrape = Clock::duration::zero();
    const Figure figure = measure(host.process(), history.path(), settleFor, window, [&](Clock::duration since) {
        if (since - lastScrape >= 15s) {
            scraper.Get("/metrics", {{"Accept-Encoding", "gzip"}});
            lastScrape = since;
        }
    });
    host.stop();
    return figure;
}

Figure pymodbusPoller(std::chrono::seconds settleFor, std::chrono::seconds window)
{
    const Lines lines;
    const TempPath history(".db");
    std::vector<std::string> args{"/usr/bin/python3", MPM_SOURCE_DIR "/bench/pymodbus_poller.py", "--history",
                                  history.path(), "--units", "1,2,3,4", "--interval", "1"};
    for (const std::string& port : lines.ports)
        args.insert(args.end(), {"--port", port});
    Process poller(args, Process::Capture::Files);
    const Figure figure = measure(poller, history.path(), settleFor, window, [](Clock::duration) {});
    poller.stop();
    return figure;
}

struct Spread {
    double median, least, most;
};

Spread spreadOf(std::vector<double> values)
{
    // Sorts its own copy. The list must not be empty, which --rounds being at least 1 ensures. An
    // even count takes the upper middle: of 4 values, the third.
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"bench-host at a site's pace beside a plain pymodbus poller"};
    bool quick = false;
    app.add_flag("--quick", quick, "one short round, as CI runs it");
    int rounds = 3;
    app.add_option("--rounds", rounds, "rounds that take turns (default 3)")->check(CLI::Range(1, 100));
    int seconds = 60;
    app.add_option("--seconds", seconds, "each one's measured window (default 60)")->check(CLI::Range(1, 3600));
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    // Writing to a connection the other end has closed then returns an error instead of killing
    // the benchmark.
    signal(SIGPIPE, SIG_IGN);
    // Applied after parsing, so --quick overrides --rounds and --seconds.
    if (quick) {
        rounds = 1;
        seconds = 4;
    }
    const auto settleFor = quick ? 2s : 5s;
    const auto window = std::chrono::seconds(seconds);
    try {
        std::vector<double> ours, theirs, oursPace, theirsPace;
        for (int round = 0; round < rounds; ++round) {
            // Alternating within a round spreads slow changes in machine load over both programs.
            const Figure host = benchHost(settleFor, window);
            const Figure poller = pymodbusPoller(settleFor, window);
            ours.push_back(host.cpuPerReading);
            theirs.push_back(poller.cpuPerReading);
            oursPace.push_back(host.readingsPerSecond);
            theirsPace.push_back(poller.readingsPerSecond);
        }
        const Spread a = spreadOf(ours), b = spreadOf(theirs);
        std::printf("| %d meters on %d lines, --interval 1, every reading stored; %d rounds of %d s | processor time "
                    "a reading | readings a second |\n|---|---|---|\n",
                    kLines * kMetersPerLine, kLines, rounds, seconds);
        std::printf("| bench-host --history --stdout off, /metrics every 15 s | %.0f µs (%.0f–%.0f) | %.2f |\n",
                    a.median * 1e6, a.least * 1e6, a.most * 1e6, spreadOf(oursPace).median);
        std::printf("| pymodbus poller, one commit a reading | %.0f µs (%.0f–%.0f) | %.2f |\n", b.median * 1e6,
                    b.least * 1e6, b.most * 1e6, spreadOf(theirsPace).median);
        // A ratio of the two medians, not a median of per-round ratios.
        std::printf("| ratio (target at most 0.3) | %.2f | |\n", a.median / b.median);
    } catch (const std::exception& failure) {
        // Printing starts only after the last round, so a failed round leaves no partial table.
        std::fprintf(stderr, "pace_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
