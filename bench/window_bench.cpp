// The charts' window under load: a line of 32 meters adding its readings
// at its pace while 16 clients ask for chart series over and over, with a
// full hour in the window. What the line sees: its pace against the plan,
// and how long each reading's add takes.
//
//   window_bench           10 s
//   window_bench --quick   1 s, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "tools/line/command_line.h"
#include "tools/web/reading_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"The charts' window under load: a line's pace while clients ask for series", "window_bench"};
    bool quick = false;
    app.add_flag("--quick", quick, "a second's run, as CI runs it");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    constexpr int kMeters = 32;
    constexpr int kClients = 16;
    const auto length = quick ? std::chrono::seconds(1) : std::chrono::seconds(10);
    // A reading every 12.5 ms: a cycle of the 32 meters in 400 ms.
    const auto step = std::chrono::microseconds(12500);

    std::vector<std::int32_t> meters;
    for (int meter = 1; meter <= kMeters; ++meter)
        meters.push_back(meter);
    tools::web::ReadingWindow window(meters);
    tools::reading::Values values{};
    std::int64_t second = 1797552000;
    for (int k = 0; k < 3600; ++k, ++second)
        for (int meter = 1; meter <= kMeters; ++meter) {
            values[0] = 230 + k % 7;
            window.add(meter, second, values);
        }

    std::atomic<bool> done{false};
    std::atomic<long> served{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
        clients.emplace_back([&, k] {
            std::mt19937 random(static_cast<unsigned>(k));
            while (!done) {
                const auto series = window.seriesJson(static_cast<std::int32_t>(random() % kMeters + 1));
                served += series->empty() ? 0 : 1;
            }
        });

    std::vector<double> adds;
    const auto start = Clock::now();
    auto next = start;
    long readings = 0;
    while (Clock::now() - start < length) {
        std::this_thread::sleep_until(next);
        next += step;
        const auto before = Clock::now();
        values[0] = 231;
        window.add(static_cast<std::int32_t>(readings % kMeters + 1), ++second, values);
        adds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        ++readings;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (std::thread& client : clients)
        client.join();
    const double planned = elapsed / std::chrono::duration<double>(step).count();
    std::printf("| a line of %d meters, a reading every 12.5 ms, %d clients asking for series, an hour in the "
                "window | |\n|---|---|\n",
                kMeters, kClients);
    std::printf("| readings added against the plan | %ld of %.0f (%.2f %%) |\n", readings, planned,
                100.0 * static_cast<double>(readings) / planned);
    std::printf("| a reading's add | median %.1f µs, 99th percentile %.1f µs, largest %.1f µs |\n",
                percentile(adds, 0.5), percentile(adds, 0.99), percentile(adds, 1.0));
    std::printf("| series answered | %.0f a second |\n", static_cast<double>(served.load()) / elapsed);
    return 0;
}
