// A site against its lines' own limit: bench-host polling meter-sims that
// pace every exchange as a real line at 9600 baud 8N1 would, measured from
// the outside by when each meter's readings arrive on bench-host's
// standard output.
//
//   site_bench           the whole set (a few minutes)
//   site_bench --quick   a short run of each case, as CI runs it
//
// Nothing is asserted: the figures go to standard output, with the target
// each is read against.
#include "bench/line_reader.h"
#include "bench/process_figures.h"
#include "tests/support/process.h"
#include "framework/json.h"
#include "tests/support/temp_files.h"
#include "tools/line/command_line.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>


namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBaud = 9600;
constexpr int kCharacterBits = 10;  // 8N1
// One poll of the meter's block: an 8-byte request, a 121-byte reply and
// the 3.5-character silence after each.
constexpr double kExchangeCharacters = 8 + 121 + 2 * 3.5;
constexpr double kExchangeSeconds = kExchangeCharacters * kCharacterBits / kBaud;

struct Line {
    int meters = 1;
    int served = -1;  // units meter-sim answers for, from 1; -1: all of them
};

struct Measured {
    std::vector<double> cycleSeconds;  // per line: mean interval between a meter's readings
    double cpuShare = 0;               // of one core, over the measured window
    long residentKiB = 0;
};

// Runs bench-host over `lines` of paced meter-sims until each meter has
// `warmUp` + `cycles` readings (or `limit` passes), measuring the last
// `cycles` of them.
Measured measure(const std::vector<Line>& lines, int warmUp, int cycles, std::chrono::seconds limit,
                 double timeout = 1.0)
{
    std::vector<std::unique_ptr<Process>> sims;
    Json::Value site;
    std::size_t answering = 0;  // meters whose readings are waited for
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::string units;
        const int served = lines[k].served < 0 ? lines[k].meters : lines[k].served;
        answering += static_cast<std::size_t>(served);
        for (int unit = 1; unit <= served; ++unit)
            units += (unit == 1 ? "" : ",") + std::to_string(unit);
        sims.push_back(std::make_unique<Process>(
            std::vector<std::string>{MPM_METER_SIM, "--pace", "--exit-with-parent", "--unit", units}, Process::Capture::OutputPipe));
        std::string port;
        if (!LineReader(sims.back()->outPipe()).next(port, Clock::now() + std::chrono::seconds(10)))
            throw std::runtime_error("meter-sim served no port");
        Json::Value line;
        line["port"] = port;
        line["timeout"] = timeout;
        for (int unit = 1; unit <= lines[k].meters; ++unit) {
            Json::Value meter;
            meter["unit"] = unit;
            meter["dataId"] = static_cast<int>(k) * 1000 + unit;
            line["meters"].append(meter);
        }
        site["lines"].append(line);
    }
    const TempFile config(Json::writeString(Json::StreamWriterBuilder(), site), ".json");
    Process host({MPM_BENCH_HOST, "--plugin", MPM_PLUGIN_PATH, "--config", config.path(), "--interval", "0"},
                 Process::Capture::OutputPipe);
    LineReader readings(host.outPipe());

    // Arrival times of each meter's readings, by data id.
    std::map<int, std::vector<double>> arrivals;
    const auto start = Clock::now();
    const auto deadline = start + limit;
    double windowStart = -1, cpuAtStart = 0;
    std::string text;
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    while (readings.next(text, deadline)) {
        Json::Value envelope;
        std::istringstream(text) >> envelope;
        const int dataId = envelope.isMember("dataId") ? envelope["dataId"].asInt() : 1;
        arrivals[dataId].push_back(seconds());
        std::size_t least = arrivals.size() < answering ? 0 : SIZE_MAX;
        for (const auto& [id, times] : arrivals)
            least = std::min(least, times.size());
        if (windowStart < 0 && least >= static_cast<std::size_t>(warmUp)) {
            windowStart = seconds();
            cpuAtStart = cpuSeconds(host.id());
        }
        if (least >= static_cast<std::size_t>(warmUp + cycles))
            break;
    }
    Measured result;
    const double window = seconds() - windowStart;
    result.cpuShare = windowStart < 0 ? 0 : (cpuSeconds(host.id()) - cpuAtStart) / window;
    result.residentKiB = statusField(host.id(), "VmRSS");
    host.stop();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::vector<double> intervals;
        for (int unit = 1; unit <= lines[k].meters; ++unit) {
            const auto found = arrivals.find(static_cast<int>(k) * 1000 + unit);
            if (found == arrivals.end() || found->second.size() < static_cast<std::size_t>(warmUp + 2))
                continue;
            const auto& times = found->second;
            intervals.push_back((times.back() - times[static_cast<std::size_t>(warmUp)]) /
                                static_cast<double>(times.size() - 1 - static_cast<std::size_t>(warmUp)));
        }
        result.cycleSeconds.push_back(intervals.empty() ? 0
                                                        : std::accumulate(intervals.begin(), intervals.end(), 0.0) /
                                                              static_cast<double>(intervals.size()));
    }
    return result;
}

