// bench-host against meter-sim over a pseudo-terminal: every reading has
// crossed the line as Modbus RTU frames.
#include "tests/support/expected_signals.h"
#include "tests/support/json_text.h"
#include "tests/tools/tool_fixture.h"
#include "tools/serial/serial_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every register distinct, most scaled values not exact in binary.
std::vector<std::uint16_t> servedValues()
{
    std::vector<std::uint16_t> values;
    for (int k = 0; k < 58; ++k)
        values.push_back(static_cast<std::uint16_t>(1000 + 1103 * k));
    return values;
}

TEST(BenchHost, PublishesExactlyTheValuesTheMeterServed)
{
    const auto values = servedValues();
    const TempFile registers(registerFileText(values), ".json");
    MeterSim sim({"--registers", registers.path()});
    Process host(benchHost({"--port", sim.port(), "--count", "3", "--interval", "0", "--verbose"}));
    ASSERT_EQ(host.wait(), 0) << host.err();

    const auto lines = linesOf(host.out());
    ASSERT_EQ(lines.size(), 3u) << host.out();
    for (const std::string& line : lines) {
        const Json::Value reading = parseJson(line);
        ASSERT_TRUE(reading.isObject()) << line;
        EXPECT_EQ(reading.size(), 30u);
        for (const ExpectedSignal& signal : kExpectedSignals) {
            const Json::Value& value = reading[signal.name];
            ASSERT_TRUE(value.isDouble()) << signal.name;
            EXPECT_EQ(value.asDouble(), expectedValue(values[signal.index], signal.thousandths))
                << signal.name;
        }
        EXPECT_TRUE(reading[kExpectedTimeName].isString());
    }
    // Standard output holds readings only; the device's lines went elsewhere.
    EXPECT_EQ(countOf(host.err(), "rvSize is 0"), 3u);
    EXPECT_NE(host.err().find("3 readings in 3 polls, no errors"), std::string::npos) << host.err();
}

TEST(BenchHost, RawPrintsTheDevicesOwnAnswer)
{
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--count", "2", "--interval", "0", "--raw"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    const auto lines = linesOf(host.out());
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        const Json::Value reading = parseJson(line);
        EXPECT_EQ(reading.size(), 30u);
        // The compact writer's text: names escaped, one line, as the device wrote it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        EXPECT_EQ(line + "\n", Json::FastWriter().write(reading));
#pragma GCC diagnostic pop
        EXPECT_NE(line.find("\\u"), std::string::npos) << "the names are escaped in 801's text";
    }
}

