// Meters behind a gateway, on loopback: Modbus TCP and RTU over TCP against
// pymodbus's server as an independent peer, and meter-sim as the gateway
// of a site that also has a serial line.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/tool_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// One row of the parameterized test. The first field becomes the test's suffix, the second goes to
// the Python peer's --framer option, and the third is the prefix its printed URL must have.
struct Framer {
    const char* name;
    const char* pymodbus;  // its framer's name
    const char* scheme;
};
constexpr Framer kFramers[] = {{"modbusTcp", "socket", "tcp://"}, {"rtuOverTcp", "rtu", "rtu-over-tcp://"}};

// GoogleTest finds this by argument-dependent lookup and shows the name in its messages instead of
// a dump of the struct's bytes.
void PrintTo(const Framer& framer, std::ostream* out) { *out << framer.name; }

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// pymodbus's server with `framer`, serving the blocks of `registers` on
// `port` (0: a free one).
class PymodbusGateway {
public:
    // Returns only once the server has printed its first line, so a test may connect as soon as
    // the object exists. With port 0 the number is known only from that line.
    PymodbusGateway(const Framer& framer, const std::string& registers, int port = 0)
        : server({"/usr/bin/python3", MPM_TEST_PEERS "/pymodbus_gateway.py", "--framer", framer.pymodbus,
                  "--registers", registers, "--port", std::to_string(port)})
    {
        if (!server.waitForLines(1, 30s))
            throw std::runtime_error("pymodbus served nothing: " + server.err());
        url = linesOf(server.out()).at(0);
    }

    Process server;
    std::string url;
};

// The readings of each dataId so far, from the envelope lines.
std::map<int, std::vector<Json::Value>> readingsById(const std::string& out)
{
    std::map<int, std::vector<Json::Value>> byId;
    // The output is read while the host may still be writing it, so empty lines and lines that do
    // not end in a brace are passed over rather than parsed.
    for (const std::string& line : linesOf(out))
        if (!line.empty() && line.back() == '}') {
            const Json::Value envelope = parseJson(line);
            byId[envelope["dataId"].asInt()].push_back(envelope);
        }
    return byId;
}

class GatewayPeer : public ::testing::TestWithParam<Framer> {};

// Runs once per framer: one host polls three units over one connection, with the server taken away
// and put back in between. The per-unit summaries are read at the end, after the host has exited.
TEST_P(GatewayPeer, AnswersAsASerialLineWouldAndTheLineHealsWhenTheServerIsBack)
{
    // Unit 1 holds the meter's registers; unit 2 not the addresses asked
    // for (an exception reply); unit 3 is nowhere.
    std::string blocks = R"({"1": {"from": 25, "values": [)";
    for (const std::uint16_t value : sampleRegisters(17))
        blocks += std::to_string(value) + ",";
    // Turns the comma after the last value into the closing bracket. This relies on the loop above
    // having added at least one value.
    blocks.back() = ']';
    // Unit 2 has registers 0 to 9 only, while unit 1's block starts at 25, so the request that
    // suits unit 1 falls outside unit 2's block and is answered with exception 02, illegal data
    // address.
    blocks += R"(}, "2": {"from": 0, "values": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]}})";
    const TempFile registers(blocks, ".json");
    // Held by pointer so that the server can be ended and a second one started in the middle of
    // the test.
    auto peer = std::make_unique<PymodbusGateway>(GetParam(), registers.path());
    const std::string url = peer->url;
    // rfind with position 0 can match only at the very start, so this asks whether the URL begins
    // with the scheme.
    ASSERT_EQ(url.rfind(GetParam().scheme, 0), 0u) << url;

    Process host(benchHost({"--port", url, "--unit", "1,2,3", "--timeout", "0.3", "--interval", "0.2"}));
    ASSERT_TRUE(host.waitForLines(3)) << host.err();
    const Json::Value first = parseJson(linesOf(host.out()).at(0));
    EXPECT_EQ(first["port"], url);
    EXPECT_EQ(first["unit"], 1);
    expectValuesOf(first["reading"], sampleRegisters(17), "unit 1");

    // The server goes, and with it the connection; back on its port, the
    // line is read again without a word from anyone.
    peer.reset();
    // The host must have noticed the loss before the server returns. Started sooner, the new
    // server might be there before any poll failed, and there would be no outage to heal from.
    ASSERT_TRUE(host.waitForSaying(url + " unit 1: port error since ")) << host.err();
    // The old port is asked for again because the host keeps trying the URL it was given at its
    // start.
    peer = std::make_unique<PymodbusGateway>(GetParam(), registers.path(), portOf(url));
    ASSERT_TRUE(host.waitForSaying(url + " unit 1: reading again after ", 30s)) << host.err();
    host.signal(SIGINT);
    ASSERT_EQ(host.wait(), 0) << host.err();

    EXPECT_NE(summaryOf(host.err(), url + " unit 2").find("exception 02s"), std::string::npos) << host.err();
    EXPECT_NE(summaryOf(host.err(), url + " unit 3").find("time-outs"), std::string::npos) << host.err();
    EXPECT_NE(summaryOf(host.err(), url + " unit 1").find("port error"), std::string::npos) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Framers, GatewayPeer, ::testing::ValuesIn(kFramers),
                         [](const auto& info) { return std::string(info.param.name); });

