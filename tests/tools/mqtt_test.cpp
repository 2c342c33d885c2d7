// The MQTT output against Debian's mosquitto, started by each test on
// loopback and stopped by its pid, with mosquitto_sub as the subscriber.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/outside_servers.h"
#include "tests/tools/web_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

Json::Value withoutTime(Json::Value message)
{
    message.removeMember("time");
    return message;
}

TEST(Mqtt, EveryReadingArrivesWithTheValuesStandardOutputPrinted)
{
    Broker broker;
    Subscriber subscriber(broker, "site/#");
    Subscriber discovery(broker, "homeassistant/#");
    MeterSim sim({"--unit", "1,2"});
    Process host(benchHost({"--port", sim.port(), "--unit", "1,2", "--count", "4", "--interval", "0.2", "--mqtt",
                            broker.url("site"), "--mqtt-discovery"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    ASSERT_TRUE(subscriber.waitFor("site/status", "offline", 5s)) << host.err();
    const auto printed = linesOf(host.out());
    std::vector<std::string> published;
    for (const int dataId : {1, 2})
        for (const std::string& payload : subscriber.payloads("site/" + std::to_string(dataId) + "/reading"))
            published.push_back(payload);
    ASSERT_EQ(published.size(), printed.size()) << "every reading, once";
    for (const std::string& line : printed) {
        const Json::Value reading = parseJson(line);
        const auto found = std::find_if(published.begin(), published.end(), [&](const std::string& payload) {
            return withoutTime(parseJson(payload)) == reading;
        });
        ASSERT_NE(found, published.end()) << "printed but not published: " << line;
        const std::string time = parseJson(*found)["time"].asString();
        EXPECT_EQ(time.size(), 24u) << time;
        EXPECT_EQ(time.back(), 'Z') << "in UTC: " << time;
    }
    // Presence and states, in their order.
    EXPECT_EQ(subscriber.payloads("site/status"), (std::vector<std::string>{"online", "offline"}));
    const auto states = subscriber.payloads("site/2/state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(parseJson(states[0])["state"], "reading");
    EXPECT_EQ(parseJson(states[0])["unit"], 2);

    // A sensor per quantity and meter for Home Assistant.
    std::size_t configs = 0;
    for (const std::string& line : discovery.messages()) {
        if (line.rfind("homeassistant/sensor/mirovant_1/", 0) != 0)
            continue;
        ++configs;
        const Json::Value config = parseJson(line.substr(line.find(' ') + 1));
        EXPECT_EQ(config["state_topic"], "site/1/reading");
        EXPECT_EQ(config["availability_topic"], "site/status");
        if (config["unique_id"] == "mirovant_1_phase_voltage_a") {
            EXPECT_EQ(config["name"].asString(), std::string("phase A voltage (A相相电压)"));
            EXPECT_EQ(config["value_template"].asString(), std::string("{{ value_json.reading['A相相电压'] }}"));
        }
    }
    EXPECT_EQ(configs, 29u);
}

TEST(Mqtt, AKilledMetersStateChangesWithinTwoPolls)
{
    Broker broker;
    Subscriber subscriber(broker, "site/1/state");
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--interval", "0.5", "--timeout", "0.3", "--mqtt", broker.url("site")}));
    ASSERT_TRUE(subscriber.waitFor("site/1/state", "\"reading\"", 10s)) << host.err();
    sim.process().signal(SIGUSR1);
    // The poll that fails, its time-out included, and the next.
    EXPECT_TRUE(subscriber.waitFor("site/1/state", "\"silent\"", 2 * 500ms + 300ms + 500ms)) << host.err();
    const Json::Value state = parseJson(subscriber.payloads("site/1/state").back());
    EXPECT_EQ(state["kind"], "time-out");
    EXPECT_EQ(state["failedPolls"], 1);
    sim.process().signal(SIGUSR1);
    for (int tries = 0; tries < 100 && subscriber.payloads("site/1/state").size() < 3; ++tries)
        std::this_thread::sleep_for(50ms);
    const auto states = subscriber.payloads("site/1/state");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(parseJson(states[2])["state"], "reading") << "and back";
}

TEST(Mqtt, AKilledBenchHostLeavesOfflineByItsWill)
{
    Broker broker;
    Subscriber subscriber(broker, "site/status");
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--interval", "0.5", "--mqtt", broker.url("site")}));
    ASSERT_TRUE(subscriber.waitFor("site/status", "online", 10s)) << host.err();
    host.signal(SIGKILL);
    EXPECT_TRUE(subscriber.waitFor("site/status", "offline", 10s));
}

// Readings a second of the run's, from /api/meters, over `span`.
double pace(httplib::Client& client, std::chrono::seconds span)
{
    const auto readings = [&] {
        long all = 0;
        for (const Json::Value& meter : parseJson(client.Get("/api/meters")->body))
            all += meter["readings"].asInt64();
        return all;
    };
    const long before = readings();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    return static_cast<double>(readings() - before) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

TEST(SlowMqtt, ABrokerAwayForAMinuteHoldsUpNothingAndLosesNothingFromHistory)
{
    Broker broker;
    MeterSim sim({"--unit", "1,2"});
    const TempPath history(".db");
    Served served({"--port", sim.port(), "--unit", "1,2", "--interval", "0.2", "--history", history.path(), "--mqtt",
                   broker.url("site"), "--mqtt-queue", "50"});
    auto client = served.client();
    const double up = pace(client, 5s);
    broker.stop();
    const double down = pace(client, 60s);
    EXPECT_NEAR(down, up, 0.1 * up) << "readings a second with the broker up and away";
    const Json::Value meters = parseJson(client.Get("/api/meters")->body);
    EXPECT_EQ(meters[0]["mqtt"]["queued"].asInt() + meters[1]["mqtt"]["queued"].asInt(), 50);
    const auto dropped = meters[0]["mqtt"]["dropped"].asInt64() + meters[1]["mqtt"]["dropped"].asInt64();
    EXPECT_GT(dropped, 400) << "some 600 readings in the minute, 50 kept";
    const std::string metrics = client.Get("/metrics")->body;
    EXPECT_NE(metrics.find("mirovant_meter_mqtt_dropped_messages_total{port=\"" + sim.port() + "\",unit=\"1\",data_id=\"1\"} " +
                           std::to_string(meters[0]["mqtt"]["dropped"].asInt64())),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("mirovant_meter_mqtt_connected 0"), std::string::npos);

    broker.start();
    Subscriber subscriber(broker, "site/+/reading");
    // libmosquitto's next try comes within its longest pause, 30 s.
    EXPECT_TRUE(subscriber.waitFor("site/1/reading", "\"dataId\":1", 40s)) << served.process().err();
    EXPECT_NE(served.process().err().find("lost the broker"), std::string::npos) << served.process().err();
    EXPECT_EQ(countOf(served.process().err(), "lost the broker"), 1u) << "said once";
    EXPECT_NE(served.process().err().find("connected to the broker again after 1 min"), std::string::npos)
        << served.process().err();

    served.process().stop();
    const std::size_t printed = linesOf(served.process().out()).size();
    Process stored(benchHost({"history", history.path()}));
    ASSERT_EQ(stored.wait(), 0);
    EXPECT_EQ(linesOf(stored.out()).size(), printed + 1) << "every reading printed is stored, and a header";
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, BenchHostBadInput,
    ::testing::Values(
        BadInput{"anotherScheme", {"--mqtt", "http://127.0.0.1/site"}, "no mqtt:// or mqtts:// scheme"},
        BadInput{"noHost", {"--mqtt", "mqtt:///site"}, "no broker host"},
        BadInput{"portZero", {"--mqtt", "mqtt://127.0.0.1:0"}, "a port that is not a whole number from 1 to 65535"},
        BadInput{"portTooLarge", {"--mqtt", "mqtt://127.0.0.1:70000"}, "from 1 to 65535"},
        BadInput{"wildcardPrefix", {"--mqtt", "mqtt://127.0.0.1/site/#"}, "a wildcard (+ or #)"},
        BadInput{"passwordInTheUrl", {"--mqtt", "mqtt://user:secret@127.0.0.1"}, "never on the command line"},
        BadInput{"unreadableCredentials",
                {"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", "/no/such/credentials"},
                "--mqtt-credentials: /no/such/credentials cannot be read: No such file or directory"},
        BadInput{"credentialsAFolder", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", "/tmp"}, "is a folder"},
        BadInput{"caWithoutTls", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/etc/hostname"}, "use mqtts://"},
        BadInput{"credentialsWithoutMqtt", {"--mqtt-credentials", "/etc/hostname"}, "--mqtt-credentials needs --mqtt URL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mqtt, CredentialsComeFromAFileOrTheEnvironment)
{
    Broker broker(Broker::Settings{"meters", "s3cret word", false});
    Subscriber subscriber(broker, "site/#", {"-u", "meters", "-P", "s3cret word"});
    MeterSim sim;
    const TempFile file("meters\ns3cret word\n");
    chmod(file.path().c_str(), 0600);
    Process fromFile(benchHost({"--port", sim.port(), "--count", "1", "--mqtt", broker.url("site"),
                                "--mqtt-credentials", file.path()}));
    ASSERT_EQ(fromFile.wait(), 0) << fromFile.err();
    EXPECT_EQ(fromFile.err().find("can be read by other users"), std::string::npos) << fromFile.err();
    auto command = benchHost({"--port", sim.port(), "--count", "1", "--mqtt", broker.url("site")});
    command.insert(command.begin(), {"/usr/bin/env", "MPM_MQTT_USERNAME=meters", "MPM_MQTT_PASSWORD=s3cret word"});
    Process fromEnvironment(command);
    ASSERT_EQ(fromEnvironment.wait(), 0) << fromEnvironment.err();
    for (int tries = 0; tries < 100 && subscriber.payloads("site/1/reading").size() < 2; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(subscriber.payloads("site/1/reading").size(), 2u);

    // A wrong password is said, and polling goes on; a file others may
    // read is said too.
    const TempFile wrong("meters\nguess\n");
    chmod(wrong.path().c_str(), 0644);
    Process refused(benchHost({"--port", sim.port(), "--interval", "0.2", "--mqtt", broker.url("site"),
                               "--mqtt-credentials", wrong.path()}));
    for (int tries = 0; tries < 200 && refused.err().find("the broker refused bench-host: ") == std::string::npos;
         ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(refused.err().find("the broker refused bench-host: "), std::string::npos) << refused.err();
    const std::size_t before = linesOf(refused.out()).size();
    EXPECT_TRUE(refused.waitForLines(before + 3)) << "polling goes on";
    EXPECT_NE(refused.err().find(wrong.path() + " can be read by other users (mode 0644); keep it to its owner: chmod 600"),
              std::string::npos)
        << refused.err();
    refused.stop();
    EXPECT_EQ(subscriber.payloads("site/1/reading").size(), 2u);
}

TEST(Mqtt, OverTlsWithTheBrokersCa)
{
    Broker broker(Broker::Settings{"", "", true});
    Subscriber subscriber(broker, "site/+/reading", {"--cafile", broker.ca()});
    MeterSim sim;
    const std::string url = "mqtts://localhost:" + std::to_string(broker.port()) + "/site";
    Process secured(benchHost({"--port", sim.port(), "--count", "2", "--interval", "0.3", "--mqtt", url, "--mqtt-ca",
                               broker.ca()}));
    ASSERT_EQ(secured.wait(), 0) << secured.err();
    EXPECT_NE(secured.err().find("publishing to " + url), std::string::npos) << secured.err();
    for (int tries = 0; tries < 100 && subscriber.payloads("site/1/reading").size() < 2; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(subscriber.payloads("site/1/reading").size(), 2u);
    // Its certificate is no system CA's: without its CA, nothing is sent.
    Process unknown(benchHost({"--port", sim.port(), "--count", "6", "--interval", "0.5", "--mqtt", url}));
    ASSERT_EQ(unknown.wait(), 0) << unknown.err();
    EXPECT_EQ(unknown.err().find("publishing to"), std::string::npos) << unknown.err();
    EXPECT_NE(unknown.err().find("cannot reach the broker"), std::string::npos) << unknown.err();
}

}  // namespace
