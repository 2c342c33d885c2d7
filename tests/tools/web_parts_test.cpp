// The page's parts in-process: the events' queues and the charts' window,
// which no request may hold up a line with.
#include "tools/reading/quantities.h"
#include "tools/web/event_hub.h"
#include "tools/web/reading_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tools::web::Event;
using tools::web::EventHub;

Event text(const std::string& event) { return std::make_shared<const std::string>(event); }

TEST(EventHub, AClientThatFallsBehindIsDroppedAndNobodyWaits)
{
    EventHub hub(4);
    const auto slow = hub.subscribe();
    const auto keen = hub.subscribe();
    Event event;
    for (int k = 0; k < 4; ++k) {
        const Event published = text("event " + std::to_string(k));
        hub.publish(published);
        ASSERT_EQ(keen->next(event, std::chrono::steady_clock::now()), EventHub::Subscription::Next::Event);
        EXPECT_EQ(*event, "event " + std::to_string(k));
        EXPECT_EQ(event, published) << "each client holds the one event, not a copy of it";
    }
    EXPECT_FALSE(slow->dropped());
    hub.publish(text("one too many for the slow one"));
    EXPECT_TRUE(slow->dropped());
    EXPECT_EQ(slow->next(event, std::chrono::steady_clock::now() + 1s), EventHub::Subscription::Next::Ended);
    EXPECT_EQ(keen->next(event, std::chrono::steady_clock::now()), EventHub::Subscription::Next::Event);
    EXPECT_EQ(hub.subscribers(), 1u);
    EXPECT_EQ(keen->next(event, std::chrono::steady_clock::now() + 10ms), EventHub::Subscription::Next::Idle);
    hub.close();
    EXPECT_EQ(keen->next(event, std::chrono::steady_clock::now() + 1s), EventHub::Subscription::Next::Ended);
    EXPECT_EQ(hub.subscribe()->next(event, std::chrono::steady_clock::now() + 1s), EventHub::Subscription::Next::Ended);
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
    tools::web::ReadingWindow window(std::chrono::seconds(10));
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
