// What a client, a browser or a slow disk may do to a polling bench-host,
// on loopback: each attack bounded in count and time, with two meters
// polled and an event reader standing for an open page. Through each, the
// readings keep their pace (within 10 %), the page keeps hearing of them,
// every printed reading is stored, and a new client is answered within a
// second once the attack is over.
#include "tests/tools/attacks.h"

#include "tests/support/sample_reading.h"
#include "tools/history/history_store.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The attacker needs more descriptors than the bench-host it attacks.
void raiseOwnFileLimit()
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

class UnderAttack : public ::testing::Test {
protected:
    // Two meters on a line polled every 0.1 s, the page served, the history
    // kept; `prefix` goes before bench-host.
    void start(std::vector<std::string> prefix = {})
    {
        raiseOwnFileLimit();
        sim = std::make_unique<MeterSim>(std::vector<std::string>{"--unit", "1,2"});
        served = std::make_unique<Served>(std::vector<std::string>{"--port", sim->port(), "--unit", "1,2", "--interval",
                                                                   "0.1", "--history", history.path()},
                                          prefix);
        page = std::make_unique<EventReader>(served->port);
        ASSERT_TRUE(served->process().waitForLines(4)) << served->process().err();
        before = rate();
    }

    // Readings a second, over the next `window`.
    double rate(std::chrono::milliseconds window = 3s)
    {
        const std::size_t first = linesOf(served->process().out()).size();
        std::this_thread::sleep_for(window);
        return static_cast<double>(linesOf(served->process().out()).size() - first) /
               std::chrono::duration<double>(window).count();
    }

    // During the attack: the lines keep their pace, and the page hears of
    // their readings.
    void expectUnhurt()
    {
        const std::size_t heard = page->readings();
        const double during = rate();
        EXPECT_NEAR(during, before, 0.1 * before) << "readings a second before and during the attack";
        EXPECT_GT(page->readings(), heard + 10) << "the open page keeps hearing of the readings";
    }

