// A site as the controller runs it: several meters on one line, polled in
// turn, and several lines at once, each from its own thread.
#include "tests/support/expected_signals.h"
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/tool_fixture.h"
#include "tools/bench_host/back_off.h"

#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The readings of each unit, from the envelope lines.
std::map<int, std::vector<Json::Value>> readingsByUnit(const std::string& out)
{
    std::map<int, std::vector<Json::Value>> byUnit;
    for (const std::string& line : linesOf(out)) {
        const Json::Value envelope = parseJson(line);
        byUnit[envelope["unit"].asInt()].push_back(envelope);
    }
    return byUnit;
}

TEST(Site, EachDeviceOnABusPublishesItsOwnUnitsValues)
{
    const TempFile registers(perUnitRegisters({1, 2, 5}), ".json");
    MeterSim sim({"--unit", "1,2,5", "--registers", registers.path()});
    Process host(benchHost({"--port", sim.port(), "--unit", "1,2,5", "--count", "3", "--interval", "0"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    const auto byUnit = readingsByUnit(host.out());
    ASSERT_EQ(byUnit.size(), 3u) << host.out();
    for (const auto& [unit, readings] : byUnit) {
        ASSERT_EQ(readings.size(), 3u) << "unit " << unit;
        for (const Json::Value& envelope : readings) {
            EXPECT_EQ(envelope["port"], sim.port());
            EXPECT_EQ(envelope["dataId"], unit) << "each meter's dataId is its unit";
            EXPECT_EQ(envelope["reading"].size(), 30u);
            expectValuesOf(envelope["reading"], unitValues(unit), "unit " + std::to_string(unit));
        }
        EXPECT_EQ(summaryOf(host.err(), sim.port() + " unit " + std::to_string(unit)),
                  "3 readings in 3 polls, no errors");
    }
    // The envelope's members in the order a reader looks for them.
    EXPECT_EQ(linesOf(host.out()).at(0).rfind("{\"port\":", 0), 0u) << host.out();

    Process raw(benchHost({"--port", sim.port(), "--unit", "2,5", "--count", "1", "--interval", "0", "--raw"}));
    ASSERT_EQ(raw.wait(), 0) << raw.err();
    for (const std::string& line : linesOf(raw.out())) {
        const Json::Value envelope = parseJson(line);
        ASSERT_TRUE(envelope["reading"].isString()) << line;
        // The 801 text itself, unchanged: the compact writer's, names escaped.
        const std::string text = envelope["reading"].asString();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        EXPECT_EQ(text, Json::FastWriter().write(parseJson(text)));
#pragma GCC diagnostic pop
        expectValuesOf(parseJson(text), unitValues(envelope["unit"].asInt()), line);
    }
}

TEST(Site, ADeadMeterBacksOffAndASilentOneResumesWhileTheOthersKeepTheirPace)
{
    // Unit 4 is configured but absent; unit 2 is silent for its requests 3
    // to 6, then answers again.
    MeterSim sim({"--unit", "1,2,3", "--fault", "silent:3:4@2"});
    Process host(benchHost({"--port", sim.port(), "--unit", "1,2,3,4", "--polls", "30", "--interval", "0",
                            "--timeout", "0.1"}));
    ASSERT_EQ(host.wait(60s), 0) << host.err();
    const std::string& err = host.err();
    const std::string line = sim.port() + " unit ";
    EXPECT_EQ(summaryOf(err, line + "1"), "30 readings in 30 polls, no errors");
    EXPECT_EQ(summaryOf(err, line + "3"), "30 readings in 30 polls, no errors");
    // Failed in cycles 3, 4, 5; asked again in 7 (failed), then 11, where it
    // answered, and every cycle from then on.
    EXPECT_EQ(summaryOf(err, line + "2"), "22 readings in 26 polls, 4 time-outs");
    // Asked in cycles 1, 2, 3, 5, 9 and 17: every 2nd, 4th, 8th, 16th cycle.
    EXPECT_EQ(summaryOf(err, line + "4"), "0 readings in 6 polls, 6 time-outs");
    const auto byUnit = readingsByUnit(host.out());
    EXPECT_EQ(byUnit.count(4), 0u);
    ASSERT_EQ(byUnit.at(2).size(), 22u);
}

TEST(Site, CountIsReachedWithoutWaitingForAMeterThatBackedOff)
{
    MeterSim sim({"--unit", "1"});
    Process host(benchHost({"--port", sim.port(), "--unit", "1,2", "--count", "5", "--interval", "0", "--timeout",
                            "0.1"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(summaryOf(host.err(), sim.port() + " unit 1"), "5 readings in 5 polls, no errors");
    // Asked in cycles 1 to 3, backing off since; the run ended in cycle 5
    // at unit 1's fifth reading, before unit 2's turn.
    EXPECT_EQ(summaryOf(host.err(), sim.port() + " unit 2"), "0 readings in 3 polls, 3 time-outs");
}

TEST(Site, TwoLinesPollAtOnceAndALostPortLeavesTheOtherAlone)
{
    const TempPath firstLink(".tty"), secondLink(".tty");
    auto first = std::make_unique<MeterSim>(std::vector<std::string>{"--link", firstLink.path(), "--unit", "1,2"});
    MeterSim second({"--link", secondLink.path(), "--unit", "7", "--parity", "E"});
    const TempFile site(R"({"lines": [
        {"port": ")" + firstLink.path() + R"(", "timeout": 0.2,
         "meters": [{"unit": 1, "dataId": 101}, {"unit": 2, "dataId": 102}]},
        {"port": ")" + secondLink.path() + R"(", "parity": "E", "timeout": 0.2,
         "meters": [{"unit": 7, "dataId": 201}]}]})",
                        ".json");
    Process host(benchHost({"--config", site.path(), "--polls", "8", "--interval", "0.3"}));
    ASSERT_TRUE(host.waitForLines(3)) << host.err();
    first.reset();  // the first line's adapter is unplugged
    ASSERT_EQ(host.wait(), 0) << host.err();

    const auto byUnit = readingsByUnit(host.out());
    ASSERT_EQ(byUnit.count(7), 1u) << host.out();
    EXPECT_EQ(byUnit.at(7).size(), 8u);
    for (const Json::Value& envelope : byUnit.at(7)) {
        EXPECT_EQ(envelope["port"], secondLink.path());
        EXPECT_EQ(envelope["dataId"], 201);
    }
    EXPECT_EQ(summaryOf(host.err(), secondLink.path() + " unit 7"), "8 readings in 8 polls, no errors");
    for (const char* unit : {"1", "2"}) {
        const std::string summary = summaryOf(host.err(), firstLink.path() + " unit " + unit);
        EXPECT_NE(summary.find("port error"), std::string::npos) << summary;
        EXPECT_NE(summary.find(" in 8 polls"), std::string::npos) << "asked every cycle: " << summary;
    }
    EXPECT_NE(host.err().find("bench-host: " + firstLink.path() + " unit 2: port error since "), std::string::npos)
        << "the line that says a meter lost its port names the port and the unit: " << host.err();
}

TEST(Site, AStrayLateReplyIsRefusedByTheUnitItReaches)
{
    // Unit 1's first reply comes after the time-out and the drain, in the
    // middle of unit 2's exchange: libmodbus sees another unit's reply.
    const TempFile registers(perUnitRegisters({1, 2}), ".json");
    MeterSim sim({"--unit", "1,2", "--registers", registers.path(), "--fault", "late:1:1@1", "--late-by", "1.25"});
    Process host(benchHost({"--port", sim.port(), "--unit", "1,2", "--polls", "3", "--interval", "0",
                            "--timeout", "0.5"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(summaryOf(host.err(), sim.port() + " unit 1"), "2 readings in 3 polls, 1 time-out");
    EXPECT_EQ(summaryOf(host.err(), sim.port() + " unit 2"), "2 readings in 3 polls, 1 bad reply");
    EXPECT_NE(host.err().find("Response not from requested slave"), std::string::npos) << host.err();
    for (const auto& [unit, readings] : readingsByUnit(host.out()))
        for (const Json::Value& envelope : readings)
            expectValuesOf(envelope["reading"], unitValues(unit), "unit " + std::to_string(unit));
}

TEST(Site, ASiteThatCannotBePolledIsRefusedWithExitCode2BeforeAnyPoll)
{
    // The checks themselves are tested in-process (site_rules_test.cpp).
    const TempFile file(R"({"lines": [{"meters": [{"unit": 1}, {"unit": 2}, {"unit": 1}]}]})", ".json");
    Process host(benchHost({"--config", file.path(), "--polls", "1"}));
    ASSERT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find("lines[0].meters[2].unit: unit 1 is also lines[0].meters[0]'s"), std::string::npos)
        << host.err();
    EXPECT_EQ(host.out(), "");
    EXPECT_EQ(host.err().find("rvSize"), std::string::npos) << "nothing was polled";
}

// A meter alone on its line whose time-outs outlast the interval: the poll
// that waits out a late reply's quiet time begins its cycle, and the next
// comes an interval later, not at once with the same values.
TEST(Site, AMeterBackFromAnOutageIsPolledOnceACycle)
{
    MeterSim sim({"--fault", "silent:3:3"});
    const TempPath history(".db");
    Process host(benchHost({"--port", sim.port(), "--interval", "0.2", "--timeout", "0.3", "--polls", "10", "--history",
                            history.path()}));
    ASSERT_EQ(host.wait(60s), 0) << host.err();
    const std::vector<double> times = takenAt(history.path());
    ASSERT_EQ(times.size(), 7u) << host.err();
    for (std::size_t k = 1; k < times.size(); ++k)
        EXPECT_GE(times[k] - times[k - 1], 0.1) << "readings " << k - 1 << " and " << k;
}

TEST(BackOff, AsksADeadMeterEverySecondFourthEighthCycleAndAtLeastEvery30Seconds)
{
    using Clock = tools::bench::BackOff::Clock;
    tools::bench::BackOff schedule;
    const Clock::time_point start{};
    std::vector<unsigned long> asked;
    for (unsigned long cycle = 1; cycle <= 40; ++cycle) {
        const auto now = start + std::chrono::milliseconds(100) * cycle;  // fast cycles
        if (!schedule.due(cycle, now))
            continue;
        asked.push_back(cycle);
        schedule.record(false, cycle, now);
    }
    EXPECT_EQ(asked, (std::vector<unsigned long>{1, 2, 3, 5, 9, 17, 33}));
    EXPECT_TRUE(schedule.backingOff());

    // Slow cycles: 30 s passed before the gap of cycles did.
    EXPECT_FALSE(schedule.due(34, start + 3400ms));
    EXPECT_TRUE(schedule.due(34, start + 3300ms + 30s));

    // The first good reply: every cycle again.
    schedule.record(true, 40, start + 4s);
    EXPECT_FALSE(schedule.backingOff());
    EXPECT_TRUE(schedule.due(41, start + 4100ms));
}

}  // namespace