TEST(BenchHost, StartsItsOwnSimulatedMeterWithoutAPort)
{
    Process host(benchHost({"--count", "2", "--interval", "0"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    const auto lines = linesOf(host.out());
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        const double frequency = parseJson(line)["频率测量"].asDouble();
        EXPECT_TRUE(frequency >= 4999 && frequency <= 5001) << "about 50.00 Hz, not " << frequency;
    }
    EXPECT_NE(host.err().find("(simulated meter)"), std::string::npos);
}

TEST(BenchHost, SilentMeterCountsTimeOutsAndReadingsResume)
{
    MeterSim sim({"--fault", "silent:2:3"});
    Process host(benchHost({"--port", sim.port(), "--polls", "6", "--interval", "0", "--timeout", "0.2", "--verbose"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(linesOf(host.out()).size(), 3u) << "polls 1, 5 and 6 are readings";
    // The device's own line for each, with its meter named.
    EXPECT_EQ(countOf(host.err(), sim.port() + " unit 1: SPModbus get error"), 3u) << host.err();
    // One line when it stops answering and one when it is back, not one a poll.
    EXPECT_EQ(countOf(host.err(), "no reading since "), 1u) << host.err();
    EXPECT_NE(host.err().find(": time-out (Connection timed out)\n"), std::string::npos) << host.err();
    EXPECT_EQ(countOf(host.err(), "unit 1: reading again after "), 1u) << host.err();
    EXPECT_NE(host.err().find(" s, 3 time-outs\n"), std::string::npos) << host.err();
    EXPECT_NE(host.err().find("3 readings in 6 polls, 3 time-outs"), std::string::npos) << host.err();
}

// Replies that are not readings, each counted under its own kind.
struct FaultCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> hostArgs;
    unsigned readings;
    const char* summary;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class BenchHostFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BenchHostFaults, NeverBecomeReadings)
{
    const FaultCase& fault = GetParam();
    MeterSim sim(fault.simArgs);
    std::vector<std::string> args{"--port", sim.port(), "--polls", "3", "--interval", "0", "--timeout", "0.3"};
    args.insert(args.end(), fault.hostArgs.begin(), fault.hostArgs.end());
    Process host(benchHost(args));
    // A run that read nothing did not do what it was for.
    ASSERT_EQ(host.wait(), fault.readings == 0 ? 1 : 0) << host.err();
    EXPECT_NE(host.err().find(fault.summary), std::string::npos) << host.err();
    EXPECT_EQ(countOf(host.out(), "\n"), fault.readings);
    // The line that says it stopped spells the exception as the summary does.
    if (std::string(fault.summary).find("exception 0") != std::string::npos) {
        const std::string code = std::string(fault.summary).substr(std::string(fault.summary).find("exception 0"), 12);
        EXPECT_NE(host.err().find(sim.port() + " unit 1: no reading since "), std::string::npos) << host.err();
        EXPECT_NE(host.err().find(": " + code + " ("), std::string::npos) << host.err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BenchHostFaults,
    ::testing::Values(
        FaultCase{"exception", {"--fault", "exception:1:2"}, {}, 1, "1 reading in 3 polls, 2 exception 04s"},
        FaultCase{"exception02", {"--fault", "exception:2:2", "--exception-code", "2"}, {}, 1, "1 reading in 3 polls, 2 exception 02s"},
        FaultCase{"wrongUnit", {"--fault", "wrong-unit:1:2"}, {}, 1, "1 reading in 3 polls, 2 bad replies"},
        FaultCase{"short", {"--fault", "short:2:2"}, {}, 1, "1 reading in 3 polls, 2 bad replies"},
        FaultCase{"crc", {"--fault", "crc:1:2"}, {}, 1, "1 reading in 3 polls, 2 CRC errors"},
        // A late reply is given up on, then flushed: the next exchange is its own.
        FaultCase{"late", {"--fault", "late:1:2", "--late-by", "0.4"}, {}, 1, "1 reading in 3 polls, 2 time-outs"},
        // A meter at another unit id stays silent.
        FaultCase{"otherUnit", {"--unit", "7"}, {"--unit", "8"}, 0, "0 readings in 3 polls, 3 time-outs"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BenchHost, AMeterThatGoesAwayIsAPortErrorPerPoll)
{
    // Through a link of its own: the pseudo-terminal's number may be given
    // to another test's meter once this one is gone, its link is not.
    const TempPath linked(".tty");
    const std::string& link = linked.path();
    auto sim = std::make_unique<MeterSim>(std::vector<std::string>{"--link", link});
    // A second between polls: the meter is gone well before the second one.
    Process host(benchHost({"--port", link, "--polls", "4", "--interval", "1", "--timeout", "0.2"}));
    ASSERT_TRUE(host.waitForLines(1)) << host.err();
    sim.reset();  // the line's far end is gone
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(linesOf(host.out()).size(), 1u);
    EXPECT_NE(host.err().find("1 reading in 4 polls, 3 port errors"), std::string::npos) << host.err();
}

TEST(BenchHost, AMeterUnpluggedAndPluggedBackResumesByItself)
{
    const TempPath linked(".tty");
    const std::string& link = linked.path();
    auto sim = std::make_unique<MeterSim>(std::vector<std::string>{"--link", link});
    Process host(benchHost({"--port", link, "--polls", "8", "--interval", "0.5", "--timeout", "0.2"}));
    ASSERT_TRUE(host.waitForLines(1)) << host.err();
    sim.reset();  // unplugged: the port is gone
    std::this_thread::sleep_for(1200ms);
    sim = std::make_unique<MeterSim>(std::vector<std::string>{"--link", link});  // plugged back in
    ASSERT_EQ(host.wait(), 0) << host.err();
    const std::string summary = host.err().substr(host.err().rfind("bench-host: "));
    EXPECT_NE(summary.find("port error"), std::string::npos) << summary;
    EXPECT_GE(linesOf(host.out()).size(), 3u) << "readings came back without a restart: " << summary;
}

TEST(BenchHost, AMeterKilledOutrightLeavesNoWayIntoAnotherLine)
{
    // Killed, meter-sim cannot remove its link, and the number of its
    // pseudo-terminal goes to the next line anyone makes: here, the test's.
    const TempPath linked(".tty");
    MeterSim sim({"--link", linked.path()});
    Process host(benchHost({"--port", linked.path(), "--polls", "6", "--interval", "0.3", "--timeout", "0.2"}));
    ASSERT_TRUE(host.waitForLines(1)) << host.err();
    sim.process().signal(SIGKILL);
    ASSERT_EQ(sim.process().wait(), -SIGKILL);
    // Free again once bench-host has seen the line go; a parallel test may
    // take it first, and then its own check catches an intrusion.
    const auto other = PseudoTerminal::numbered(sim.port(), 3s);
    ASSERT_EQ(host.wait(), 0) << host.err();
    if (other) {
        EXPECT_FALSE(other->received()) << "bench-host wrote to a line that is not its meter's";
    }
    EXPECT_NE(host.err().find("1 reading in 6 polls, 5 port errors"), std::string::npos) << host.err();
}

// The outputs' libraries are loaded by a run that asks for one of them,
// and only then: a plain poll starts without SQLite, OpenSSL and
// libmosquitto.
TEST(BenchHost, LoadsTheOutputsLibrariesOnlyForARunThatAsksForOne)
{
    const TempFolder folder;
    const std::string history = folder.path() + "/kept.sqlite";
    for (const bool withHistory : {false, true}) {
        SCOPED_TRACE(withHistory ? "with --history" : "without outputs");
        std::vector<std::string> args{"--interval", "0.2"};
        if (withHistory)
            args.insert(args.end(), {"--history", history});
        Process host(benchHost(args));
        ASSERT_TRUE(host.waitForLines(1)) << host.err();
        const std::string maps = fileContents("/proc/" + std::to_string(host.id()) + "/maps");
        for (const char* library : {"bench-host-outputs.so", "libsqlite3.so", "libcrypto.so", "libmosquitto.so"})
            EXPECT_EQ(maps.find(library) != std::string::npos, withHistory) << library;
        host.stop();
    }
}

TEST(BenchHost, SigtermEndsTheRunCleanly)
{
    Process host(benchHost({"--interval", "0.2"}));
    ASSERT_TRUE(host.waitForLines(1)) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(10s), 0) << host.err();
    EXPECT_NE(host.err().find(" in "), std::string::npos) << "a summary line: " << host.err();
    EXPECT_NE(host.err().find("no errors"), std::string::npos) << host.err();
    for (const std::string& line : linesOf(host.out()))
        EXPECT_EQ(parseJson(line).size(), 30u);
}

TEST_P(BenchHostBadInput, IsRefusedWithExitCode2)
{
    const BadInput& input = GetParam();
    Process host(benchHost(input.args));
    ASSERT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find(input.message), std::string::npos) << host.err();
    EXPECT_EQ(host.out(), "");
    EXPECT_EQ(host.err().find("terminate"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Options, BenchHostBadInput,
    ::testing::Values(BadInput{"missingPortWhenStrict", {"--port", "/dev/no-such-port", "--strict-ports"},
                               "/dev/no-such-port: cannot open the port: No such file or directory"},
                      BadInput{"notASerialPort", {"--port", "/dev/null"}, "not a serial port"},
                      BadInput{"baud", {"--baud", "1234"}, "--baud"},
                      BadInput{"httpConnectionsTooFew", {"--http", "0", "--http-connections", "2"}, "--http-connections"},
                      BadInput{"httpConnectionsWithoutHttp", {"--http-connections", "8"}, "--http"},
                      BadInput{"parity", {"--parity", "X"}, "--parity"},
                      BadInput{"count", {"--count", "0"}, "--count: takes a whole number of 1 or more, not '0'"},
                      BadInput{"pollsNotANumber", {"--polls", "abc"}, "--polls: takes a whole number of 1 or more, not 'abc'"},
                      BadInput{"unitRange", {"--unit", "1-3"}, "--unit: takes unit ids, each a whole number from 1 to 247"},
                      BadInput{"unitTooHigh", {"--unit", "1,248"}, "not '248'"},
                      BadInput{"timeout", {"--timeout", "-1"}, "--timeout: must be a number of seconds from 0.01 to 60"},
                      BadInput{"interval", {"--interval", "1s"}, "--interval: takes a number of seconds from 0 to 86400, not '1s'"},
                      BadInput{"baudNotANumber", {"--baud", "fast"}, "--baud: must be a number, not 'fast'"},
                      BadInput{"deviceOutput", {"--device-output", "journal"},
                               "--device-output: takes stderr or off, not 'journal'"},
                      BadInput{"stdout", {"--stdout", "maybe"}, "--stdout: takes on or off, not 'maybe'"},
                      // An option's value that is an option, in our words.
                      BadInput{"aValueThatIsAnOption", {"--http-host", "--polls", "2"},
                               "--http-host takes NAME, but is followed by the option --polls"},
                      BadInput{"aFileThatIsAnOption", {"--config", "--quiet"},
                               "--config takes FILE, but is followed by the option --quiet"},
                      BadInput{"aMisspeltOption", {"--polss", "2"}, "unknown option --polss (did you mean --polls?)"},
                      BadInput{"anOptionOfASubcommand", {"--jsonl"}, "--jsonl is an option of bench-host history, not here"},
                      BadInput{"aValueMissing", {"--count"}, "--count takes N, and none was given"},
                      BadInput{"oneValueAnOption", {"--unit", "1", "2"}, "'2' is not an option, nor the value of one"},
                      BadInput{"excludedOptions", {"history", "x.db", "--jsonl", "--outages"},
                               "--jsonl and --outages cannot be given together"},
                      BadInput{"configAFolder", {"--config", "/tmp"}, "/tmp: is a folder, not a file"},
                      BadInput{"unknownOption", {"--no-such-option"}, "no-such-option"},
                      BadInput{"missingConfig", {"--config", "/no/such/config.json"},
                               "/no/such/config.json: cannot be read: No such file or directory"},
                      BadInput{"missingLibrary", {"--plugin", "/no/such/library.so"}, "cannot load device library /no/such/library.so"},
                      BadInput{"notADeviceLibrary", {"--plugin", MPM_HOST_LIBRARY}, "exports no get_providers"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BenchHost, AConfigurationTheDeviceRefusesIsBadInput)
{
    // The device's own reading of the settings fails: b_mode has no text
    // form. (The bench host's own checks are tested in-process.)
    const TempFile config(R"({"appSetting": {"b_mode": [1]}})", ".json");
    Process host(benchHost({"--config", config.path(), "--polls", "1"}));
    ASSERT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find("the device refused its settings"), std::string::npos) << host.err();
    EXPECT_EQ(host.out(), "");
}

TEST(BenchHost, ConfigurationGivesLineSettingsTheCommandLineOverrides)
{
    MeterSim sim({"--unit", "9", "--parity", "E"});
    const TempFile config(R"({"dataId": 42, "appSetting": {"b_mode": 2},
                              "line": {"port": ")" + sim.port() + R"(", "unit": 3, "parity": "E"}})",
                          ".json");
    // The file's unit is wrong for this meter; the command line's is right.
    Process host(benchHost({"--config", config.path(), "--unit", "9", "--count", "1"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(linesOf(host.out()).size(), 1u);
    EXPECT_NE(host.err().find("unit 9 on " + sim.port() + " at 9600 baud 8E1"), std::string::npos) << host.err();
}

// A port another program holds (a lock, or a terminal's exclusive mode)
// or that this user may not open yet: each passes at the start as during a
// run, said once with what to do, and the line is polled once it can be,
// without a restart; only --strict-ports refuses it.
struct PortHold {
    const char* name;
    // Takes hold of the port; the hold goes with the returned descriptor,
    // or, for permissions, when `release` is called.
    std::function<int(const std::string& port)> take;
    std::function<void(const std::string& port, int held)> release;
    const char* said;
    bool asAnotherUser;  // root passes both a terminal's exclusive mode and the file's permissions
};

const PortHold kPortHolds[] = {
    {"flock",
     [](const std::string& port) {
         // Not inherited: the lock is the test's own, and goes when it lets go.
         const int held = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
         return held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0 ? held : -1;
     },
     [](const std::string&, int held) { close(held); }, "the port is in use by another program", false},
    {"exclusiveTerminal",
     [](const std::string& port) {
         const int held = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
         return held >= 0 && ioctl(held, TIOCEXCL) == 0 ? held : -1;
     },
     // The mode is the terminal's, kept while anyone has it open (meter-sim
     // does): the program that set it clears it.
     [](const std::string&, int held) {
         ioctl(held, TIOCNXCL);
         close(held);
     },
     "Device or resource busy (another program has it open for itself alone",
     true},
    {"permissions", [](const std::string& port) { return chmod(port.c_str(), 0600) == 0 ? 0 : -1; },
     [](const std::string& port, int) { chmod(port.c_str(), 0666); },
     "Permission denied (the port's group, usually dialout, must include this user", true},
};

void PrintTo(const PortHold& hold, std::ostream* out) { *out << hold.name; }

class HeldPort : public ::testing::TestWithParam<PortHold> {};

TEST_P(HeldPort, IsAwaitedAtTheStartSaidOnceAndPolledOnceItCanBe)
{
    const PortHold& hold = GetParam();
    // Another user than root, for the holds that root passes.
    std::vector<std::string> as;
    if (hold.asAnotherUser) {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root, to run bench-host as another user";
        as = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
        // A build in a folder of root's alone (as `mktemp -d` makes one)
        // cannot be run by that user: nothing to learn there.
        const std::string host = benchHost({}).front();
        std::vector<std::string> reach = as;
        reach.insert(reach.end(), {"/usr/bin/test", "-r", host, "-a", "-r",
                                   (std::filesystem::path(host).parent_path() / "libkvelhost.so").string(), "-a", "-r",
                                   MPM_PLUGIN_PATH});
        if (Process(reach).wait() != 0)
            GTEST_SKIP() << "the build cannot be read by user nobody (a folder of root's alone)";
    }
    MeterSim sim;
    chmod(sim.port().c_str(), 0666);
    const int held = hold.take(sim.port());
    ASSERT_GE(held, 0) << "cannot take hold of " << sim.port();
    const auto command = [&](std::vector<std::string> args) {
        args = benchHost(args);
        args.insert(args.begin(), as.begin(), as.end());
        return args;
    };
    Process strict(command({"--port", sim.port(), "--polls", "1", "--strict-ports"}));
    EXPECT_EQ(strict.wait(), 2) << strict.err();
    EXPECT_NE(strict.err().find(hold.said), std::string::npos) << strict.err();

    Process host(command({"--port", sim.port(), "--count", "2", "--interval", "0.2"}));
    // Let go once a poll has found it held: before the first cycle, the
    // port would be free by the time it is first asked.
    const bool told = host.waitForSaying(hold.said);
    const bool failing = host.waitForSaying("port error since ");
    hold.release(sim.port(), held);
    ASSERT_TRUE(told && failing) << host.err();
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(linesOf(host.out()).size(), 2u) << "polled once it could be";
    EXPECT_NE(host.err().find("reading again after"), std::string::npos) << host.err();
    EXPECT_EQ(countOf(host.err(), hold.said), 2u) << "said at the start, and when the poll found it: " << host.err();
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldPort, ::testing::ValuesIn(kPortHolds),
                         [](const auto& info) { return std::string(info.param.name); });

// Each way opening a port can fail is one of four: not there, held, not
// allowed yet (all three waited for), or unable to serve (refused).
TEST(BenchHost, TellsAPortThatWillHealFromOneThatCannotServe)
{
    using Kind = tools::serial::PortError::Kind;
    const std::vector<std::pair<int, Kind>> cases{
        {ENOENT, Kind::Absent}, {ENODEV, Kind::Absent}, {ENXIO, Kind::Absent}, {EBUSY, Kind::Busy},
        {EWOULDBLOCK, Kind::Busy}, {EACCES, Kind::Denied}, {EPERM, Kind::Denied}, {ENOTTY, Kind::Unusable},
        {EISDIR, Kind::Unusable}, {EINVAL, Kind::Unusable},
    };
    for (const auto& [errnum, kind] : cases)
        EXPECT_EQ(tools::serial::portErrorKind(errnum), kind) << std::strerror(errnum);
}

// One rule for a whole number and one for host:port, wherever the tools
// read them: a gateway's URL, the page's address, the broker's URL, and
// meter-sim's register file. Each spelling gets one answer everywhere.
TEST(BenchHost, ReadsANumberAndAHostAndPortByOneRuleEverywhere)
{
    const auto taken = [](std::vector<std::string> args) {
        args.insert(args.begin(), "check");
        Process check(benchHost(args));
        const auto code = check.wait();
        EXPECT_TRUE(code == 0 || code == 2) << check.err();
        return code == 0;
    };
    const auto simTakes = [](const std::string& address) {
        const TempFile registers("{\"" + address + "\": 7}", ".json");
        Process sim({MPM_METER_SIM, "--registers", registers.path()});
        // Served: it prints its port and runs; refused: exit code 2.
        const bool served = sim.waitForLines(1, 10s);
        sim.stop();
        return served;
    };
    // A port's spelling, the same spelling of register address 25, and
    // whether it is a whole number as the tools write one.
    const std::vector<std::tuple<std::string, std::string, bool>> numbers{
        {"502", "25", true},     {"0502", "025", false}, {"+502", "+25", false},
        {" 502", " 25", false},  {"502 ", "25 ", false}, {"5e2", "2.5e1", false}};
    for (const auto& [port, address, good] : numbers) {
        EXPECT_EQ(taken({"--port", "tcp://127.0.0.1:" + port}), good) << "'" << port << "' in a gateway's URL";
        EXPECT_EQ(taken({"--http", "127.0.0.1:" + port}), good) << "'" << port << "' in --http";
        EXPECT_EQ(taken({"--mqtt", "mqtt://127.0.0.1:" + port}), good) << "'" << port << "' in --mqtt";
        EXPECT_EQ(simTakes(address), good) << "'" << address << "' in a register file";
    }
    const std::vector<std::pair<std::string, bool>> hosts{
        {"[::1]:502", true}, {"::1:502", false}, {"[::1]502", false}, {"[::1", false}, {"127.0.0.1:", false}};
    for (const auto& [host, good] : hosts) {
        EXPECT_EQ(taken({"--port", "tcp://" + host}), good) << "'" << host << "' in a gateway's URL";
        EXPECT_EQ(taken({"--http", host}), good) << "'" << host << "' in --http";
        EXPECT_EQ(taken({"--mqtt", "mqtt://" + host}), good) << "'" << host << "' in --mqtt";
    }
}

struct Completion {
    std::string line;  // as typed, the word being completed last
    std::string offered;
};

// Bash completes the options from the programs' own table, and a value as
// what the option takes.
TEST(BenchHost, BashCompletesTheOptionsAndTheirValues)
{
    const std::string library = "/usr/share/bash-completion/bash_completion";
    if (access(library.c_str(), R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed";
    Process made({MPM_BENCH_HOST, "--bash-completion"});
    ASSERT_EQ(made.wait(), 0) << made.err();
    const TempFile script(made.out(), ".bash");
    const std::vector<Completion> cases{
        {"bench-host --pa", "--parity"},
        {"bench-host --device-output ", "stderr off"},
        {"bench-host --stdout o", "on off"},
        {"bench-host history --o", "--outages"},
        {"bench-host hi", "history"},
        {"bench-host --mqtt-d", "--mqtt-discovery"},
    };
    for (const Completion& c : cases) {
        const std::string run =
            "source " + library + "; source " + script.path() + "; COMP_LINE='" + c.line +
            "'; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<< \"$COMP_LINE\"; [[ $COMP_LINE == *' ' ]] && "
            "COMP_WORDS+=(''); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _bench_host; echo \"${COMPREPLY[*]}\"";
        Process bash({"/bin/bash", "-c", run});
        ASSERT_EQ(bash.wait(), 0) << bash.err();
        EXPECT_EQ(bash.out(), c.offered + "\n") << c.line;
    }
}

}  // namespace
