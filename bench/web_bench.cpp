// What the live page and the report cost, measured from the outside:
//   - from a reading on bench-host's standard output to its event at an
//     /events client (median and 99th percentile);
//   - the page's weight: its HTML, JavaScript and CSS as served;
//   - writing the report of a history of many readings and outages, and
//     its size;
//   - the page's CSV download against bench-host history of the same file.
//
//   web_bench           2,000 events and a history of 1,000,000 readings
//   web_bench --quick   a short run of each, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "bench/line_reader.h"
#include "bench/served_host.h"
#include "tests/support/process.h"
#include "meter/record_image.h"
#include "meter/signal_map.h"
#include "tests/support/temp_files.h"
#include "tools/history/history_store.h"
#include "tools/line/command_line.h"

#include <httplib.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <fstream>
#include <sstream>
#include <string_view>
#include <iterator>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long a run is left to settle, or idle, before it is measured: short
// in a quick run, which only keeps the cases from rotting.
std::chrono::milliseconds settle{2000};

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Which meter's reading of which time a line or an event is: its envelope's
// head and the reading's time.
std::string readingKey(const std::string& envelope)
{
    const std::string time = std::string("\"") + kReadingTimeKey + "\":\"";
    const auto at = envelope.find(time);
    const auto head = envelope.substr(0, envelope.find("\"reading\":"));
    return at == std::string::npos ? envelope : head + envelope.substr(at, envelope.find('"', at + time.size()) - at);
}

