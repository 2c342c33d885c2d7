// The live page's API, asked over loopback of a bench-host that polls
// meter-sim: the device's own 801 answer, the events, the refusals, and
// polling that no client can hold up.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/web_fixture.h"
#include "tools/text/utf8.h"
#include "tools/reading/time_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A JSON object with one set of registers per unit, started at 10 times the unit, so that a value
// tells which unit it was read from: {1, 2} gives "1" the set for 10 and "2" the set for 20.
std::string registersFor(const std::vector<int>& units)
{
    std::string text = "{";
    for (std::size_t k = 0; k < units.size(); ++k)
        text += (k == 0 ? "\"" : ", \"") + std::to_string(units[k]) + "\": " +
                registerFileText(sampleRegisters(10 * units[k]));
    return text + "}";
}

TEST(Web, TheSnapshotIsTheDevicesOwn801TextOfTheReadingOnStandardOutput)
{
    const TempFile registers(registerFileText(sampleRegisters()), ".json");
    MeterSim sim({"--registers", registers.path()});
    Served served({"--port", sim.port(), "--interval", "0.3", "--raw"});
    // Without a first reading the snapshot asked for below could have nothing to show.
    ASSERT_TRUE(served.process().waitForLines(1)) << "a first reading: " << served.process().err();
    auto client = served.client();
    const auto answer = client.Get("/api/meters/1/snapshot");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Printed with --raw: the 801 text byte for byte, line feed and all.
    const std::string text = answer->body;
    // linesOf() gives lines without their line feed, so it is put back before the comparison. The
    // output is read afresh on each call, as it keeps growing.
    const auto printed = [&] {
        for (const std::string& line : linesOf(served.process().out()))
            if (line + "\n" == text)
                return true;
        return false;
    };
    // The page may hand out a reading before its line has come through the pipe, so the search is
    // repeated for up to 5 s (100 times 50 ms).
    for (int tries = 0; tries < 100 && !printed(); ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(printed()) << text << "\nis not among\n" << served.process().out();

    const auto meters = client.Get("/api/meters");
    ASSERT_TRUE(meters);
    const Json::Value all = parseJson(meters->body);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["port"], sim.port());
    EXPECT_EQ(all[0]["unit"], 1);
    EXPECT_EQ(all[0]["dataId"], 1);
    // The device's verdict in its own words, and what they mean.
    EXPECT_EQ(all[0]["verdict"].asString(), std::string("不支持变量"));
    EXPECT_EQ(all[0]["verdictCurrent"], true);
    EXPECT_NE(all[0]["verdictMeaning"].asString().find("the latest is current"), std::string::npos);
    EXPECT_GE(all[0]["readings"].asInt(), 1);
    EXPECT_EQ(all[0]["errors"]["time-out"], 0);
    EXPECT_EQ(all[0]["latest"]["A相相电压"], 1000.0);
    // Only unit 1 is polled, so meter 2 is unknown rather than a meter without a reading.
    EXPECT_EQ(client.Get("/api/meters/2/snapshot")->status, 404);
}

TEST(Web, EventsDeliverEveryReadingAsItsEnvelopeLine)
{
    const TempFile registers(registersFor({1, 2}), ".json");
    // Two units take turns on one port, so the stream mixes their readings and each event has to
    // name its own unit.
    MeterSim sim({"--unit", "1,2", "--registers", registers.path()});
    Served served({"--port", sim.port(), "--unit", "1,2", "--interval", "0.2"});
    std::vector<std::string> events;
    std::string pending;
    auto client = served.client();
    const auto answer = client.Get("/events", [&](const char* data, std::size_t size) {
        pending.append(data, size);
        // Chunks do not follow event boundaries: whole events are cut off the front, and a part of
        // one stays in `pending` for the next chunk.
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
            const std::string event = pending.substr(0, end);
            pending.erase(0, end + 2);
            // Other events, such as the opening retry, are passed over. "data: " is 6 characters
            // long, and what follows it up to the end is the envelope, with the blank line already
            // cut off.
            if (event.rfind("event: reading\n", 0) == 0)
                events.push_back(event.substr(event.find("data: ") + 6));
        }
        return events.size() < 10;  // enough: the client hangs up
    });
    ASSERT_EQ(events.size(), 10u);
    // Each event is a line of standard output, and no line between the
    // first and the last event is missing.
    // (A reading is printed before it is published.)
    // (Readings of a second share the device's time stamp, and so their
    // text: the events are found as a run of lines.)
    const auto lines = linesOf(served.process().out());
    // std::search wants all ten events next to each other and in order. Looking each one up by
    // itself would miss a reading that was printed but never sent, or two that changed places.
    EXPECT_NE(std::search(lines.begin(), lines.end(), events.begin(), events.end()), lines.end())
        << "the events are a run of standard output's lines";
    for (const std::string& event : events) {
        const Json::Value envelope = parseJson(event);
        EXPECT_EQ(envelope["port"], sim.port());
        // Unit 1 must show the value from the set for 10 and unit 2 the one from the set for 20,
        // so a reading sent under the other unit's number fails here.
        EXPECT_EQ(envelope["reading"]["A相相电压"].asDouble(), sampleRegister(0, 10 * envelope["unit"].asInt()));
    }
}

