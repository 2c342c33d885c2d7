// What the live page and the report cost, measured from the outside:
//   - from a reading on bench-host's standard output to its event at an
//     /events client (median and 99th percentile);
//   - the page's weight: its HTML, JavaScript and CSS as served;
//   - writing the report of a history of many readings, and its size.
//
//   web_bench           2,000 events and a history of 1,000,000 readings
//   web_bench --quick   a short run of each, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "bench/line_reader.h"
#include "tests/support/process.h"
#include "meter/record_image.h"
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
#include <vector>


namespace {

using Clock = std::chrono::steady_clock;

// bench-host serving the page on a free port; the port, once it says so.
int servingPort(Process& host)
{
    LineReader errors(host.errPipe());
    std::string line;
    static const std::regex url("http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch found;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (errors.next(line, deadline))
        if (std::regex_search(line, found, url))
            return std::stoi(found[1]);
    throw std::runtime_error("bench-host served no page");
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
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
            printed.emplace_back(text, when);
        }
    });

    std::vector<double> latencies;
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
            const std::string text = event.substr(data + 7);
            // Printed before it was published, and in the same order.
            for (int tries = 0; tries < 2000; ++tries) {
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    while (!printed.empty() && printed.front().first != text)
                        printed.pop_front();
                    if (!printed.empty()) {
                        latencies.push_back(std::chrono::duration<double, std::micro>(arrived - printed.front().second).count());
                        printed.pop_front();
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        return static_cast<int>(latencies.size()) < events;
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
    for (const char* path : {"/", "/app.css", "/uPlot.min.css", "/uPlot.min.js", "/quantities.js", "/app.js"}) {
        const auto answer = client.Get(path);
        const std::size_t size = answer ? answer->body.size() : 0;
        total += size;
        std::printf("| %s | %zu |\n", path, size);
    }
    std::printf("| all of it, uncompressed (target 150 KB) | %zu (%.1f KB) |\n", total, static_cast<double>(total) / 1000);
}

// A history of `readings` of one meter, a second apart, with values that
// move like a meter's, written in one transaction.
void makeHistory(const std::string& path, long readings)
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
    const std::int64_t start = 1797552000;  // 2026-12-18 00:00 UTC
    MirovantPowerMeter_Data_t record{};
    record.id = 1;
    for (long k = 0; k < readings; ++k) {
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
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void reportOf(long readings)
{
    const TempPath history(".db"), html(".html");
    const std::string& path = history.path();
    const std::string& report = html.path();
    makeHistory(path, readings);
    const auto start = Clock::now();
    Process made({MPM_BENCH_HOST, "history", path, "--html", report}, Process::Capture::OutputPipe);
    const int code = made.wait(std::chrono::minutes(10)).value_or(-1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    struct stat info {};
    stat(report.c_str(), &info);
    std::printf("\n| report of %ld stored readings (one meter, a second apart) | %.2f s | %.0f KB | exit code %d |\n",
                readings, seconds, static_cast<double>(info.st_size) / 1000, code);
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"What the live page and the report cost: event latency, page weight, the report of a long history"};
    bool quick = false;
    app.add_flag("--quick", quick, "a short run of each case, as CI runs it");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    signal(SIGPIPE, SIG_IGN);
    try {
        eventLatency(quick ? 50 : 2000);
        pageWeight();
        reportOf(quick ? 20000 : 1000000);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "web_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