void eventLatency(int events)
{
    // Readings of a meter a second apart: within a second the device's
    // text stays the same, and an event could not be told from the last.
    std::string units;
    for (int unit = 1; unit <= 25; ++unit)
        units += (unit == 1 ? "" : ",") + std::to_string(unit);
    Process host({MPM_BENCH_HOST, "--plugin", MPM_PLUGIN_PATH, "--unit", units, "--interval", "1", "--http", "0"},
                 Process::Capture::Pipes);
    const int port = servingPort(host);
    // The device's lines keep coming on standard error: drained, unread.
    std::thread drain([&] {
        char buffer[4096];
        while (read(host.errPipe(), buffer, sizeof buffer) > 0) {
        }
    });

    std::mutex mutex;
    std::deque<std::pair<std::string, Clock::time_point>> printed;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        LineReader out(host.outPipe());
        std::string text;
        Clock::time_point when;
        while (!done && out.next(text, Clock::now() + std::chrono::seconds(30), &when)) {
            const std::lock_guard<std::mutex> lock(mutex);
            printed.emplace_back(readingKey(text), when);
        }
    });

    std::vector<double> latencies;
    int heard = 0;
    std::string pending;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    client.Get("/events", [&](const char* data, std::size_t size) {
        const auto arrived = Clock::now();
        pending.append(data, size);
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
            const std::string event = pending.substr(0, end);
            pending.erase(0, end + 2);
            const auto data = event.find("\ndata: ");
            if (event.rfind("event: reading\n", 0) != 0 || data == std::string::npos)
                continue;
            const std::string key = readingKey(event.substr(data + 7));
            ++heard;
            // Printed before it was published, and in the same order. An
            // event whose line printed the device's answer of an earlier
            // poll (it rebuilds it once a second) is matched by none.
            for (int tries = 0; tries < 2000; ++tries) {
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    const auto found = std::find_if(printed.begin(), printed.end(),
                                                    [&](const auto& line) { return line.first == key; });
                    if (found != printed.end()) {
                        latencies.push_back(std::chrono::duration<double, std::micro>(arrived - found->second).count());
                        printed.erase(printed.begin(), found + 1);
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        return static_cast<int>(latencies.size()) < events && heard < 10 * events;
    });
    done = true;
    host.stop();  // its pipes end, and with them the reader and the drain
    reader.join();
    drain.join();
    if (latencies.empty())
        throw std::runtime_error("no event arrived");
    std::printf("| reading on standard output to its event at an /events client (%zu events, 25 meters read once a "
                "second) | median %.0f µs | 99th percentile %.0f µs | largest %.0f µs |\n",
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
}

void pageWeight()
{
    Process host({MPM_BENCH_HOST, "--plugin", MPM_PLUGIN_PATH, "--interval", "1", "--http", "0"}, Process::Capture::Pipes);
    httplib::Client client("127.0.0.1", servingPort(host));
    std::size_t total = 0;
    std::printf("\n| the page's file | bytes |\n|---|---|\n");
    for (const char* path : {"/", "/app.css", "/uPlot.min.css", "/uPlot.min.js", "/common.js", "/app.js", "/favicon.svg"}) {
        const auto answer = client.Get(path);
        const std::size_t size = answer ? answer->body.size() : 0;
        total += size;
        std::printf("| %s | %zu |\n", path, size);
    }
    std::printf("| all of it, uncompressed (target 150 KB) | %zu (%.1f KB) |\n", total, static_cast<double>(total) / 1000);
}

// A history of `readings` of one meter, a second apart, with values that
// move like a meter's, written in one transaction; with `outages` of two
// minutes each spread across it, stored as a run stores them.
void makeHistory(const std::string& path, long readings, long outages = 0)
{
    tools::history::HistoryStore::openForAppend(path);  // the schema
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO reading (device_type, data_id, reading_time, reading_epoch, saved_at, image, port, "
                       "unit) VALUES ('mirovantpowermeter', 1, '', ?1, '', ?2, '/dev/ttyUSB0', 1)",
                       -1, &insert, nullptr);
    sqlite3_stmt* change = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO meter_event (data_id, port, unit, at_epoch, state, kind, failed_polls) "
                       "VALUES (1, '/dev/ttyUSB0', 1, ?1, ?2, ?3, ?4)",
                       -1, &change, nullptr);
    const auto changed = [&](double at, const char* state, const char* kind, int polls) {
        sqlite3_bind_double(change, 1, at);
        sqlite3_bind_text(change, 2, state, -1, SQLITE_STATIC);
        sqlite3_bind_text(change, 3, kind, -1, SQLITE_STATIC);
        sqlite3_bind_int(change, 4, polls);
        sqlite3_step(change);
        sqlite3_reset(change);
    };
    constexpr long kOutageSeconds = 120;
    const long every = outages > 0 ? (readings + outages * kOutageSeconds) / (outages + 1) : 0;
    const std::int64_t start = 1797552000;  // 2026-12-18 00:00 UTC
    MirovantPowerMeter_Data_t record{};
    record.id = 1;
    long stored = 0;
    for (long k = 0; stored < readings; ++k) {
        if (every > 0 && k > 0 && k % every == 0 && k / every <= outages) {
            // Silent, backing off after a few polls, reading again.
            changed(static_cast<double>(start + k) + 0.25, "silent", "time-out", 1);
            changed(static_cast<double>(start + k) + 10.25, "backing off", "time-out", 5);
            changed(static_cast<double>(start + k + kOutageSeconds) + 0.3, "reading", "", 9);
            k += kOutageSeconds;
        }
        RegisterBlock block{};
        const double day = static_cast<double>(k % 86400) / 86400 * 2 * M_PI;
        for (int phase = 0; phase < 3; ++phase) {
            block[static_cast<std::size_t>(phase)] = static_cast<std::uint16_t>(230 + 4 * std::sin(day + phase));
            block[static_cast<std::size_t>(6 + phase)] = static_cast<std::uint16_t>(12 + 6 * std::sin(day * 2 + phase));
        }
        block[9] = static_cast<std::uint16_t>(8100 + 4000 * std::sin(day * 2));
        // A spike now and then, which the charts must keep.
        if (k % 100003 == 0)
            block[0] = 260;
        block[24] = static_cast<std::uint16_t>((52000 + k / 100) % 65536);
        setRegisters(record, block);
        const auto image = imageOf(record);
        sqlite3_bind_int64(insert, 1, start + k);
        sqlite3_bind_blob(insert, 2, image.data(), static_cast<int>(image.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        ++stored;
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(change);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void reportOf(long readings, long outages)
{
    const TempPath history(".db"), html(".html");
    const std::string& path = history.path();
    const std::string& report = html.path();
    makeHistory(path, readings, outages);
    const auto start = Clock::now();
    Process made({MPM_BENCH_HOST, "history", path, "--html", report}, Process::Capture::OutputPipe);
    const int code = made.wait(std::chrono::minutes(10)).value_or(-1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    struct stat info {};
    stat(report.c_str(), &info);
    std::printf("\n| report of %ld stored readings and %ld outages (one meter, a second apart) | %.2f s | %.0f KB | "
                "exit code %d |\n",
                readings, outages, seconds, static_cast<double>(info.st_size) / 1000, code);
}

// /api/meters of 32 meters: bench-host's processor time per request.
void apiMeters(int requests)
{
    ServedHost host({"--unit", unitList(32), "--interval", "1"});
    std::this_thread::sleep_for(settle + std::chrono::seconds(1));  // every meter has a reading
    httplib::Client client("127.0.0.1", host.port);
    // What the run costs with nobody asking, over as long a time.
    const double idleStart = cpuSeconds(host.id());
    const auto idleFrom = Clock::now();
    std::this_thread::sleep_for(settle);
    const double idlePerSecond = (cpuSeconds(host.id()) - idleStart) /
                                 std::chrono::duration<double>(Clock::now() - idleFrom).count();
    const double start = cpuSeconds(host.id());
    const auto from = Clock::now();
    std::size_t bytes = 0;
    for (int k = 0; k < requests; ++k)
        if (const auto answer = client.Get("/api/meters"))
            bytes = answer->body.size();
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    const double used = cpuSeconds(host.id()) - start - idlePerSecond * wall;
    std::printf("\n| /api/meters of 32 meters (%zu bytes), %d requests | %.3f ms of bench-host's processor time a "
                "request (target 0.5 ms) |\n",
                bytes, requests, used / requests * 1e3);
}

// Event clients: what each further one costs bench-host per event.
void eventClients(int seconds)
{
    ServedHost host({"--unit", unitList(25), "--interval", "1"});
    std::this_thread::sleep_for(settle);
    const auto measure = [&](int clients) {
        std::atomic<bool> done{false};
        std::atomic<long> events{0};
        std::vector<std::thread> readers;
        for (int k = 0; k < clients; ++k)
            readers.emplace_back([&] {
                httplib::Client client("127.0.0.1", host.port);
                client.set_read_timeout(5, 0);
                client.Get("/events", [&](const char* data, std::size_t size) {
                    for (std::size_t at = 0; (at = std::string_view(data, size).find("event: ", at)) !=
                                             std::string_view::npos;
                         ++at)
                        ++events;
                    return !done.load();
                });
            });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double start = cpuSeconds(host.id());
        const long before = events.load();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double used = cpuSeconds(host.id()) - start;
        const long heard = events.load() - before;
        done = true;
        for (std::thread& reader : readers)
            reader.join();
        return std::make_pair(used, clients == 0 ? 26L * seconds : heard / clients);
    };
    // One client's part is small beside the polling's: rounds that take
    // turns, and their medians.
    std::vector<double> alones, ones;
    long heardByOne = 0;
    for (int round = 0; round < 5; ++round) {
        alones.push_back(measure(0).first);
        const auto [used, heard] = measure(1);
        ones.push_back(used);
        heardByOne = heard;
    }
    std::sort(alones.begin(), alones.end());
    std::sort(ones.begin(), ones.end());
    const double alone = alones[alones.size() / 2], one = ones[ones.size() / 2];
    const auto [many, heard] = measure(60);
    std::printf("\n| event clients, 25 readings and a status a second | one: %.1f µs of bench-host's processor time an "
                "event (%ld heard); 60: %.1f µs a client and an event (target 10 µs; %ld events each heard) |\n",
                (one - alone) / static_cast<double>(heardByOne) * 1e6, heardByOne,
                (many - alone) / (60.0 * static_cast<double>(heard)) * 1e6, heard);
}

// bench-host history against the sqlite3 shell's CSV of the same rows.
void csvExport(long readings)
{
    const TempPath history(".db");
    makeHistory(history.path(), readings);
    const auto timed = [](const std::vector<std::string>& command) {
        const auto start = Clock::now();
        Process run(command, Process::Capture::Nowhere);
        run.wait(std::chrono::minutes(10));
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double ours = timed({MPM_BENCH_HOST, "history", history.path()});
    const double shell = timed({"/usr/bin/sqlite3", "-csv", history.path(), "SELECT * FROM reading ORDER BY id"});
    std::printf("\n| history CSV of %ld readings | bench-host history %.2f s | sqlite3 -csv of the same rows %.2f s | "
                "ratio %.2f (target 2) |\n",
                readings, ours, shell, ours / shell);
}

// /api/history.csv against bench-host history of the same file: the same
// bytes, and the time each takes.
void csvOverHttp(long readings)
{
    const TempPath history(".db");
    makeHistory(history.path(), readings);
    ServedHost host({"--interval", "3600", "--history", history.path()});
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(600, 0);
    // The run's own first reading is stored before either is asked.
    for (int tries = 0; tries < 100; ++tries) {
        const auto meters = client.Get("/api/meters");
        if (meters && meters->body.find("\"readings\":1") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto start = Clock::now();
    // FNV-1a of each, to tell the same bytes.
    const auto hashed = [](std::uint64_t& hash, const char* data, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k)
            hash = (hash ^ static_cast<unsigned char>(data[k])) * 1099511628211ULL;
    };
    std::size_t served = 0;
    std::uint64_t servedHash = 14695981039346656037ULL, printedHash = servedHash;
    client.Get("/api/history.csv", [&](const char* data, std::size_t size) {
        served += size;
        hashed(servedHash, data, size);
        return true;
    });
    const double overHttp = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    Process tool({MPM_BENCH_HOST, "history", history.path()}, Process::Capture::OutputPipe);
    std::size_t printed = 0;
    char buffer[65536];
    for (ssize_t got; (got = read(tool.outPipe(), buffer, sizeof buffer)) > 0;) {
        printed += static_cast<std::size_t>(got);
        hashed(printedHash, buffer, static_cast<std::size_t>(got));
    }
    tool.wait(std::chrono::minutes(10));
    const double direct = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("\n| /api/history.csv of %ld readings | %.2f s, %zu bytes | bench-host history %.2f s, %zu bytes | "
                "ratio %.2f | %s |\n",
                readings + 1, overHttp, served, direct, printed, overHttp / direct,
                servedHash == printedHash ? "the same bytes" : "NOT the same bytes");
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"What the live page and the report cost: event latency, page weight, the report of a long history"};
    bool quick = false;
    app.add_flag("--quick", quick, "a short run of each case, as CI runs it");
    std::string only;
    app.add_option("--only", only, "one case: events, weight, report, meters, clients, csv or csv-api");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    signal(SIGPIPE, SIG_IGN);
    if (quick)
        settle = std::chrono::milliseconds(300);
    try {
        const auto wanted = [&](const char* name) { return only.empty() || only == name; };
        if (wanted("events"))
            eventLatency(quick ? 50 : 2000);
        if (wanted("weight"))
            pageWeight();
        if (wanted("report"))
            reportOf(quick ? 20000 : 1000000, quick ? 20 : 1000);
        if (wanted("meters"))
            apiMeters(quick ? 50 : 2000);
        if (wanted("clients"))
            eventClients(quick ? 1 : 10);
        if (wanted("csv"))
            csvExport(quick ? 20000 : 1000000);
        if (wanted("csv-api"))
            csvOverHttp(quick ? 20000 : 1000000);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "web_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
