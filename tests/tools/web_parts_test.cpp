// The page's parts in-process: the events' queues and the charts' window,
// which no request may hold up a line with.
#include "tools/reading/quantities.h"
#include "tools/http/event_hub.h"
#include "tools/web/reading_window.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tools::http::Event;
using tools::http::EventHub;
using tools::http::serverSentEvent;

// One end of a connection the hub writes to, and the test's end.
struct Peer {
    Peer()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair failed");
        hubs = ends[0];
        ours = ends[1];
        // Small buffers, so that a client that reads nothing is full soon.
        const int small = 4096;
        setsockopt(hubs, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~Peer() { close(ours); }
    // What arrived within `limit`, until `enough` bytes, the hub closed or
    // the time passed.
    std::string read(std::chrono::milliseconds limit, std::size_t enough = std::string::npos)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < enough && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{ours, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[65536];
            const ssize_t size = recv(ours, buffer, std::min(sizeof buffer, enough - got.size()), 0);
            if (size <= 0) {
                closed = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(size));
        }
        return got;
    }
    int hubs;
    int ours;
    bool closed = false;
};

TEST(EventHub, EachClientGetsEveryEventFromOneCopyAndOneThatFallsBehindIsDropped)
{
    EventHub::Limits limits;
    limits.queue = 4;
    limits.stall = 60s;
    EventHub hub(limits);
    Peer keen, slow;
    std::atomic<int> done{0};
    hub.adopt(keen.hubs, [&] { ++done; });
    hub.adopt(slow.hubs, [&] { ++done; });
    const std::string greeting = "d\r\nretry: 2000\n\n\r\n";
    EXPECT_EQ(keen.read(2s, greeting.size()), greeting) << "the browser's retry, first";
    for (int k = 0; k < 40; ++k) {
        const Event event = serverSentEvent("reading", std::string(2000, static_cast<char>('a' + k % 26)), std::to_string(k));
        hub.publish(event);
        EXPECT_EQ(keen.read(2s, event->size()), *event) << "event " << k;
    }
    // The one that read nothing fell a whole queue behind: dropped, and
    // nobody waited for it.
    for (int tries = 0; tries < 100 && hub.subscribers() > 1; ++tries)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hub.subscribers(), 1u);
    EXPECT_EQ(hub.dropped(), 1u);
    slow.read(5s);
    EXPECT_TRUE(slow.closed);
    hub.close();
    EXPECT_EQ(keen.read(2s), "0\r\n\r\n") << "the answer ends with its last chunk";
    EXPECT_TRUE(keen.closed);
    EXPECT_EQ(done.load(), 2);
}

// A cycle's readings wait for its end, or for what is said at once (a
// meter's state), and go out in their order; a long cycle's batch goes as
// it fills.
TEST(EventHub, EventsThatMayWaitGoOutAtTheHandOverInTheirOrder)
{
    EventHub hub;
    Peer client;
    hub.adopt(client.hubs, [] {});
    const std::string greeting = "d\r\nretry: 2000\n\n\r\n";
    ASSERT_EQ(client.read(2s, greeting.size()), greeting);
    // An event said at once, and heard: whatever woke the hub before (the
    // client's arrival) is taken, and nothing else wakes it now.
    const Event settled = serverSentEvent("status", "[]");
    hub.publish(settled);
    ASSERT_EQ(client.read(2s, settled->size()), *settled);
    const auto batch = [](const std::string& name, int count) {
        std::vector<Event> events;
        for (int k = 0; k < count; ++k)
            events.push_back(serverSentEvent(name, std::to_string(k)));
        return events;
    };
    const auto joined = [](const std::vector<Event>& events) {
        std::string all;
        for (const Event& event : events)
            all += *event;
        return all;
    };
    for (const bool byHandOver : {true, false}) {
        SCOPED_TRACE(byHandOver ? "handed over" : "with a state said at once");
        auto cycle = batch("reading", 3);
        for (const Event& event : cycle)
            hub.publish(event, false);
        EXPECT_EQ(client.read(300ms), "") << "nothing before the cycle's end";
        if (byHandOver) {
            hub.handOver();
        } else {
            cycle.push_back(serverSentEvent("status", "{}"));
            hub.publish(cycle.back());
        }
        const std::string expected = joined(cycle);
        EXPECT_EQ(client.read(2s, expected.size()), expected);
    }
    const auto longCycle = batch("reading", 64);
    for (const Event& event : longCycle)
        hub.publish(event, false);
    const std::string expected = joined(longCycle);
    EXPECT_EQ(client.read(2s, expected.size()), expected) << "a whole batch, without its cycle's end";
}

