// What the outputs to a site's own monitoring cost, measured from the
// outside against real servers on loopback:
//   - a /metrics scrape of 256 meters: its time and bench-host's processor
//     time;
//   - an MQTT publish: bench-host's processor time a reading, with and
//     without a broker to publish to;
//   - the polling pace with the broker up, and away.
//
//   outputs_bench           the whole set (a minute or two)
//   outputs_bench --quick   a short run of each, as CI runs it
//
// Nothing is asserted; the figures go to standard output.
#include "bench/served_host.h"
#include "framework/json.h"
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
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every meter read twice over
    const double idleStart = cpuSeconds(host.id());
    const auto idleFrom = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idlePerSecond =
        (cpuSeconds(host.id()) - idleStart) / std::chrono::duration<double>(Clock::now() - idleFrom).count();
    std::vector<double> times;
    std::size_t bytes = 0;
    const double start = cpuSeconds(host.id());
    const auto from = Clock::now();
    for (int k = 0; k < scrapes; ++k) {
        const auto asked = Clock::now();
        if (const auto answer = client.Get("/metrics"))
            bytes = answer->body.size();
        times.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    const double used = cpuSeconds(host.id()) - start - idlePerSecond * wall;
    std::sort(times.begin(), times.end());
    std::printf("\n| /metrics of %ld meters (%zu bytes), %d scrapes | median %.2f ms, slowest %.2f ms | %.2f ms of "
                "bench-host's processor time a scrape |\n",
                meters, bytes, scrapes, times[times.size() / 2] * 1e3, times.back() * 1e3, used / scrapes * 1e3);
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
    std::vector<double> without, with;
    for (int round = 0; round < rounds; ++round) {
        without.push_back(perReading({}, polls));
        with.push_back(perReading({"--mqtt", broker.url("bench")}, polls));
    }
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    const double alone = without[without.size() / 2], published = with[with.size() / 2];
    std::printf("\n| an MQTT publish (QoS 1, to mosquitto on loopback), 32 meters back to back, %u polls, median of %d | "
                "%.1f µs of bench-host's processor time a reading with it, %.1f µs without: %.1f µs a publish |\n",
                polls, rounds, published * 1e6, alone * 1e6, (published - alone) * 1e6);
}

void paceWithBrokerAway(int seconds)
{
    Broker broker;
    ServedHost host({"--unit", unitList(4), "--interval", "0.1", "--mqtt", broker.url("bench")});
    httplib::Client client("127.0.0.1", host.port);
    std::this_thread::sleep_for(std::chrono::seconds(2));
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

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"What /metrics and the MQTT output cost"};
    bool quick = false;
    app.add_flag("--quick", quick, "a short run of each case, as CI runs it");
    std::string only;
    app.add_option("--only", only, "one case: metrics, publish or pace");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    signal(SIGPIPE, SIG_IGN);
    try {
        const auto wanted = [&](const char* name) { return only.empty() || only == name; };
        if (wanted("metrics"))
            quick ? scrape(2, 4, 10) : scrape(8, 32, 200);
        if (wanted("publish"))
            publishCost(quick ? 20 : 300, quick ? 1 : 5);
        if (wanted("pace"))
            paceWithBrokerAway(quick ? 2 : 20);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "outputs_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