// A request the page must refuse, and what it answers.
struct BadRequest {
    const char* name;
    // Sent as it stands but for {host}, so it can also be something no HTTP client would produce.
    std::string bytes;
    int status;
};

// GoogleTest finds this overload by the argument's type and prints the name; otherwise it would
// dump the object's raw bytes for each case.
void PrintTo(const BadRequest& request, std::ostream* out) { *out << request.name; }

class WebRefuses : public ::testing::TestWithParam<BadRequest> {};

TEST_P(WebRefuses, WithA4xxAndNoOtherEffect)
{
    MeterSim sim;
    const TempPath history(".db");
    // The history is kept here so that the bad queries to /api/history are refused for their
    // parameters, with 400; without a file the route answers 404, whatever was asked.
    Served served({"--port", sim.port(), "--interval", "0.2", "--history", history.path()});
    {
        RawConnection connection(served.port);
        ASSERT_TRUE(connection.send(GetParam().bytes));
        // At once, and the connection closed after it.
        EXPECT_EQ(connection.status(2s), GetParam().status);
        // status() may have left part of the answer unread in the socket; closedByServer() drains
        // that before it can see the end of the stream.
        EXPECT_TRUE(connection.closedByServer(2s));
    }
    // The server and the run are as they were.
    auto client = served.client();
    const auto meters = client.Get("/api/meters");
    ASSERT_TRUE(meters);
    EXPECT_EQ(meters->status, 200);
    // Taken after the refusal, so a higher count later on can come only from polls made since. At
    // 0.2 s between polls, the 5 s of tries below leave ample room.
    const auto before = parseJson(meters->body)[0]["readings"].asInt();
    for (int tries = 0; tries < 100 && parseJson(client.Get("/api/meters")->body)[0]["readings"].asInt() <= before; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(parseJson(client.Get("/api/meters")->body)[0]["readings"].asInt(), before) << "polling goes on";
}

// Leaves {host} in the text: the cases below are built before any server runs, when no port is
// known yet. send() fills it in.
std::string get(const std::string& target, const std::string& headers = "") { return getRequest(target, headers); }

INSTANTIATE_TEST_SUITE_P(
    Requests, WebRefuses,
    ::testing::Values(BadRequest{"post", "POST /api/meters HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\n{}", 405},
                      BadRequest{"put", "PUT / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0\r\n\r\n", 405},
                      BadRequest{"delete", "DELETE /api/meters/1/snapshot HTTP/1.1\r\nHost: {host}\r\n\r\n", 405},
                      BadRequest{"options", "OPTIONS / HTTP/1.1\r\nHost: {host}\r\n\r\n", 405},
                      BadRequest{"unknownPath", get("/etc/passwd"), 404},
                      BadRequest{"unknownMeter", get("/api/meters/77/snapshot"), 404},
                      BadRequest{"notAMeter", get("/api/meters/one/snapshot"), 404},
                      BadRequest{"dotDot", get("/../etc/passwd"), 400},
                      BadRequest{"encodedDotDot", get("/%2e%2e/%2e%2e/etc/passwd"), 400},
                      BadRequest{"dotDotInAnAsset", get("/uPlot.min.js/../../main.cpp"), 400},
                      BadRequest{"overlongUrl", get("/" + std::string(20000, 'a')), 414},
                      BadRequest{"overlongHeader", get("/", "X-Long: " + std::string(20000, 'b') + "\r\n"), 431},
                      BadRequest{"notATime", get("/api/history?since=yesterday"), 400},
                      BadRequest{"notADataId", get("/api/history?dataId=1x"), 400},
                      BadRequest{"dataIdWithALeadingZero", get("/api/history?dataId=01"), 400},
                      BadRequest{"unknownParameter", get("/api/history?table=reading"), 400},
                      BadRequest{"parameterTwice", get("/api/history?dataId=1&dataId=2"), 400},
                      BadRequest{"csvNotATime", get("/api/history.csv?until=soon"), 400},
                      BadRequest{"outagesUnknownParameter", get("/api/outages?kind=time-out"), 400},
                      BadRequest{"storedSeriesOfNoMeter", get("/api/history/series"), 400},
                      BadRequest{"parametersForMeters", get("/api/meters?all=1"), 400},
                      BadRequest{"unknownMethod", "BREW /pot HTTP/1.1\r\nHost: {host}\r\n\r\n", 405},
                      // A page elsewhere that rebinds its name to this address.
                      BadRequest{"anotherSitesHost", "GET /api/meters HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", 421},
                      BadRequest{"anotherPort", "GET /api/meters HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
                      // In absolute form the target names the server, whatever the Host.
                      BadRequest{"absoluteFormForAnother", "GET http://evil.example/api/meters HTTP/1.1\r\nHost: {host}\r\n\r\n", 421},
                      BadRequest{"noHost", "GET /api/meters HTTP/1.1\r\n\r\n", 400},
                      BadRequest{"bodyOnGet", get("/api/meters", "Content-Length: 100000\r\n") + std::string(100000, 'x'), 413},
                      BadRequest{"chunkedBody", get("/", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", 413},
                      // Requests another part of a chain could read another way.
                      BadRequest{"codingOtherThanChunked", get("/", "Transfer-Encoding: gzip\r\n") + get("/api/meters"), 400},
                      BadRequest{"twoHosts", get("/api/meters", "Host: evil.example\r\n"), 400},
                      BadRequest{"twoLengths", get("/api/meters", "Content-Length: 0\r\nContent-Length: 0\r\n"), 400},
                      BadRequest{"twoCodings", get("/", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
                      BadRequest{"tooManyHeaders", get("/", [] {
                                     std::string lines;
                                     for (int k = 0; k < 101; ++k)
                                         lines += "X-" + std::to_string(k) + ": 1\r\n";
                                     return lines;
                                 }()), 431},
                      BadRequest{"binaryJunk", [] {
                                     std::string junk;
                                     for (int k = 0; k < 4096; ++k)
                                         junk += static_cast<char>((k * 131 + 7) % 256);
                                     return junk;
                                 }(), 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Web, NothingHiddenInARefusedRequestIsAnsweredAndNoRefusalEchoesBytesThatAreNotUtf8)
{
    MeterSim sim;
    Served served({"--port", sim.port(), "--interval", "0.5"});
    {
        // A target in absolute form that names this server is served, as
        // HTTP/1.1 has it, its authority taken for the Host.
        RawConnection absolute(served.port);
        ASSERT_TRUE(absolute.send("GET http://{host}/api/site HTTP/1.1\r\nHost: elsewhere.example\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(absolute.status(2s), 200);
    }
    {
        // A body in a coding with no length: taken as none, its bytes would
        // be the next request.
        RawConnection smuggler(served.port);
        ASSERT_TRUE(smuggler.send("GET / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip\r\n\r\n" +
                                  getRequest("/api/meters")));
        EXPECT_EQ(smuggler.status(2s), 400);
        const std::string after = smuggler.rest(2s);
        EXPECT_EQ(after.find("HTTP/1.1 200"), std::string::npos) << after;
    }
    RawConnection stranger(served.port);
    ASSERT_TRUE(stranger.send("GET / HTTP/1.1\r\nHost: caf\xc3\xa9\xff.example\r\nConnection: close\r\n\r\n"));
    const std::string answer = stranger.rest(2s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 421 ", 0), 0u) << answer;
    EXPECT_FALSE(tools::text::notUtf8At(answer)) << answer;
    EXPECT_NE(answer.find("caf\\xc3\\xa9\\xff.example"), std::string::npos) << answer;
}

TEST(Web, HistoryIsTheExportsJsonLinesAndAbsentWithoutAFile)
{
    const TempFile registers(registerFileText(sampleRegisters()), ".json");
    MeterSim sim({"--registers", registers.path()});
    // Declared outside the block, so the file outlasts the server that writes it; the block ends
    // that server before the second one polls the same simulator.
    const TempPath history(".db");
    {
        Served served({"--port", sim.port(), "--interval", "0.2", "--history", history.path()});
        auto client = served.client();
        // Stored, not only read: a reading is committed with its cycle.
        for (int tries = 0; tries < 100 && storedReadings(history.path()) < 3; ++tries)
            std::this_thread::sleep_for(50ms);
        const auto answer = client.Get("/api/history?dataId=1&since=2000-01-01");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        const auto lines = linesOf(answer->body);
        // At least three, not exactly: polling goes on between the count above and this request.
        ASSERT_GE(lines.size(), 3u) << answer->body;
        for (const std::string& line : lines) {
            const Json::Value reading = parseJson(line);
            EXPECT_EQ(reading["dataId"], 1);
            EXPECT_EQ(reading["unit"], 1);
            EXPECT_EQ(reading["port"], sim.port());
            EXPECT_EQ(reading["A相相电压"], 1000.0);
        }
        // A query that matches nothing gets an empty body. The 404 further down is kept for a run
        // that has no history at all, so a client can tell the two apart.
        EXPECT_EQ(client.Get("/api/history?dataId=2")->body, "") << "no readings of another meter";
        EXPECT_EQ(client.Get("/api/history?until=2000-01-01")->body, "");
    }
    Served without({"--port", sim.port(), "--interval", "0.2"});
    EXPECT_EQ(without.client().Get("/api/history")->status, 404);
}

TEST(Web, NoClientHoldsUpThePollsAndAStreamBeyondThePlacesIsRefused)
{
    MeterSim sim;
    Served served({"--port", sim.port(), "--interval", "0.1"});
    // Sixty event streams that never read take every ordinary place; 63
    // connections that say nothing take none.
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int k = 0; k < 60; ++k) {
        streams.push_back(std::make_unique<RawConnection>(served.port));
        ASSERT_TRUE(streams.back()->send(get("/events")));
        ASSERT_EQ(streams.back()->status(5s), 200) << "stream " << k;
    }
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int k = 0; k < 63; ++k)
        idle.push_back(std::make_unique<RawConnection>(served.port));
    const std::size_t before = linesOf(served.process().out()).size();
    {
        RawConnection oneTooMany(served.port);
        ASSERT_TRUE(oneTooMany.send(get("/events")));
        EXPECT_EQ(oneTooMany.status(), 503);
    }
    // Readings come at their interval all the while.
    std::this_thread::sleep_for(2s);
    EXPECT_GE(linesOf(served.process().out()).size(), before + 10);
    streams.clear();
    idle.clear();
    bool served200 = false;
    for (int tries = 0; tries < 100 && !served200; ++tries) {
        RawConnection again(served.port);
        served200 = again.send(get("/events")) && again.status(2s) == 200;
        if (!served200)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served200) << "a stream is served again once the others are gone";
    served.process().signal(SIGTERM);
    EXPECT_EQ(served.process().wait(20s), 0) << "ends, with a client that never reads: " << served.process().err();
}

TEST(Web, OneClientAddressTakesAQuarterOfThePlacesAndThePageStillOpensForOthers)
{
    MeterSim sim;
    Served served({"--port", sim.port(), "--interval", "0.2", "--http-connections", "8"});
    // A client elsewhere holds its quarter of the eight: two event streams.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int k = 0; k < 2; ++k) {
        held.push_back(std::make_unique<RawConnection>(served.port, "127.0.0.2"));
        ASSERT_TRUE(held.back()->send(get("/events")));
        ASSERT_EQ(held.back()->status(5s), 200);
    }
    // Its third is refused at once, with a page that tries again by itself.
    RawConnection third(served.port, "127.0.0.2");
    ASSERT_TRUE(third.send(get("/")));
    const std::string refused = third.rest(2s);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Content-Type: text/html"), std::string::npos) << refused;
    EXPECT_NE(refused.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos) << refused;
    // Another address opens the page, and the box itself has /metrics,
    // which counts the refusal.
    RawConnection other(served.port, "127.0.0.3");
    ASSERT_TRUE(other.send(get("/")));
    EXPECT_EQ(other.status(2s), 200);
    const auto metrics = served.client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->body.find("\nbench_host_http_refused_total 1\n"), std::string::npos) << metrics->body;
}

// On an IPv6 listener the box's own IPv4 clients come as ::ffff:127.0.0.1:
// still the box, which no quarter holds back.
TEST(Web, TheBoxReachingAnIpv6ListenerOverIpv4IsStillTheBox)
{
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--interval", "0.2", "--http", "[::]:0", "--http-connections", "8"}));
    const std::string said = "the live page is at http://[::]:";
    if (!host.waitForSaying(said, 20s)) {
        if (host.err().find("Address family not supported") != std::string::npos || host.wait(0ms))
            GTEST_SKIP() << "no IPv6 here: " << host.err();
        FAIL() << host.err();
    }
    const std::string err = host.err();
    const int port = std::stoi(err.substr(err.find(said) + said.size()));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int k = 0; k < 4; ++k) {
        held.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(held.back()->connected());
    }
    RawConnection fifth(port);
    ASSERT_TRUE(fifth.send(get("/")));
    EXPECT_EQ(fifth.status(2s), 200) << "more than a quarter of the places, as the box may";
}

TEST(Web, APlaceIsKeptForThePageAndMetricsWhileStreamsHoldTheRest)
{
    MeterSim sim;
    Served served({"--port", sim.port(), "--interval", "0.2", "--http-connections", "16"});
    // The box itself may hold every ordinary place: fifteen event streams.
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int k = 0; k < 15; ++k) {
        streams.push_back(std::make_unique<RawConnection>(served.port));
        ASSERT_TRUE(streams.back()->send(get("/events")));
        ASSERT_EQ(streams.back()->status(2s), 200);
    }
    // The kept place serves a page's load and a scrape, one request each,
    // and nothing that would stay.
    const auto askKept = [&](const std::string& path) {
        RawConnection client(served.port);
        EXPECT_TRUE(client.send(get(path)));
        return client.rest(3s);
    };
    for (const char* path : {"/", "/app.js", "/api/quantities", "/api/meters", "/metrics"}) {
        const std::string answer = askKept(path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << path << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << path;
    }
    for (const char* path : {"/events", "/api/history"}) {
        const std::string answer = askKept(path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << path << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find("Retry-After: 5"), std::string::npos) << path;
    }
    // A client that connects and says nothing takes no place, kept or
    // ordinary: a page's load and a scrape are answered while it waits, and
    // it is let go once the time a head may take is over.
    {
        RawConnection silent(served.port);
        ASSERT_TRUE(silent.connected());
        for (const char* path : {"/", "/metrics"}) {
            const std::string answer = askKept(path);
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << path << " beside a silent client: " << answer.substr(0, 200);
        }
        EXPECT_TRUE(silent.closedByServer(15s)) << "a silent client is let go";
    }
    // Each of its refusals is counted: the two routes, at least.
    const std::string metrics = askKept("/metrics");
    const std::string counter = "\nbench_host_http_refused_total ";
    const auto at = metrics.find(counter);
    ASSERT_NE(at, std::string::npos) << metrics;
    EXPECT_GE(std::stoi(metrics.substr(at + counter.size())), 2) << metrics.substr(at, 60);
}

// A port another program holds passes, like an address not up yet at
// boot: the page is served once it is free, and the polling never waited.
TEST(Web, APortInUseIsTriedAgainAndServedOnceFree)
{
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    MeterSim sim;
    // Under --quiet too, as a service runs: the page coming back is a
    // change, not routine.
    Process host(benchHost({"--port", sim.port(), "--http", port, "--interval", "0.2", "--quiet"}));
    const bool told = host.waitForSaying("cannot serve the page at http://127.0.0.1:" + port +
                                         "/ yet (Address already in use); trying again every 1 to 30 s");
    const bool polling = host.waitForLines(2);
    close(taken);
    ASSERT_TRUE(told) << host.err();
    ASSERT_TRUE(polling) << "polled meanwhile: " << host.err();
    ASSERT_TRUE(host.waitForSaying("the live page is at http://127.0.0.1:" + port + "/")) << host.err();
    httplib::Client client("127.0.0.1", std::stoi(port));
    const auto meters = client.Get("/api/meters");
    ASSERT_TRUE(meters);
    EXPECT_EQ(meters->status, 200);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
}

TEST(Web, SnapshotsAskedFromManyClientsWhileThreeMetersPoll)
{
    // Under ThreadSanitizer this is the 801 path from the HTTP threads
    // against the lines' rounds.
    MeterSim sim({"--unit", "1,2,3"});
    // An interval of 0 asks for no pause between rounds, so that readings are replaced as often as
    // possible while the snapshots are being made.
    Served served({"--port", sim.port(), "--unit", "1,2,3", "--interval", "0"});
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 6; ++k)
        clients.emplace_back([&, k] {
            // One client per thread, so the requests overlap at the server and do not queue behind
            // one connection.
            auto client = served.client();
            for (int request = 0; request < 60; ++request) {
                // Three requests in four ask for a snapshot and the fourth for the list. For k =
                // 0, requests 0, 1 and 2 go to meters 1, 2 and 3; for k = 1 they go to 2, 3 and 1,
                // so different meters are asked for at the same time.
                const std::string path = request % 4 == 3 ? "/api/meters"
                                                          : "/api/meters/" + std::to_string((k + request) % 3 + 1) +
                                                                "/snapshot";
                const auto answer = client.Get(path.c_str());
                Json::CharReaderBuilder builder;
                Json::Value value;
                std::string errors;
                // A request that failed has no body to read; the empty text keeps the stream
                // valid, and the check of `answer` counts it as bad.
                std::istringstream in(answer ? answer->body : "");
                const bool parsed = answer && answer->status == 200 && Json::parseFromStream(builder, in, &value, &errors);
                (parsed ? good : bad)++;
            }
        });
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(bad.load(), 0);
    // 6 threads times 60 requests. Threads only count, and the comparison is made here after the
    // joins, since a failing ASSERT inside a thread would leave just that thread's function.
    EXPECT_EQ(good.load(), 360);
    served.process().signal(SIGTERM);
    ASSERT_EQ(served.process().wait(30s), 0) << served.process().err();
}

// What an API answer refuses, as a program reads it.
struct ApiRefusal {
    const char* name;
    const char* target;
    int status;
    const char* words;  // in its error
};

void PrintTo(const ApiRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class ApiErrors : public ::testing::TestWithParam<ApiRefusal> {};

TEST_P(ApiErrors, AreJsonObjectsWithTheStatusAndWhatToDo)
{
    MeterSim sim;
    Served served({"--port", sim.port(), "--interval", "0.5"});
    const auto answer = served.client().Get(GetParam().target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, GetParam().status);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const Json::Value error = parseJson(answer->body);
    // The status is repeated in the body, so a program that kept only the body still knows it;
    // both must agree.
    EXPECT_EQ(error["status"], GetParam().status) << answer->body;
    // Only a part of the message is compared: the piece that tells the caller what to do next,
    // with the wording around it free to change.
    EXPECT_NE(error["error"].asString().find(GetParam().words), std::string::npos) << answer->body;
}

// The run has no --history, which the two history cases rely on. A number is judged by its form
// before it is looked up: 01 gives 400 although meter 1 exists, while the well-formed 77 gives
// 404.
INSTANTIATE_TEST_SUITE_P(
    Requests, ApiErrors,
    ::testing::Values(ApiRefusal{"unknownMeter", "/api/meters/77/snapshot", 404, "/api/meters lists them"},
                      ApiRefusal{"unknownPart", "/api/meters/1/everything", 404, "/snapshot and /series"},
                      ApiRefusal{"unknownPath", "/api/readings", 404, "/api/outages"},
                      ApiRefusal{"noHistoryKept", "/api/outages", 404, "start it with --history FILE"},
                      ApiRefusal{"noHistoryForTheCsv", "/api/history.csv", 404, "--history FILE"},
                      ApiRefusal{"parameters", "/api/meters?all=1", 400, "takes no parameters"},
                      ApiRefusal{"parametersForQuantities", "/api/quantities?lang=en", 400, "takes no parameters"},
                      ApiRefusal{"parametersForTheSite", "/api/site?x=1", 400, "takes no parameters"},
                      ApiRefusal{"parametersForMetrics", "/metrics?name=x", 400, "takes no parameters"},
                      ApiRefusal{"parametersForEvents", "/events?since=1", 400, "takes no parameters"},
                      ApiRefusal{"parametersForASnapshot", "/api/meters/1/snapshot?fresh=1", 400, "takes no parameters"},
                      ApiRefusal{"parametersForASeries", "/api/meters/1/series?from=0", 400, "takes no parameters"},
                      ApiRefusal{"meterWithALeadingZero", "/api/meters/01/snapshot", 400, "no leading zero, not '01'"}),
    [](const auto& info) { return std::string(info.param.name); });

// "2026-12-19 07:00:01" in a query.
std::string inQuery(const std::string& time)
{
    // Encodes just the blank and the colon, which is all that a time needs: the example becomes
    // 2026-12-19%2007%3A00%3A01. Other characters pass unchanged, so it is no general encoder.
    std::string encoded;
    for (const char c : time)
        encoded += c == ' ' ? std::string("%20") : c == ':' ? std::string("%3A") : std::string(1, c);
    return encoded;
}

// The local time a second ago or more: every reading up to it is stored.
std::string settledTime()
{
    return tools::reading::localTime(std::chrono::system_clock::now() - 2s);
}

TEST(Web, AStoredPeriodIsServedAsTheHistoryToolWritesItWithItsOutages)
{
    // Polls 4 to 13 go unanswered, for some 3 s.
    MeterSim sim({"--fault", "silent:4:10"});
    const TempPath history(".db");
    // An unanswered poll costs the 0.2 s timeout and then the 0.1 s interval, so ten of them make
    // the outage of about 3 s.
    Served served({"--port", sim.port(), "--interval", "0.1", "--timeout", "0.2", "--history", history.path()});
    auto client = served.client();
    // Only polls 1 to 3 are answered before the fault, so eight readings mean that the outage is
    // over and five more have followed.
    for (int tries = 0; tries < 200 && parseJson(client.Get("/api/meters")->body)[0]["readings"].asInt() < 8; ++tries)
        std::this_thread::sleep_for(50ms);
    // Slightly longer than the 2 s that settledTime() goes back, so that `until` falls after the
    // eighth reading and the period takes in the whole outage.
    std::this_thread::sleep_for(2100ms);
    // A fixed end in the past makes the two exports comparable: polling goes on between them, and
    // with an open end the later one would hold more readings.
    const std::string until = settledTime();

    const auto csv = client.Get(("/api/history.csv?dataId=1&until=" + inQuery(until)).c_str());
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=\"history-1.csv\"");
    // The same meter and period by way of the command line, where the time is passed as it is,
    // without the encoding a query needs.
    Process tool(benchHost({"history", history.path(), "--data-id", "1", "--until", until}));
    ASSERT_EQ(tool.wait(), 0) << tool.err();
    EXPECT_EQ(csv->body, tool.out()) << "byte for byte";
    EXPECT_GE(linesOf(csv->body).size(), 4u) << csv->body;

    const Json::Value outages = parseJson(client.Get("/api/outages?dataId=1")->body);
    ASSERT_EQ(outages.size(), 1u) << outages;
    EXPECT_EQ(outages[0]["kind"], "time-out");
    // Polls 4 to 13 are ten failures, stored as a single outage and not as ten.
    EXPECT_EQ(outages[0]["failedPolls"], 10);
    EXPECT_EQ(outages[0]["end"], "reading again");
    EXPECT_GT(outages[0]["to"].asDouble(), outages[0]["from"].asDouble());
    EXPECT_EQ(parseJson(client.Get("/api/site")->body)["history"], true);

    // Both the live chart and the stored one break where it was.
    const auto broken = [](const Json::Value& series) {
        // A break is a null among the values; one is enough, wherever it stands.
        const Json::Value& voltages = series["A相相电压"];
        for (const Json::Value& value : voltages)
            if (value.isNull())
                return true;
        return false;
    };
    EXPECT_TRUE(broken(parseJson(client.Get("/api/meters/1/series")->body)));
    const Json::Value stored = parseJson(client.Get("/api/history/series?dataId=1")->body);
    EXPECT_TRUE(broken(stored["charts"])) << stored;
    EXPECT_EQ(stored["outages"].size(), 1u);
    // The share is below 1 because the outage lies within the stored period.
    EXPECT_LT(stored["availability"].asDouble(), 1.0);
}

}  // namespace
