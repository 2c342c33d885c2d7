// What the outputs to a site's own monitoring cost, measured from the
// outside against real servers on loopback:
//   - a /metrics scrape of 256 meters: its time and bench-host's processor
//     time;
//   - an MQTT publish: bench-host's processor time a reading, with and
//     without a broker to publish to;
//   - the polling pace with the broker up, and away;
//   - how long a run takes to end (SIGTERM to exit) with no broker, a
//     connected one and a frozen one (--bench-host measures another build);
//   - what the profile's conversion costs a reading, in-process.
//
//   outputs_bench           the whole set (a minute or two)
//   outputs_bench --quick   a short run of each, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "bench/served_host.h"
#include "framework/json.h"
#include "tests/support/sample_reading.h"
#include "tools/reading/reading.h"
#include "tests/support/temp_files.h"
#include "tests/tools/outside_servers.h"
#include "tools/line/command_line.h"

#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long a run is left to settle, or idle, before it is measured: short
// in a quick run, which only keeps the cases from rotting.
std::chrono::milliseconds settle{2000};

long readingsOf(httplib::Client& client)
{
    const auto answer = client.Get("/api/meters");
    if (!answer)
        return -1;
    Json::Value meters;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream text(answer->body);
    Json::parseFromStream(builder, text, &meters, &errors);
    long all = 0;
    for (const Json::Value& meter : meters)
        all += meter["readings"].asInt64();
    return all;
}

// A site of simulated lines, `meters` on each.
std::string siteFile(int lines, int meters)
{
    std::string site = "{\"lines\": [";
    for (int line = 0; line < lines; ++line) {
        site += std::string(line ? "," : "") + "{\"meters\": [";
        for (int unit = 1; unit <= meters; ++unit)
            site += std::string(unit > 1 ? "," : "") + "{\"unit\": " + std::to_string(unit) +
                    ", \"dataId\": " + std::to_string(1000 * (line + 1) + unit) + "}";
        site += "]}";
    }
    return site + "]}";
}

