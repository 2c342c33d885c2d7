// GET /metrics as Prometheus takes it: checked by promtool, and scraped by
// a real Prometheus server started by the test on loopback.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/outside_servers.h"
#include "tests/tools/web_fixture.h"

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The served values of a meter: the sample, as a register file.
std::string sampleFile() { return registerFileText(sampleRegisters()); }

void waitForReadings(httplib::Client& client, int readings)
{
    for (int tries = 0; tries < 200; ++tries) {
        const auto answer = client.Get("/api/meters");
        if (answer && parseJson(answer->body)[0]["readings"].asInt() >= readings)
            return;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(Metrics, PromtoolAcceptsThemAndTheyHoldTheLatestReading)
{
    const TempFile registers(sampleFile(), ".json");
    MeterSim sim({"--registers", registers.path(), "--fault", "silent:3:1"});
    const TempFile config("{\"dataId\": 7}", ".json");
    Served served({"--port", sim.port(), "--interval", "0.2", "--timeout", "0.2", "--config", config.path()});
    auto client = served.client();
    waitForReadings(client, 4);
    const auto answer = client.Get("/metrics");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const TempFile scraped(answer->body);
    Process check({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + scraped.path()});
    EXPECT_EQ(check.wait(), 0) << check.out() << check.err();

    const Json::Value meter = parseJson(client.Get("/api/meters")->body)[0];
    const std::string labels = "{port=\"" + sim.port() + "\",unit=\"1\",data_id=\"7\"";
    const std::string text = answer->body;
    const auto sample = [&](const std::string& name, const std::string& more = "") {
        const std::string start = "mirovant_meter_" + name + labels + more + "} ";
        const auto at = text.find(start);
        return at == std::string::npos ? std::string("absent")
                                       : text.substr(at + start.size(), text.find('\n', at) - at - start.size());
    };
    EXPECT_EQ(std::stod(sample("phase_voltage", ",phase=\"A\"")), meter["latest"]["A相相电压"].asDouble());
    EXPECT_EQ(std::stod(sample("active_power", ",phase=\"total\"")), meter["latest"]["合相有功功率测量"].asDouble());
    EXPECT_EQ(std::stod(sample("frequency")), meter["latest"]["频率测量"].asDouble());
    EXPECT_EQ(sample("failed_exchanges_total", ",kind=\"time-out\""), "1.0");
    EXPECT_EQ(sample("failed_exchanges_total", ",kind=\"CRC error\""), "0.0");
    EXPECT_GE(std::stod(sample("polls_total")), 4);
    EXPECT_EQ(sample("state", ",state=\"reading\""), "1.0");
    EXPECT_EQ(sample("backing_off"), "0.0");
    // Every exchange timed, the time-out's among them.
    EXPECT_EQ(sample("exchange_duration_seconds_count"), sample("polls_total"));
    EXPECT_EQ(sample("exchange_duration_seconds_bucket", ",le=\"+Inf\""), sample("polls_total"));
    EXPECT_GE(std::stod(sample("exchange_duration_seconds_sum")), 0.2);
}

TEST(Metrics, ARealPrometheusScrapesThemAndGivesTheLatestReadingsValue)
{
    const TempFile registers(sampleFile(), ".json");
    MeterSim sim({"--registers", registers.path()});
    Served served({"--port", sim.port(), "--interval", "0.5"});
    auto client = served.client();
    waitForReadings(client, 1);
    const double voltage = parseJson(client.Get("/api/meters")->body)[0]["latest"]["B相相电压"].asDouble();

    const TempFolder folder;
    const int port = freePort();
    std::ofstream(folder.path() + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: bench-host\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << served.port << "']\n";
    Process prometheus({"/usr/bin/prometheus", "--config.file=" + folder.path() + "/prometheus.yml",
                        "--storage.tsdb.path=" + folder.path() + "/data",
                        "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    httplib::Client query("127.0.0.1", port);
    Json::Value result;
    for (int tries = 0; tries < 120 && result.empty(); ++tries) {
        std::this_thread::sleep_for(250ms);
        const auto answer = query.Get("/api/v1/query?query=mirovant_meter_phase_voltage%7Bphase%3D%22B%22%7D");
        if (answer && answer->status == 200)
            result = parseJson(answer->body)["data"]["result"];
    }
    ASSERT_EQ(result.size(), 1u) << "Prometheus scraped nothing within 30 s: " << prometheus.err();
    EXPECT_EQ(result[0]["metric"]["data_id"], "1");
    EXPECT_EQ(result[0]["metric"]["port"], sim.port());
    EXPECT_EQ(std::stod(result[0]["value"][1].asString()), voltage);
    prometheus.stop();
}

}  // namespace