void row(const std::string& what, double measured, double limit, double target)
{
    const double ratio = measured / limit;
    std::printf("| %s | %.1f ms | %.1f ms | %.3f | %s %.2f |\n", what.c_str(), measured * 1000, limit * 1000, ratio,
                ratio <= target ? "within" : "OVER", target);
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"A site against its lines' own limit: bench-host over paced meter-sims"};
    bool quick = false;
    app.add_flag("--quick", quick, "a short run of each case, as CI runs it");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    try {
        std::printf("Each exchange paced at %d baud 8N1: %.2f ms (%.0f characters of %d bits)\n\n", kBaud,
                    kExchangeSeconds * 1000, kExchangeCharacters, kCharacterBits);
        std::printf("| case | measured cycle | line's limit | ratio | target |\n|---|---|---|---|---|\n");
        for (const int meters : quick ? std::vector<int>{1, 4} : std::vector<int>{1, 8, 32}) {
            const int cycles = quick ? 3 : meters == 32 ? 6 : 20;
            const Measured one = measure({Line{meters}}, 2, cycles, std::chrono::seconds(120));
            row("1 line, " + std::to_string(meters) + " meters", one.cycleSeconds.at(0), meters * kExchangeSeconds,
                1.10);
        }

        const int lines = quick ? 2 : 8, perLine = quick ? 2 : 32;
        const Measured site = measure(std::vector<Line>(static_cast<std::size_t>(lines), Line{perLine}), 2,
                                      quick ? 3 : 6, std::chrono::seconds(180));
        for (int k = 0; k < lines; ++k)
            row(std::to_string(lines) + " lines x " + std::to_string(perLine) + " meters: line " + std::to_string(k + 1),
                site.cycleSeconds.at(static_cast<std::size_t>(k)), perLine * kExchangeSeconds, 1.15);
        const Measured alone = measure({Line{1}}, 2, 3, std::chrono::seconds(30));
        const int devices = lines * perLine;
        std::printf("\n%d devices: bench-host used %.2f %% of one core; resident %ld KiB (one device alone: %ld KiB), "
                    "%.1f KiB per further device\n",
                    devices, site.cpuShare * 100, site.residentKiB, alone.residentKiB,
                    static_cast<double>(site.residentKiB - alone.residentKiB) / (devices - 1));

        // 8 meters, the 8th silent with a 1 s time-out: once it is asked only
        // every 30 s, against the same line without it. The quick run, 4
        // meters with a short time-out, only passes through the back-off.
        const int meters = quick ? 4 : 8;
        const double timeout = quick ? 0.2 : 1.0;
        const int warmUp = quick ? 6 : 70;  // readings, about a second each: past the back-off to 30 s
        const int cycles = quick ? 3 : 120;
        const Measured silent =
            measure({Line{meters, meters - 1}}, warmUp, cycles, std::chrono::seconds(quick ? 60 : 400), timeout);
        const Measured without = measure({Line{meters - 1}}, 2, quick ? 3 : 20, std::chrono::seconds(120), timeout);
        std::printf("\n%d meters, one silent (time-out %.1f s), after back-off: healthy meters' mean interval %.1f ms, "
                    "without the silent one %.1f ms: ratio %.3f (target 1.20)\n",
                    meters, timeout, silent.cycleSeconds.at(0) * 1000, without.cycleSeconds.at(0) * 1000,
                    silent.cycleSeconds.at(0) / without.cycleSeconds.at(0));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "site_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