// Four meters on three lines, one of which is killed and later replaced. The dataIds 1, 11, 12 and
// 23 tell the meters apart in the host's output.
TEST(Gateway, OneGoneLeavesTheOtherLinesAtTheirPaceAndItsOutageNamesIt)
{
    MeterSim serial({"--unit", "1"});
    auto modbusTcp = std::make_unique<MeterSim>(std::vector<std::string>{"--listen", "tcp://127.0.0.1:0", "--unit", "1,2"});
    MeterSim rtuOverTcp({"--listen", "rtu-over-tcp://127.0.0.1:0", "--unit", "3"});
    // Copied out now, because the simulator object is destroyed below and its port, picked by the
    // system, is needed again for the replacement.
    const std::string gone = modbusTcp->port();
    const TempFile site(R"({"lines": [
        {"port": ")" + serial.port() + R"(", "timeout": 0.3, "meters": [{"unit": 1, "dataId": 1}]},
        {"port": ")" + gone + R"(", "timeout": 0.3,
         "meters": [{"unit": 1, "dataId": 11}, {"unit": 2, "dataId": 12}]},
        {"port": ")" + rtuOverTcp.port() + R"(", "timeout": 0.3, "meters": [{"unit": 3, "dataId": 23}]}]})",
                        ".json");
    const TempPath history(".db");
    Process host(benchHost({"--config", site.path(), "--history", history.path(), "--interval", "0.2"}));
    // Four meters make eight lines about two rounds. The at() calls below throw for a meter that
    // has printed nothing yet.
    ASSERT_TRUE(host.waitForLines(8)) << host.err();

    modbusTcp->process().signal(SIGKILL);
    modbusTcp.reset();
    ASSERT_TRUE(host.waitForSaying(gone + " unit 1: port error since ")) << host.err();
    // While it is away, the other lines read on: ten cycles more each.
    const auto before = readingsById(host.out());
    const std::size_t serialBefore = before.at(1).size(), rtuBefore = before.at(23).size();
    // Two meters still answer, so 20 more lines are ten cycles. The checks ask for 9 each, as the
    // count may begin or end in the middle of a cycle.
    ASSERT_TRUE(host.waitForLines(linesOf(host.out()).size() + 20)) << host.err();
    const auto during = readingsById(host.out());
    EXPECT_GE(during.at(1).size(), serialBefore + 9);
    EXPECT_GE(during.at(23).size(), rtuBefore + 9);
    // The earlier count was taken after the port error was reported, so not even one late reading
    // may be added.
    EXPECT_EQ(during.at(11).size(), before.at(11).size()) << "no reading from a gateway that is gone";

    MeterSim back({"--listen", "tcp://127.0.0.1:" + std::to_string(portOf(gone)), "--unit", "1,2"});
    ASSERT_TRUE(host.waitForSaying(gone + " unit 2: reading again after ", 40s)) << host.err();
    host.signal(SIGINT);
    ASSERT_EQ(host.wait(), 0) << host.err();
    for (const std::string& other : {serial.port() + " unit 1", rtuOverTcp.port() + " unit 3"}) {
        const std::string summary = summaryOf(host.err(), other);
        EXPECT_NE(summary.find(" polls, no errors"), std::string::npos) << other << ": " << summary;
    }

    Process outages(benchHost({"history", "--outages", history.path()}));
    ASSERT_EQ(outages.wait(), 0) << outages.err();
    const auto rows = linesOf(outages.out());
    // Both meters of the lost line have their own outage, so two rows carry its URL. With the
    // header that makes three, which leaves no row for the other two lines.
    std::size_t namingIt = 0;
    for (const std::string& row : rows)
        namingIt += row.find(gone) != std::string::npos ? 1 : 0;
    EXPECT_EQ(namingIt, 2u) << "one outage for each of its meters:\n" << outages.out();
    EXPECT_EQ(rows.size(), 3u) << "a header and the gateway's two:\n" << outages.out();
}

