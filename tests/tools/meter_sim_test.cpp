// meter-sim as a bus of meters: each unit's own values, a real line's
// timing on request, and the inputs it refuses.
#include "tools/serial/serial_line.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/tool_fixture.h"

#include <chrono>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

tools::serial::LineSettings lineTo(const std::string& port)
{
    tools::serial::LineSettings line;
    line.port = port;
    line.timeout = 0.5;
    return line;
}

TEST(MeterSim, EachUnitOnTheBusDiffersFromTheOthersInEveryRegister)
{
    MeterSim sim({"--unit", "1,2,3"});
    tools::serial::SerialLine line(lineTo(sim.port()));
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<std::uint16_t>> blocks;
        for (const int unit : {1, 2, 3}) {
            const auto exchange = line.readRegisters(unit, kFirstRegister, kRegisterCount);
            ASSERT_EQ(exchange.outcome.error, tools::serial::LineError::None) << "unit " << unit << ": " << exchange.outcome.message;
            blocks.push_back(exchange.registers);
        }
        for (int k = 0; k < kRegisterCount; ++k)
            EXPECT_EQ((std::set<std::uint16_t>{blocks[0][k], blocks[1][k], blocks[2][k]}).size(), 3u)
                << "register " << k << " in round " << round;
    }
    // A unit it does not serve stays silent.
    EXPECT_EQ(line.readRegisters(4, kFirstRegister, kRegisterCount).outcome.error, tools::serial::LineError::Timeout);
    EXPECT_EQ(line.readRegisters(2, kFirstRegister, kRegisterCount).outcome.error, tools::serial::LineError::None);
}

// Its energy counts what its power delivers over time, however often it is
// read: read many times a second, the counter moves by what the power
// gauge's watts over those seconds make, not by a count a read.
TEST(MeterSim, TheEnergyCounterIntegratesThePower)
{
    MeterSim sim;
    tools::serial::SerialLine line(lineTo(sim.port()));
    constexpr int kTotalActive = 9, kActiveEnergy = 24;  // in the block, from address 25
    const auto read = [&] {
        const auto exchange = line.readRegisters(1, kFirstRegister, kRegisterCount);
        EXPECT_EQ(exchange.outcome.error, tools::serial::LineError::None) << exchange.outcome.message;
        return std::pair{std::chrono::steady_clock::now(), exchange.registers};
    };
    auto [then, before] = read();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kRegisterCount));
    const std::uint16_t first = before[kActiveEnergy];
    double delivered = 0;  // watt hours, by the power read
    for (int reads = 0; reads < 80; ++reads) {
        std::this_thread::sleep_for(50ms);
        const auto [now, block] = read();
        ASSERT_EQ(block.size(), static_cast<std::size_t>(kRegisterCount));
        delivered += block[kTotalActive] * std::chrono::duration<double>(now - then).count() / 3600.0;
        then = now;
        before = block;
    }
    const int counted = static_cast<std::uint16_t>(before[kActiveEnergy] - first);
    EXPECT_NEAR(counted, delivered, 2.0) << "watt hours counted in 80 reads, against the power's";
    EXPECT_GT(delivered, 0.5);
}

TEST(MeterSim, PacedExchangesTakeWhatTheLineWouldNeed)
{
    // 1200 baud 8E2: 12 bits a character, so the 8-byte request, the
    // 121-byte reply and the silences after each take 1.36 s; the reply's
    // bytes come over 1.2 s, longer than libmodbus waits between two.
    const TempFile registers(registerFileText(sampleRegisters()), ".json");
    MeterSim sim({"--pace", "--baud", "1200", "--parity", "E", "--stop-bits", "2", "--registers", registers.path()});
    tools::serial::LineSettings settings = lineTo(sim.port());
    settings.baud = 1200;
    settings.parity = tools::serial::Parity::Even;
    settings.stopBits = 2;
    tools::serial::SerialLine line(settings);
    const auto start = std::chrono::steady_clock::now();
    for (int exchange = 0; exchange < 2; ++exchange) {
        const auto answer = line.readRegisters(1, kFirstRegister, kRegisterCount);
        ASSERT_EQ(answer.outcome.error, tools::serial::LineError::None) << answer.outcome.message;
        EXPECT_EQ(answer.registers, sampleRegisters());
    }
    // The second request waited for the silence after the first reply.
    const double perCharacter = 12.0 / 1200;
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              (2 * (8 + 3.5 + 121) + 3.5) * perCharacter);
}

struct BadSimInput {
    const char* name;
    std::vector<std::string> args;
    std::string fileText;  // given as --registers when not empty
    const char* message;
};

void PrintTo(const BadSimInput& input, std::ostream* out) { *out << input.name; }

class MeterSimRefuses : public ::testing::TestWithParam<BadSimInput> {};

TEST_P(MeterSimRefuses, WithExitCode2)
{
    const BadSimInput& input = GetParam();
    const TempFile file(input.fileText, ".json");
    std::vector<std::string> args = input.args;
    if (!input.fileText.empty())
        args.insert(args.end(), {"--registers", file.path()});
    args.insert(args.begin(), MPM_METER_SIM);
    Process sim(args);
    ASSERT_EQ(sim.wait(), 2) << sim.err();
    EXPECT_NE(sim.err().find(input.message), std::string::npos) << sim.err();
    EXPECT_EQ(sim.out(), "") << "no port served";
}

const std::string kBlock = registerFileText(sampleRegisters());

INSTANTIATE_TEST_SUITE_P(
    Inputs, MeterSimRefuses,
    ::testing::Values(
        BadSimInput{"unknownFault", {"--fault", "garbled"}, "", "--fault garbled: unknown fault"},
        BadSimInput{"faultFromRequestZero", {"--fault", "silent:0"}, "", "bad first request"},
        BadSimInput{"faultCountNotANumber", {"--fault", "late:2:x"}, "", "bad count"},
        BadSimInput{"faultForAUnitNotServed", {"--unit", "1,2", "--fault", "silent:1:0@3"}, "", "a unit not served"},
        BadSimInput{"unitTwice", {"--unit", "4,4"}, "", "names a unit twice"},
        BadSimInput{"registersNotJson", {}, "[1, 2", "not strict JSON"},
        BadSimInput{"registersWithAComment", {}, "// the block\n[1, 2]", "not strict JSON"},
        BadSimInput{"blockTooShort", {}, "[1, 2, 3]", "exactly 58 values"},
        BadSimInput{"valueTooLarge", {}, R"({"25": 70000})", "address 25 must be a whole number from 0 to 65535"},
        BadSimInput{"addressOutsideTheBlock", {}, R"({"83": 1})", "'83' is not a register address"},
        BadSimInput{"unitOutOfRange", {}, R"({"300": [1]})", "'300' is not a unit id"},
        BadSimInput{"blockMissingForAUnit", {"--unit", "1,2"}, R"({"1": )" + kBlock + "}",
                    "holds no block for unit 2"},
        BadSimInput{"badBlockOfAUnit", {"--unit", "2"}, R"({"2": [7]})", "unit 2: an array needs exactly 58"},
        BadSimInput{"replayOfNoHistory", {"--replay", "/dev/null"}, "", "not a regular file"},
        BadSimInput{"baud", {"--baud", "1234"}, "", "--baud"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