    // After it: a new client is served within a second (the attack's
    // last connections may still be taking their leave).
    void expectAnsweredAtOnce()
    {
        const auto deadline = Clock::now() + 1s;
        int status = 0;
        while (status != 200 && Clock::now() < deadline) {
            RawConnection client(served->port);
            ASSERT_TRUE(client.send(getRequest("/api/meters")));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            status = client.status(std::max(left, 1ms));
            if (status != 200)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(status, 200) << "a new client, within a second of the attack";
    }

    // The run ends as asked, and what it printed is what it stored.
    void expectEveryPrintedReadingStored()
    {
        page.reset();
        served->process().signal(SIGTERM);
        ASSERT_EQ(served->process().wait(20s), 0) << served->process().err();
        EXPECT_EQ(storedBefore + linesOf(served->process().out()).size(), storedReadings(history.path()));
    }

    TempPath history{".db"};
    std::size_t storedBefore = 0;  // readings the history held before the run
    std::unique_ptr<MeterSim> sim;
    std::unique_ptr<Served> served;
    std::unique_ptr<EventReader> page;
    double before = 0;
};

TEST_F(UnderAttack, ElevenHundredPartialRequestsUnderATightFileLimit)
{
    start({"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""});
    const auto attack = partialRequests(served->port, 1100);
    expectUnhurt();
    EXPECT_LT(openDescriptors(served->process().id()), 1024u - 64) << "descriptors left for the history and the lines";
    // The ones beyond the limit were refused at once, the others closed at
    // their deadline.
    EXPECT_EQ(closedWithin(attack->held(), 3s), 1100u);
    expectAnsweredAtOnce();
    expectEveryPrintedReadingStored();
}

TEST_F(UnderAttack, TwoThousandRangesAreAnsweredWholeAndCostNoMemory)
{
    start();
    const long resident = residentKiB(served->process().id());
    {
        const RangeRequests attack(served->port, 4);
        expectUnhurt();
        EXPECT_GT(attack.whole.load(), 0);
        EXPECT_EQ(attack.other.load(), 0) << "every ranged request answered whole, with no range";
    }
    if (residentMeasurable()) {
        EXPECT_LT(residentKiB(served->process().id()) - resident, 20 * 1024) << "KiB more resident";
    }
    // Nor on the event stream.
    RawConnection events(served->port);
    events.send("GET /events HTTP/1.1\r\nHost: {host}\r\nRange: bytes=5-10\r\n\r\n");
    EXPECT_EQ(events.status(2s), 200);
    expectAnsweredAtOnce();
    expectEveryPrintedReadingStored();
}

class Slowloris : public UnderAttack, public ::testing::WithParamInterface<int> {};

TEST_P(Slowloris, ConnectionsThatTrickleAreClosedAtTheirDeadline)
{
    start();
    const auto attack = slowloris(served->port, static_cast<std::size_t>(GetParam()));
    expectUnhurt();
    // Closed within the five seconds a head may take, however it trickles.
    EXPECT_EQ(closedWithin(attack->held(), 4s), static_cast<std::size_t>(GetParam()));
    expectAnsweredAtOnce();
    expectEveryPrintedReadingStored();
}

INSTANTIATE_TEST_SUITE_P(Connections, Slowloris, ::testing::Values(66, 200));

TEST_F(UnderAttack, EventClientsThatNeverReadLeaveRefusalsImmediate)
{
    start();
    auto attack = deafEventClients(served->port, 200);
    std::this_thread::sleep_for(500ms);
    // Every slot is taken: a new client hears so at once.
    const auto asked = Clock::now();
    RawConnection late(served->port);
    late.send(getRequest("/api/meters"));
    const int status = late.status(1s);
    EXPECT_TRUE(status == 503 || status == 200) << status;
    EXPECT_LT(Clock::now() - asked, 1s);
    expectUnhurt();
    attack.reset();
    // Their slots are free once the server has seen them go.
    bool answered = false;
    for (int tries = 0; tries < 30 && !answered; ++tries) {
        RawConnection client(served->port);
        client.send(getRequest("/api/meters"));
        answered = client.status(1s) == 200;
        if (!answered)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered) << "served again within 3 s of the clients going";
    expectAnsweredAtOnce();
    expectEveryPrintedReadingStored();
}

TEST_F(UnderAttack, EventClientsThatNeverReadCostTheKernelLittleAndNothingOnceDropped)
{
    start();
    // Every ordinary place the page's own reader leaves: 60 of the 64, the
    // other four kept for page loads and scrapes.
    constexpr std::size_t deaf = 59;
    auto attack = deafEventClients(served->port, deaf);
    const auto dropped = [&] {
        const auto metrics = served->client().Get("/metrics");
        const std::string name = "\nbench_host_event_clients_dropped_total ";
        const auto at = metrics ? metrics->body.find(name) : std::string::npos;
        return at == std::string::npos ? 0UL : std::stoul(metrics->body.substr(at + name.size()));
    };
    // Each fills its small buffer, takes nothing for 5 s and is dropped;
    // until then, what waits for it in the kernel is bounded.
    std::size_t most = 0;
    const auto deadline = Clock::now() + 40s;
    while (dropped() < deaf && Clock::now() < deadline) {
        most = std::max(most, kernelSendQueue(served->port, attack->held()));
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(dropped(), deaf) << "every client that took nothing, dropped within 40 s";
    EXPECT_LT(most, std::size_t{8} << 20) << "bytes waiting in the kernel for " << deaf << " clients";
    // Reset, not closed: no orphan keeps what they never took.
    EXPECT_LT(kernelSendQueue(served->port, attack->held()), std::size_t{64} << 10);
    attack.reset();
    expectUnhurt();
    expectAnsweredAtOnce();
    expectEveryPrintedReadingStored();
}

// Clients that ask for many answers and take none, of every kind the page
// serves: each is given up on after 5 s and reset, so that nothing it never
// took stays in the kernel, and the bytes waiting meanwhile are bounded and
// shown in /metrics.
TEST_F(UnderAttack, ClientsThatTakeNoAnswerAreResetAndLeaveTheKernelNothing)
{
    start();
    const auto metric = [&](const std::string& name) {
        const auto metrics = served->client().Get("/metrics");
        const auto at = metrics ? metrics->body.find("\n" + name + " ") : std::string::npos;
        return at == std::string::npos ? -1.0 : std::stod(metrics->body.substr(at + name.size() + 2));
    };
    for (const char* path : {"/uPlot.min.js", "/api/history.csv", "/api/history/series?dataId=1"}) {
        SCOPED_TRACE(path);
        std::string asked;
        for (int k = 0; k < 40; ++k)
            asked += std::string("GET ") + path + " HTTP/1.1\r\nHost: {host}\r\n\r\n";
        constexpr std::size_t deaf = 20;
        const auto attack = openConnections(served->port, deaf, asked);
        std::size_t most = 0;
        double shown = 0;
        const auto deadline = Clock::now() + 40s;
        const auto reset = [&] {
            return std::all_of(attack.begin(), attack.end(), [](const auto& client) { return client->resetByServer(); });
        };
        // Let go: each reset, and the server down to the page's own reader
        // and the client asking for the metrics (which may come and go).
        bool down = false;
        while (!(reset() && down) && Clock::now() < deadline) {
            most = std::max(most, kernelSendQueue(served->port, attack));
            shown = std::max(shown, metric("bench_host_http_unsent_bytes"));
            down = metric("bench_host_http_connections") <= 2;
            if (!(reset() && down))
                std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(reset()) << "every client that took nothing reset within 40 s";
        ASSERT_TRUE(down) << "the server let go of them within 40 s";
        EXPECT_GT(most, std::size_t{deaf} << 10) << "the answers filled what the kernel holds for them";
        EXPECT_LT(most, std::size_t{8} << 20) << "bytes waiting in the kernel for " << deaf << " clients";
        EXPECT_GT(shown, 0) << "/metrics showed the bytes waiting";
        // Reset, not closed: no orphan keeps what they never took.
        EXPECT_LT(kernelSendQueue(served->port, attack), std::size_t{64} << 10);
        EXPECT_LT(metric("bench_host_http_unsent_bytes"), 64 << 10);
    }
    expectUnhurt();
    expectAnsweredAtOnce();
    expectEveryPrintedReadingStored();
}

TEST_F(UnderAttack, SixtyFourSlowConnectionsTakeLittleAddressSpace)
{
    if (!residentMeasurable())
        GTEST_SKIP() << "the sanitizers' own memory hides the server's";
    start();
    const auto sizeOf = [&] {
        const std::string status = fileContents("/proc/" + std::to_string(served->process().id()) + "/status");
        const auto at = status.find("VmSize:");
        return at == std::string::npos ? 0L : std::stol(status.substr(at + 7));
    };
    const long before = sizeOf();
    // Each asks for a file forty times and takes none of it: its place's
    // thread waits on the send.
    std::string asked;
    for (int k = 0; k < 40; ++k)
        asked += "GET /uPlot.min.js HTTP/1.1\r\nHost: {host}\r\n\r\n";
    const auto attack = openConnections(served->port, 63, asked);
    std::this_thread::sleep_for(500ms);
    // 63 threads of their own, and the event reader's: a thread's stack
    // and what it allocates take a few hundred KiB, not the system's
    // 8 MiB stack and a 64 MiB arena.
    EXPECT_LT(sizeOf() - before, 64L * 1024) << "KiB of address space more with every place taken";
    expectUnhurt();
    expectEveryPrintedReadingStored();
}

// Downloads of the whole history at once, each held open by a client that
// reads nothing for a while: each takes a few hundred KiB while it lasts,
// and the memory goes back once they end.
TEST_F(UnderAttack, ManyDownloadsAtOnceTakeLittleMemoryAndGiveItBack)
{
    if (!residentMeasurable())
        GTEST_SKIP() << "the sanitizers' own memory hides the server's";
    {
        // Readings whose values all differ: what an export writes varies
        // as a site's does over months.
        auto store = tools::history::HistoryStore::openForAppend(history.path());
        std::vector<std::string> images;
        for (int k = 0; k < 20000; ++k)
            images.push_back(imageText(recordWith(1, sampleRegisters(k * 3), TTime{2026, 12, 18, 7, 4, 9})));
        std::vector<tools::history::NewRow> rows;
        for (const std::string& image : images)
            rows.push_back({{"mirovantpowermeter", "/dev/ttyUSB0", 1}, reinterpret_cast<const unsigned char*>(image.data()),
                            image.size(), std::chrono::system_clock::now()});
        store.append(rows);
        storedBefore = rows.size();
    }
    start();
    const long idle = residentKiB(served->process().id());
    constexpr int kDownloads = 56;
    std::vector<std::unique_ptr<RawConnection>> downloads;
    for (int k = 0; k < kDownloads; ++k) {
        downloads.push_back(std::make_unique<RawConnection>(served->port));
        ASSERT_TRUE(downloads.back()->send("GET /api/history.csv HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"));
    }
    for (auto& download : downloads)
        ASSERT_EQ(download->status(10s), 200);
    const long during = residentKiB(served->process().id());
    EXPECT_LT(during - idle, kDownloads * 1024L) << "KiB more resident with " << kDownloads << " downloads open";
    std::vector<std::thread> readers;
    std::vector<std::size_t> sizes(downloads.size());
    for (std::size_t k = 0; k < downloads.size(); ++k)
        readers.emplace_back([&, k] { sizes[k] = downloads[k]->rest(60s).size(); });
    for (std::thread& reader : readers)
        reader.join();
    for (const std::size_t size : sizes)
        EXPECT_GT(size, 20000u * 200) << "a whole download";
    downloads.clear();
    EXPECT_LT(residentKiB(served->process().id()) - idle, 8 * 1024) << "KiB still resident once they ended";
    expectEveryPrintedReadingStored();
}

// Silent connections from 64 addresses, each opened again as soon as it is
// let go: they take no place, and the box's own page loads and scrapes are
// all answered.
TEST_F(UnderAttack, SilentClientsFromManyAddressesLeaveThePageAndMetricsToTheBox)
{
    start();
    std::atomic<bool> over{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> attackers;
    for (int k = 0; k < 64; ++k)
        attackers.emplace_back([&, k] {
            const std::string from = "127.0.1." + std::to_string(k + 1);
            while (!over) {
                RawConnection silent(served->port, from.c_str());
                ++opened;
                while (!over && !silent.closedByServer(100ms)) {
                }
            }
        });
    const auto until = Clock::now() + 20s;
    while (opened < 128 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(opened, 128) << "the attackers' connections were opened, and opened again";
    // Each answered, in a time that allows for a machine busy with more
    // than this test; one that is not says whether it was closed or only
    // slow.
    std::string unanswered;
    const auto answered = [&](const char* path) {
        RawConnection asking(served->port);
        const auto asked = Clock::now();
        const int status = asking.send(getRequest(path)) ? asking.status(15s) : -1;
        if (status != 200)
            unanswered += std::string(" ") + path + " (status " + std::to_string(status) + " after " +
                          std::to_string(std::chrono::duration<double>(Clock::now() - asked).count()) + " s)";
        return status == 200 ? 1 : 0;
    };
    int pages = 0, scrapes = 0;
    for (int k = 0; k < 48; ++k) {
        pages += answered("/");
        scrapes += answered("/metrics");
    }
    expectUnhurt();
    over = true;
    for (std::thread& attacker : attackers)
        attacker.join();
    EXPECT_EQ(pages, 48) << "page loads answered; not:" << unanswered;
    EXPECT_EQ(scrapes, 48) << "scrapes answered; not:" << unanswered;
    expectEveryPrintedReadingStored();
}

TEST_F(UnderAttack, AMillionHeaderLinesAreCutOffAtTheLimit)
{
    start();
    const long resident = residentKiB(served->process().id());
    {
        HeaderFlood attack(served->port);
        EXPECT_EQ(attack.status(5s), 431);
    }
    if (residentMeasurable()) {
        EXPECT_LT(residentKiB(served->process().id()) - resident, 10 * 1024) << "KiB more resident";
    }
    expectUnhurt();
    expectAnsweredAtOnce();
    expectEveryPrintedReadingStored();
}

TEST_F(UnderAttack, SigintEndsTheRunWithinTwoSecondsWhateverTheClientsDo)
{
    start();
    const auto trickling = slowloris(served->port, 66);
    const auto deaf = deafEventClients(served->port, 10);
    std::this_thread::sleep_for(500ms);
    page.reset();
    const auto asked = Clock::now();
    served->process().signal(SIGINT);
    ASSERT_EQ(served->process().wait(2s), 0) << "ended within 2 s: " << served->process().err();
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_EQ(linesOf(served->process().out()).size(), storedReadings(history.path()));
}

TEST(SlowDisk, NeverSlowsTheLinesAndWhatIsPrintedIsStored)
{
    // Four meters on a line at 19200 baud, paced as a real line is: a
    // cycle takes what their four exchanges take, whatever the disk does.
    const auto cycle = [](bool slowDisk) {
        MeterSim sim({"--unit", "1,2,3,4", "--baud", "19200", "--pace"});
        const TempPath history(".db");
        std::vector<std::string> command{"/usr/bin/env"};
        if (slowDisk) {
            std::string sanitizer = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
            command.push_back("ASAN_OPTIONS=" + sanitizer + ":verify_asan_link_order=0");
            command.push_back("LD_PRELOAD=" MPM_SLOW_SYNC);
        }
        for (const std::string& arg : benchHost({"--port", sim.port(), "--baud", "19200", "--unit", "1,2,3,4",
                                                 "--polls", "14", "--interval", "0", "--history", history.path()}))
            command.push_back(arg);
        Process host(command);
        EXPECT_EQ(host.wait(60s), 0) << host.err();
        EXPECT_EQ(linesOf(host.out()).size(), 56u) << host.err();
        EXPECT_EQ(storedReadings(history.path()), 56u);
        // The pace: the median time between two of unit 1's readings, from
        // when the device saved each (a hiccup of a loaded machine aside).
        sqlite3* db = nullptr;
        sqlite3_open_v2(history.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT julianday(saved_at) * 86400 FROM reading WHERE unit = 1 ORDER BY id", -1,
                           &statement, nullptr);
        std::vector<double> times, gaps;
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
            times.push_back(sqlite3_column_double(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close_v2(db);
        for (std::size_t k = 1; k < times.size(); ++k)
            gaps.push_back(times[k] - times[k - 1]);
        if (gaps.empty())
            return 0.0;
        std::sort(gaps.begin(), gaps.end());
        return gaps[gaps.size() / 2];
    };
    const double fast = cycle(false);
    const double slow = cycle(true);
    ASSERT_GT(fast, 0.2) << "a cycle of four paced exchanges";
    EXPECT_NEAR(slow, fast, 0.05 * fast) << "seconds a cycle, on a disk that takes 300 ms a sync and on this one";
}

}  // namespace