// A socket that takes connections and never reads them: a gateway whose
// serial side hangs, or a port forwarded to nothing.
class BlackHole {
public:
    BlackHole()
    {
        // The port stays zero, so the kernel picks a free one at bind, and getsockname then tells
        // which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Non-blocking, so that accept4 fails at once on an empty queue and the count in
        // connections() ends. The kernel completes connections into the backlog of 64 without an
        // accept, so a client can connect and send but gets no reply.
        if (socket < 0 || fcntl(socket, F_SETFL, O_NONBLOCK) != 0 || bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(socket, 64) != 0 ||
            getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(address.sin_port);
    }
    ~BlackHole() { close(socket); }
    // The connections made to it so far, taken and closed.
    std::size_t connections() const
    {
        // Taking a connection removes it from the queue, so a second call would count only those
        // made since the first.
        std::size_t taken = 0;
        for (int connection; (connection = accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;
             ++taken)
            close(connection);
        return taken;
    }
    // A copy would close the same descriptor a second time.
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    // Initialized before the constructor's body runs, which uses it. The leading colons are needed
    // because the member hides the function of the same name.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
};

TEST(Gateway, ThatNeverAnswersTimesOutEachPollAndAnInterruptStillEndsTheRunAtOnce)
{
    const BlackHole hole;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(hole.port);
    Process host(benchHost({"--port", url, "--unit", "1,2", "--timeout", "0.3", "--interval", "0.2"}));
    ASSERT_TRUE(host.waitForSaying(url + " unit 1: no reading since ")) << host.err();
    ASSERT_TRUE(host.waitForSaying(url + " unit 2: no reading since ")) << host.err();
    host.signal(SIGINT);
    // The short limit is the point here: the interrupt has to end the run even though polls are
    // still waiting for replies.
    ASSERT_EQ(host.wait(2s), 0) << host.err();
    std::size_t timeouts = 0;
    for (const char* unit : {" unit 1", " unit 2"}) {
        const std::string summary = summaryOf(host.err(), url + unit);
        EXPECT_EQ(summary.rfind("0 readings in ", 0), 0u) << summary;
        // Picks the number before the word: in "9 time-outs" the match starts at the space after
        // the 9, the search back from there finds the space before it, and std::stoul reads 9.
        const auto counted = summary.find(" time-out");
        ASSERT_NE(counted, std::string::npos) << summary;
        timeouts += std::stoul(summary.substr(summary.rfind(' ', counted - 1) + 1));
    }
    // The connection a time-out leaves may be one the gateway lost: each
    // exchange after one is on a new connection.
    EXPECT_GE(hole.connections(), timeouts) << host.err();
}

// Covers a list of lines, a single line, the command line and the scan command. Each must end with
// status 2, name the offending setting and print nothing on standard output.
TEST(Gateway, SerialSettingsOnItsLineAreRefusedWhereverTheyAreGiven)
{
    const TempFile site(R"({"lines": [{"port": "tcp://127.0.0.1:1502", "parity": "E", "meters": [{"unit": 1}]}]})",
                        ".json");
    const TempFile device(R"({"line": {"port": "rtu-over-tcp://127.0.0.1:4001", "rts": "up"}})", ".json");
    const struct {
        std::vector<std::string> args;
        // Only a part of the expected text, looked for anywhere in the error output.
        const char* message;
    } cases[] = {
        {{"--config", site.path()}, "lines[0].parity does not apply to the line of a gateway (tcp://127.0.0.1:1502)"},
        {{"--config", device.path()}, "line.rts does not apply to the line of a gateway"},
        {{"--port", "tcp://127.0.0.1:1502", "--baud", "19200"}, "--baud does not apply to the line of a gateway"},
        {{"scan", "--port", "tcp://127.0.0.1:1502", "--data-bits", "7"}, "--data-bits does not apply"},
    };
    for (const auto& each : cases) {
        Process host(benchHost(each.args));
        ASSERT_EQ(host.wait(), 2) << each.args.back() << ": " << host.err();
        EXPECT_NE(host.err().find(each.message), std::string::npos) << host.err();
        EXPECT_EQ(host.out(), "");
    }
    Process sim({MPM_METER_SIM, "--listen", "udp://127.0.0.1:0"});
    ASSERT_EQ(sim.wait(), 2) << sim.err();
    EXPECT_NE(sim.err().find("--listen udp://127.0.0.1:0: not a gateway this tool speaks to"), std::string::npos)
        << sim.err();
}

}  // namespace

// Adds gateway rows to a suite declared outside this namespace. 65536 is one above the highest TCP
// port, and the last row relies on nothing listening on port 1 of loopback.
INSTANTIATE_TEST_SUITE_P(
    Gateway, BenchHostBadInput,
    ::testing::Values(
        BadInput{"gatewayScheme", {"--port", "udp://127.0.0.1:502"}, "--port: names no gateway: udp://127.0.0.1:502"},
        BadInput{"gatewayPortRange", {"--port", "tcp://127.0.0.1:65536"}, "a port that is not a whole number from 1"},
        BadInput{"gatewayPortZero", {"--port", "tcp://127.0.0.1:0"}, "a port that is not a whole number from 1"},
        BadInput{"gatewayRtuWithoutPort", {"--port", "rtu-over-tcp://gateway.local"}, "RTU over TCP has no usual port"},
        BadInput{"gatewayBareIpv6", {"--port", "tcp://::1:502"}, "an IPv6 address goes in brackets"},
        BadInput{"gatewayPath", {"--port", "tcp://127.0.0.1:502/meters"}, "only a host and a port"},
        BadInput{"gatewayAwayWhenStrict", {"--port", "tcp://127.0.0.1:1", "--strict-ports"},
                 "tcp://127.0.0.1:1: cannot connect: Connection refused"}));