TEST(EventHub, AClientThatTakesNothingForAWhileIsDroppedHoweverLongItsQueue)
{
    EventHub::Limits limits;
    limits.queue = 100000;
    limits.stall = 300ms;
    EventHub hub(limits);
    Peer stuck;
    hub.adopt(stuck.hubs, [] {});
    for (int k = 0; k < 200; ++k)
        hub.publish(serverSentEvent("reading", std::string(2000, 'x')));
    std::this_thread::sleep_for(1500ms);  // past the stall, and a wake of the hub
    hub.publish(serverSentEvent("reading", "one more"));
    for (int tries = 0; tries < 100 && hub.subscribers() > 0; ++tries)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hub.subscribers(), 0u);
}

tools::reading::Values valuesOf(double base)
{
    tools::reading::Values values{};
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = base + static_cast<double>(k);
    return values;
}

TEST(ReadingWindow, KeepsTheLastSpanOnePointASecond)
{
    tools::web::ReadingWindow window({7}, std::chrono::seconds(10));
    for (std::int64_t second = 100; second < 130; ++second) {
        window.add(7, second, valuesOf(1000 + static_cast<double>(second)));
        window.add(7, second, valuesOf(2000 + static_cast<double>(second)));  // the same second: the latest stays
    }
    EXPECT_EQ(window.size(), 10u);
    const std::string series = *window.seriesJson(7);
    EXPECT_EQ(series.rfind("{\"t\":[120,121,122,123,124,125,126,127,128,129],", 0), 0u) << series;
    // The phase A voltage, row 0, as the last reading of each second gave it.
    EXPECT_NE(series.find("\"A相相电压\":[2120.0,2121.0,"), std::string::npos) << series;
    // A meter with no reading yet: every column, empty.
    const std::string none = *window.seriesJson(8);
    EXPECT_EQ(none.rfind("{\"t\":[],", 0), 0u) << none;
    std::size_t empty = 0;
    for (auto at = none.find(":[]"); at != std::string::npos; at = none.find(":[]", at + 1))
        ++empty;
    EXPECT_EQ(empty, 1 + tools::reading::kPageRows.size()) << none;
}

TEST(ReadingWindow, BreaksTheSeriesAfterAnOutage)
{
    tools::web::ReadingWindow window({7});
    window.add(7, 100, valuesOf(1));
    window.add(7, 101, valuesOf(2));
    window.gap(7);
    window.add(7, 110, valuesOf(3));
    window.add(7, 111, valuesOf(4));
    const std::string series = *window.seriesJson(7);
    // A time of nulls a second after the last reading before it.
    EXPECT_EQ(series.rfind("{\"t\":[100,101,102,110,111],\"A相相电压\":[1.0,2.0,null,3.0,4.0],", 0), 0u) << series;
}

TEST(ReadingWindow, ASeriesBeingFormattedHoldsNoReadingBack)
{
    tools::web::ReadingWindow window, reference;
    for (std::int64_t second = 1; second <= 300; ++second) {  // more than one block of points
        window.add(1, second, valuesOf(static_cast<double>(second)));
        reference.add(1, second, valuesOf(static_cast<double>(second)));
    }
    const std::string before = *window.seriesJson(1);
    window.add(1, 301, valuesOf(301));
    const std::string withTheNext = *window.seriesJson(1);
    ASSERT_NE(before, withTheNext);

    // A request paused in the middle of its formatting.
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false, released = false;
    window.whileFormatting = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        paused = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
    };
    window.add(1, 302, valuesOf(302));  // a new reading, so the next request formats
    reference.add(1, 301, valuesOf(301));
    reference.add(1, 302, valuesOf(302));
    auto held = std::async(std::launch::async, [&] { return *window.seriesJson(1); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return paused; })) << "the request began formatting";
    }
    // A line adds a reading meanwhile: it does not wait for the request.
    auto added = std::async(std::launch::async, [&] { window.add(1, 303, valuesOf(303)); });
    EXPECT_EQ(added.wait_for(10s), std::future_status::ready) << "the add waited for a request";
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    window.whileFormatting = nullptr;
    const std::string heldSeries = held.get();
    // The held series shows the window as it was when it was asked for.
    EXPECT_EQ(heldSeries, *reference.seriesJson(1));
    reference.add(1, 303, valuesOf(303));
    EXPECT_EQ(*window.seriesJson(1), *reference.seriesJson(1)) << "the reading added meanwhile is there now";
    // And the answer is made once per reading, however many ask.
    EXPECT_EQ(window.seriesJson(1), window.seriesJson(1));
}

}  // namespace
