// GET /metrics as Prometheus takes it: checked by promtool, and scraped by
// a real Prometheus server started by the test on loopback.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/outside_servers.h"
#include "tests/tools/web_fixture.h"

#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The served values of a meter: the sample, as a register file.
std::string sampleFile() { return registerFileText(sampleRegisters()); }

// Volts in tenths (one by the quantity's id), kilovolts, hertz in
// hundredths and energy in kWh; the currents and the reactive energy left
// in counts.
const std::string kProfile = R"({"A相相电压": {"unit": "V", "scale": 0.1}, "phase_voltage_b": {"unit": "V", "scale": 0.1},
    "C相相电压": {"unit": "kV", "scale": 0.0001}, "频率测量": {"unit": "Hz", "scale": 0.01},
    "有功电能测量": {"unit": "kWh", "scale": 0.01}})";

Json::Value meterOf(httplib::Client& client)
{
    const auto answer = client.Get("/api/meters");
    return answer ? parseJson(answer->body)[0] : Json::Value();
}

void waitForReadings(httplib::Client& client, int readings)
{
    for (int tries = 0; tries < 200 && meterOf(client)["readings"].asInt() < readings; ++tries)
        std::this_thread::sleep_for(50ms);
}

bool waitForState(httplib::Client& client, const std::string& state)
{
    for (int tries = 0; tries < 200; ++tries) {
        if (meterOf(client)["state"] == state)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The value of a sample, by its name and labels as written; "absent".
std::string sampleOf(const std::string& text, const std::string& series)
{
    const std::string start = series + " ";
    const auto at = text.find("\n" + start);
    if (at == std::string::npos)
        return "absent";
    const auto from = at + 1 + start.size();
    return text.substr(from, text.find('\n', from) - from);
}

// What promtool says of a scrape: nothing, when all is well.
std::string promtoolOn(const std::string& scraped)
{
    const TempFile file(scraped);
    Process check({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file.path()});
    const auto code = check.wait();
    return code == 0 ? std::string() : "exit code " + std::to_string(code.value_or(-1)) + ": " + check.out() + check.err();
}

// The shipped profile, and none: each family is one promtool takes, and a
// power family's phases add up to its total, which stands apart.
TEST(Metrics, WithTheShippedProfileAndWithoutOnePromtoolAcceptsThemAndThePhasesAddUpToTheTotal)
{
    for (const bool profiled : {true, false}) {
        MeterSim sim;
        const TempFile config("{\"dataId\": 7" +
                                  (profiled ? ", \"profile\": \"" + std::string(MPM_EXAMPLES) + "/meter-sim.profile.json\""
                                            : std::string()) +
                                  "}",
                              ".json");
        Served served({"--port", sim.port(), "--interval", "0.2", "--config", config.path()});
        auto client = served.client();
        waitForReadings(client, 2);
        const std::string text = client.Get("/metrics")->body;
        EXPECT_EQ(promtoolOn(text), "") << (profiled ? "the shipped profile" : "no profile");
        const std::string unit = profiled ? "watts" : "counts";
        for (const std::string family : {"active_power", "reactive_power", "apparent_power"}) {
            const std::string prefix = "mirovant_meter_" + family + "_" + (profiled ? family == "active_power" ? "watts"
                                                                                       : family == "reactive_power" ? "vars"
                                                                                                                    : "volt_amperes"
                                                                                    : "counts");
            double phases = 0;
            for (const char* phase : {"A", "B", "C"})
                phases += std::stod(sampleOf(text, prefix + "{data_id=\"7\",phase=\"" + phase + "\"}"));
            const std::string total = sampleOf(text, "mirovant_meter_total_" + prefix.substr(15) + "{data_id=\"7\"}");
            ASSERT_NE(total, "absent") << family << ": its total in a family of its own\n" << text;
            EXPECT_EQ(sampleOf(text, prefix + "{data_id=\"7\",phase=\"total\"}"), "absent") << family;
            // Each phase's register is rounded to the device's digits.
            EXPECT_NEAR(phases, std::stod(total), profiled ? 2.0 : 0.002) << family;
        }
        if (profiled) {
            EXPECT_NE(text.find("\nmirovant_meter_reactive_energy_var_seconds_total{data_id=\"7\"} "), std::string::npos)
                << text;
        }
    }
}

TEST(Metrics, PromtoolAcceptsThemAndTheyHoldTheLatestReadingInTheProfilesUnits)
{
    const TempFile registers(sampleFile(), ".json");
    MeterSim sim({"--registers", registers.path(), "--fault", "silent:3:1"});
    // A name beyond ASCII, with a quote a label must escape.
    const TempFile config("{\"dataId\": 7, \"name\": \"一号表 \\\"东\\\"\", \"profile\": " + kProfile + "}", ".json");
    const TempPath history(".db");
    Served served({"--port", sim.port(), "--interval", "0.2", "--timeout", "0.2", "--config", config.path(), "--site",
                   "box-a", "--history", history.path()});
    auto client = served.client();
    waitForReadings(client, 4);
    const auto answer = client.Get("/metrics");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(promtoolOn(answer->body), "");

    const Json::Value latest = meterOf(client)["latest"];
    const std::string text = answer->body;
    const auto value = [&](const std::string& name, const std::string& more = "") {
        const std::string found = sampleOf(text, "mirovant_meter_" + name + "{data_id=\"7\"" + more + "}");
        return found == "absent" ? -1e300 : std::stod(found);
    };
    // Identity once, on its own series; every other series by data_id.
    EXPECT_NE(text.find("\nmirovant_meter_info{site=\"box-a\",data_id=\"7\",port=\"" + sim.port() +
                        "\",unit=\"1\",name=\"一号表 \\\"东\\\"\"} 1.0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(countOf(text, "port=\""), 1u) << "only the info series names the port";
    // In base units: the device's value times the profile's scale, times
    // what the unit is in the base unit.
    EXPECT_DOUBLE_EQ(value("phase_voltage_volts", ",phase=\"A\""), latest["A相相电压"].asDouble() * 0.1);
    EXPECT_DOUBLE_EQ(value("phase_voltage_volts", ",phase=\"B\""), latest["B相相电压"].asDouble() * 0.1);
    EXPECT_DOUBLE_EQ(value("phase_voltage_volts", ",phase=\"C\""), latest["C相相电压"].asDouble() * 0.0001 * 1000);
    EXPECT_DOUBLE_EQ(value("frequency_hertz"), latest["频率测量"].asDouble() * 0.01);
    EXPECT_DOUBLE_EQ(value("active_energy_joules_total"), latest["有功电能测量"].asDouble() * 0.01 * 3.6e6);
    EXPECT_NE(text.find("# TYPE mirovant_meter_active_energy_joules_total counter\n"), std::string::npos);
    // Without a unit from the profile, the name says counts.
    EXPECT_DOUBLE_EQ(value("current_counts", ",phase=\"A\""), latest["A相电流测量"].asDouble());
    EXPECT_DOUBLE_EQ(value("reactive_energy_counts_total"), latest["无功电能测量"].asDouble());
    EXPECT_NE(text.find("no profile gives its unit"), std::string::npos);
    EXPECT_EQ(text.find("mirovant_meter_phase_voltage_counts"), std::string::npos) << "no unit claimed twice";

    EXPECT_EQ(value("failed_exchanges_total", ",kind=\"time-out\""), 1);
    EXPECT_EQ(value("failed_exchanges_total", ",kind=\"CRC error\""), 0);
    EXPECT_GE(value("polls_total"), 4);
    EXPECT_EQ(value("state", ",state=\"reading\""), 1);
    EXPECT_EQ(value("state", ",state=\"silent\""), 0);
    // Every exchange timed, the time-out's among them.
    EXPECT_EQ(value("exchange_duration_seconds_count"), value("polls_total"));
    EXPECT_EQ(value("exchange_duration_seconds_bucket", ",le=\"+Inf\""), value("polls_total"));
    EXPECT_GE(value("exchange_duration_seconds_sum"), 0.2);
    // What an operator watches of the process.
    EXPECT_GT(std::stod(sampleOf(text, "bench_host_history_commits_total")), 0);
    EXPECT_EQ(sampleOf(text, "bench_host_history_behind"), "0");
    EXPECT_NE(sampleOf(text, "bench_host_history_queued_entries"), "absent");
    EXPECT_GE(std::stod(sampleOf(text, "bench_host_http_connections")), 1);
    EXPECT_EQ(sampleOf(text, "bench_host_event_clients_dropped_total"), "0");

    // Compressed when asked, to the same text.
    RawConnection raw(served.port);
    ASSERT_TRUE(raw.send(getRequest("/metrics", "Accept-Encoding: gzip\r\n")));
    const std::string whole = raw.rest();
    const auto bodyAt = whole.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << whole;
    EXPECT_NE(whole.substr(0, bodyAt).find("Content-Encoding: gzip"), std::string::npos) << whole.substr(0, bodyAt);
    const std::string body = whole.substr(bodyAt + 4);
    EXPECT_LT(body.size(), text.size() / 4);
    const TempFile packed(body, ".gz");
    Process unpacked({"/bin/gzip", "-dc", packed.path()});
    ASSERT_EQ(unpacked.wait(), 0) << unpacked.err();
    EXPECT_EQ(unpacked.out().substr(0, unpacked.out().find("mirovant_meter_polls_total")),
              text.substr(0, text.find("mirovant_meter_polls_total")));
}

TEST(Metrics, ASilentMetersValuesLeaveUntilItReadsAgain)
{
    MeterSim sim;
    Served served({"--port", sim.port(), "--interval", "0.2", "--timeout", "0.2"});
    auto client = served.client();
    waitForReadings(client, 2);
    const std::string voltage = "mirovant_meter_phase_voltage_counts{data_id=\"1\",phase=\"A\"}";
    EXPECT_NE(sampleOf(client.Get("/metrics")->body, voltage), "absent");

    sim.process().signal(SIGUSR1);
    ASSERT_TRUE(waitForState(client, "silent"));
    const std::string silent = client.Get("/metrics")->body;
    EXPECT_EQ(sampleOf(silent, voltage), "absent") << "a value that is not current is not shown";
    EXPECT_EQ(silent.find("_counts{data_id=\"1\""), std::string::npos) << silent;
    EXPECT_EQ(sampleOf(silent, "mirovant_meter_state{data_id=\"1\",state=\"silent\"}"), "1.0");
    EXPECT_NE(sampleOf(silent, "mirovant_meter_latest_reading_timestamp_seconds{data_id=\"1\"}"), "absent");

    sim.process().signal(SIGUSR1);
    ASSERT_TRUE(waitForState(client, "reading"));
    EXPECT_NE(sampleOf(client.Get("/metrics")->body, voltage), "absent");
}

TEST(Metrics, ARealPrometheusGetsTheStoredRegisterTimesTheProfilesScale)
{
    const TempFile registers(sampleFile(), ".json");
    MeterSim sim({"--registers", registers.path()});
    const TempFile config("{\"profile\": " + kProfile + "}", ".json");
    const TempPath history(".db");
    Served served({"--port", sim.port(), "--interval", "0.5", "--config", config.path(), "--history", history.path()});
    auto client = served.client();
    waitForReadings(client, 1);

    Prometheus prometheus({"127.0.0.1:" + std::to_string(served.port)});
    const Json::Value result = prometheus.query("mirovant_meter_phase_voltage_volts{phase=\"B\"}").result;
    ASSERT_EQ(result.size(), 1u) << "Prometheus scraped nothing within 30 s: " << prometheus.process().err();
    EXPECT_EQ(result[0]["metric"]["data_id"], "1");
    EXPECT_FALSE(result[0]["metric"].isMember("port")) << "the port is the info series' alone";
    prometheus.process().stop();

    // The stored image, decoded as the device publishes it, times the scale.
    Process stored(benchHost({"history", "--jsonl", history.path()}));
    ASSERT_EQ(stored.wait(), 0) << stored.err();
    const auto lines = linesOf(stored.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_DOUBLE_EQ(std::stod(result[0]["value"][1].asString()), parseJson(lines.back())["B相相电压"].asDouble() * 0.1);
}

// Two boxes on one Prometheus, with equal data_ids: the documented join names
// each box's meters, and no other's.
TEST(Metrics, TwoBoxesOnOnePrometheusKeepApartInReadmesJoin)
{
    MeterSim first, second;
    const TempFile one(R"({"dataId": 1, "name": "east"})", ".json"), two(R"({"dataId": 1, "name": "west"})", ".json");
    Served a({"--port", first.port(), "--interval", "0.5", "--config", one.path(), "--site", "box-a"});
    Served b({"--port", second.port(), "--interval", "0.5", "--config", two.path(), "--site", "box-b"});
    Prometheus prometheus({"127.0.0.1:" + std::to_string(a.port), "127.0.0.1:" + std::to_string(b.port)});
    // Until both boxes are scraped: three phases each.
    Prometheus::Answer joined;
    const auto until = std::chrono::steady_clock::now() + 30s;
    do
        joined = prometheus.query(
            "mirovant_meter_phase_voltage_counts * on(instance, data_id) group_left(site, name) mirovant_meter_info");
    while (joined.error.empty() && joined.result.size() < 6 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(joined.error, "") << prometheus.process().err();
    std::map<std::string, std::set<std::string>> phasesBySite;
    for (const Json::Value& series : joined.result) {
        const std::string site = series["metric"]["site"].asString();
        EXPECT_EQ(series["metric"]["name"], site == "box-a" ? "east" : "west") << series;
        phasesBySite[site].insert(series["metric"]["phase"].asString());
    }
    for (const std::string site : {"box-a", "box-b"})
        EXPECT_EQ(phasesBySite[site], (std::set<std::string>{"A", "B", "C"})) << site << ": " << joined.result;
    prometheus.process().stop();
}

}  // namespace