void scrape(int lines, int perLine, int scrapes)
{
    const TempFile site(siteFile(lines, perLine), ".json");
    ServedHost host({"--config", site.path(), "--interval", "1"});
    httplib::Client client("127.0.0.1", host.port);
    const long meters = static_cast<long>(lines) * perLine;
    for (int tries = 0; tries < 200 && readingsOf(client) < meters; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(settle);  // every meter read twice over
    const double idleStart = cpuSeconds(host.id());
    const auto idleFrom = Clock::now();
    std::this_thread::sleep_for(settle);
    const double idlePerSecond =
        (cpuSeconds(host.id()) - idleStart) / std::chrono::duration<double>(Clock::now() - idleFrom).count();
    std::vector<double> times;
    std::size_t bytes = 0;
    const double start = cpuSeconds(host.id());
    const auto from = Clock::now();
    // As Prometheus asks for it: compressed.
    httplib::Client packed("127.0.0.1", host.port);
    packed.set_decompress(false);
    std::size_t packedBytes = 0;
    for (int k = 0; k < scrapes; ++k) {
        const auto asked = Clock::now();
        if (const auto answer = packed.Get("/metrics", httplib::Headers{{"Accept-Encoding", "gzip"}}))
            packedBytes = answer->body.size();
        times.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    const double used = cpuSeconds(host.id()) - start - idlePerSecond * wall;
    std::sort(times.begin(), times.end());
    if (const auto whole = client.Get("/metrics"))
        bytes = whole->body.size();
    std::printf("\n| /metrics of %ld meters (%zu bytes, %zu with gzip), %d scrapes with gzip | median %.2f ms, slowest "
                "%.2f ms | %.2f ms of bench-host's processor time a scrape |\n",
                meters, bytes, packedBytes, scrapes, times[times.size() / 2] * 1e3, times.back() * 1e3,
                used / scrapes * 1e3);
}

// bench-host's processor time a reading, polling 32 meters back to back.
double perReading(const std::vector<std::string>& extra, unsigned polls)
{
    std::vector<std::string> args{MPM_BENCH_HOST, "--plugin", MPM_PLUGIN_PATH, "--unit", unitList(32),
                                  "--interval", "0", "--polls", std::to_string(polls), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    Process host(args, Process::Capture::Nowhere);
    host.wait(std::chrono::minutes(10));
    return host.cpuSeconds() / (32.0 * polls);
}

void publishCost(unsigned polls, int rounds)
{
    Broker broker;
    // The machine's pace drifts over minutes: each round's pair is taken
    // side by side, and their differences' median said too.
    std::vector<double> without, with, differences;
    for (int round = 0; round < rounds; ++round) {
        without.push_back(perReading({}, polls));
        with.push_back(perReading({"--mqtt", broker.url("bench")}, polls));
        differences.push_back(with.back() - without.back());
    }
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    std::sort(differences.begin(), differences.end());
    const double alone = without[without.size() / 2], published = with[with.size() / 2];
    std::printf("\n| an MQTT publish (QoS 1, to mosquitto on loopback), 32 meters back to back, %u polls, median of %d | "
                "%.1f µs of bench-host's processor time a reading with it, %.1f µs without: %.1f µs a publish "
                "(median of the rounds' differences %.1f µs) |\n",
                polls, rounds, published * 1e6, alone * 1e6, (published - alone) * 1e6,
                differences[differences.size() / 2] * 1e6);
}

void paceWithBrokerAway(int seconds)
{
    Broker broker;
    ServedHost host({"--unit", unitList(4), "--interval", "0.1", "--mqtt", broker.url("bench")});
    httplib::Client client("127.0.0.1", host.port);
    std::this_thread::sleep_for(settle);
    const auto paceOver = [&] {
        const long before = readingsOf(client);
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return static_cast<double>(readingsOf(client) - before) /
               std::chrono::duration<double>(Clock::now() - from).count();
    };
    const double up = paceOver();
    broker.stop();
    const double away = paceOver();
    std::printf("\n| 4 meters every 0.1 s, %d s each | %.2f readings a second with the broker up, %.2f with it away "
                "(%.3f ×) |\n",
                seconds, up, away, away / up);
}

// Seconds from SIGTERM to the exit of a run publishing 4 meters every 0.1 s
// to `broker` (none: no --mqtt), frozen before the stop if asked.
double exitTime(const std::string& program, Broker* broker, bool frozen)
{
    std::vector<std::string> args{program, "--plugin", MPM_PLUGIN_PATH, "--unit", unitList(4), "--interval", "0.1"};
    if (broker != nullptr)
        args.insert(args.end(), {"--mqtt", broker->url("bench")});
    Process host(args);
    // Polling, and publishing when there is a broker.
    host.waitForLines(4, std::chrono::seconds(20));
    if (broker != nullptr)
        host.waitForSaying("publishing to", std::chrono::seconds(20));
    if (frozen)
        broker->freeze();
    const auto asked = Clock::now();
    host.signal(SIGTERM);
    host.wait(std::chrono::seconds(30));
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    if (frozen)
        broker->thaw();
    return took;
}

void exitTimes(const std::string& program, int rounds)
{
    Broker broker;
    const auto median = [&](Broker* with, bool frozen) {
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round)
            times.push_back(exitTime(program, with, frozen));
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const double alone = median(nullptr, false), connected = median(&broker, false), frozen = median(&broker, true);
    std::printf("\n| SIGTERM to exit, 4 meters every 0.1 s, median of %d (%s) | %.3f s without MQTT | %.3f s with a "
                "connected broker | %.3f s with a frozen one |\n",
                rounds, program.c_str(), alone, connected, frozen);
}

// A reading's values in its profile's units, as MQTT carries them, against
// its record's values as the page and the broker also get them.
void profileCost(int rounds)
{
    using namespace tools::reading;
    auto profile = std::make_shared<Profile>();
    for (const QuantityView& quantity : kQuantities)
        for (const UnitView& unit : kUnits)
            if (unit.dimension == quantity.dimension && !profile->rows[quantity.row]) {
                profile->rows[quantity.row] = quantityUnit(&unit, quantity.row, 0.1);
                break;
            }
    const auto meter = std::make_shared<MeterIdentity>("/dev/ttyUSB0", 1, 1, "", profile);
    const auto time = [&](auto&& form) {
        const auto from = Clock::now();
        std::size_t bytes = 0;
        for (int k = 0; k < rounds; ++k) {
            const auto reading = Reading::make(meter, "mirovantpowermeter", std::chrono::system_clock::now(),
                                               sampleRecord(), "");
            bytes += form(*reading).size();
        }
        return std::make_pair(std::chrono::duration<double>(Clock::now() - from).count() / rounds, bytes);
    };
    const auto made = time([](const Reading&) { return std::string(); });
    const auto values = time([](const Reading& reading) { return reading.valuesLine(); });
    const auto engineering = time([](const Reading& reading) { return reading.engineeringValues(); });
    std::printf("\n| a reading's 29 values in its profile's units (every quantity scaled), %d readings | %.2f µs a "
                "reading, %.2f µs for its record's values beside it (%.2f µs to make the reading) |\n",
                rounds, (engineering.first - made.first) * 1e6, (values.first - made.first) * 1e6, made.first * 1e6);
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"What /metrics and the MQTT output cost"};
    bool quick = false;
    app.add_flag("--quick", quick, "a short run of each case, as CI runs it");
    std::string only;
    app.add_option("--only", only, "one case: metrics, publish, pace, exit or profile");
    std::string program = MPM_BENCH_HOST;
    app.add_option("--bench-host", program, "the bench-host whose exit time is measured (default: this build's)")
        ->type_name("FILE");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    signal(SIGPIPE, SIG_IGN);
    if (quick)
        settle = std::chrono::milliseconds(300);
    try {
        const auto wanted = [&](const char* name) { return only.empty() || only == name; };
        if (wanted("metrics"))
            quick ? scrape(2, 4, 10) : scrape(8, 32, 200);
        if (wanted("publish"))
            publishCost(quick ? 20 : 300, quick ? 1 : 11);
        if (wanted("pace"))
            paceWithBrokerAway(quick ? 1 : 20);
        if (wanted("exit"))
            exitTimes(program, quick ? 1 : 5);
        if (wanted("profile"))
            profileCost(quick ? 1000 : 200000);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "outputs_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
