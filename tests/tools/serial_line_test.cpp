// The host's view of a line: how libmodbus's errors are counted, and what
// meter-sim answers to reads a driver should never make.
#include "tools/serial/serial_line.h"
#include "tests/tools/tool_fixture.h"

#include <modbus/modbus.h>

#include <cerrno>

namespace {

TEST(SerialLine, ClassifiesLibmodbusErrors)
{
    const std::vector<std::pair<int, tools::serial::LineError>> cases{
        {ETIMEDOUT, tools::serial::LineError::Timeout},
        {EMBBADCRC, tools::serial::LineError::Crc},
        {EMBXILFUN, tools::serial::LineError::Exception},
        {EMBXILADD, tools::serial::LineError::Exception},
        {EMBXSFAIL, tools::serial::LineError::Exception},
        {EMBXGTAR, tools::serial::LineError::Exception},
        {EMBBADDATA, tools::serial::LineError::BadReply},
        {EMBBADSLAVE, tools::serial::LineError::BadReply},
        {EMBBADEXC, tools::serial::LineError::BadReply},
        {EMBUNKEXC, tools::serial::LineError::BadReply},
        {EMBMDATA, tools::serial::LineError::BadReply},
        {EIO, tools::serial::LineError::Port},
        {EBADF, tools::serial::LineError::Port},
        {ENXIO, tools::serial::LineError::Port},
    };
    for (const auto& [errnum, kind] : cases)
        EXPECT_EQ(tools::serial::classifyLineError(errnum), kind) << modbus_strerror(errnum);
}

TEST(SerialLine, CountsAndNamesEachKind)
{
    tools::serial::ErrorCounts counts;
    EXPECT_EQ(counts.summary(), "no errors");
    const tools::serial::Outcome timeout{tools::serial::LineError::Timeout, 0, "Connection timed out"};
    const tools::serial::Outcome exception02{tools::serial::LineError::Exception, 2, "Illegal data address"};
    const tools::serial::Outcome badReply{tools::serial::LineError::BadReply, 0, "Invalid data"};
    for (const tools::serial::Outcome* outcome : {&timeout, &badReply, &exception02, &timeout, &badReply, &badReply})
        counts.add(*outcome);
    EXPECT_EQ(counts.total(), 6u);
    EXPECT_EQ(counts.of(tools::serial::LineError::BadReply), 3u);
    EXPECT_EQ(counts.exceptions().at(2), 1u);
    EXPECT_EQ(counts.summary(), "2 time-outs, 1 exception 02, 3 bad replies");
    // One vocabulary: a poll's line, a count and the summary spell a kind alike.
    EXPECT_EQ(exception02.describe(), "exception 02 (Illegal data address)");
    EXPECT_EQ(tools::serial::countOf(2, exception02), "2 exception 02s");
    EXPECT_EQ(tools::serial::countOf(1, timeout), "1 time-out");
    std::vector<std::string> keys;
    counts.forEach([&](const std::string& one, const std::string&, unsigned long) { keys.push_back(one); });
    EXPECT_EQ(keys, (std::vector<std::string>{"time-out", "CRC error", "exception 02", "bad reply", "port error"}));
}

TEST(SerialLine, ReadsTheBlockAndReportsTheMetersExceptions)
{
    const auto values = [] {
        std::vector<std::uint16_t> v;
        for (int k = 0; k < 58; ++k)
            v.push_back(static_cast<std::uint16_t>(k * 1000 + 7));
        return v;
    }();
    const TempFile registers(registerFileText(values), ".json");
    MeterSim sim({"--registers", registers.path()});
    tools::serial::LineSettings line;
    line.port = sim.port();
    line.timeout = 0.3;
    tools::serial::UnitChannel transport(std::make_shared<tools::serial::SerialLine>(line), 1);

    EXPECT_EQ(transport.readRegisters(25, 58), values);
    EXPECT_EQ(transport.lastOutcome().error, tools::serial::LineError::None);
    // Part of the block, at its own addresses.
    EXPECT_EQ(transport.readRegisters(80, 3), (std::vector<std::uint16_t>{values[55], values[56], values[57]}));

    // Beyond the meter's registers: illegal data address.
    for (const auto& [address, count] : std::vector<std::pair<int, int>>{{24, 2}, {82, 2}, {0, 10}}) {
        EXPECT_FALSE(transport.readRegisters(address, count)) << address;
        EXPECT_EQ(transport.lastOutcome().error, tools::serial::LineError::Exception);
        EXPECT_EQ(transport.lastOutcome().exceptionCode, 2);
    }
    // The line is in step afterwards.
    EXPECT_EQ(transport.readRegisters(25, 58), values);
}

TEST(SerialLine, MeterSimRefusesOtherFunctions)
{
    MeterSim sim;
    // Speaks through libmodbus directly, since the test has to send functions other than the
    // register read that UnitChannel is used for above.
    modbus_t* master = modbus_new_rtu(sim.port().c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(master, nullptr);
    modbus_set_slave(master, 1);
    // Seconds and microseconds: 0.3 s in all.
    modbus_set_response_timeout(master, 0, 300000);
    ASSERT_EQ(modbus_connect(master), 0);
    std::uint8_t bits[8];
    std::uint16_t words[2];
    EXPECT_EQ(modbus_read_bits(master, 25, 8, bits), -1);
    // errno holds the reason only until a later call changes it, so it is checked straight after
    // each refused request.
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(modbus_read_input_registers(master, 25, 2, words), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(modbus_write_register(master, 25, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    // Holding registers are still answered on the same connection, so the refusals have not upset
    // the line.
    EXPECT_EQ(modbus_read_registers(master, 25, 2, words), 2);
    modbus_close(master);
    modbus_free(master);
}

TEST(SerialLine, AnswersOnlyAfterTheMeterComesBack)
{
    // SIGUSR1 turns the meter's silence on and off, like a cable pulled and
    // pushed back in.
    MeterSim sim;
    tools::serial::LineSettings line;
    line.port = sim.port();
    line.timeout = 0.2;
    tools::serial::UnitChannel transport(std::make_shared<tools::serial::SerialLine>(line), 1);
    ASSERT_TRUE(transport.readRegisters(25, 58));
    sim.process().signal(SIGUSR1);
    EXPECT_FALSE(transport.readRegisters(25, 58));
    EXPECT_EQ(transport.lastOutcome().error, tools::serial::LineError::Timeout);
    sim.process().signal(SIGUSR1);
    EXPECT_TRUE(transport.readRegisters(25, 58));
    EXPECT_EQ(transport.lastOutcome().error, tools::serial::LineError::None);
}

}  // namespace
