// Rounds completing on one host thread while others ask for the snapshot:
// every answer shows one whole reading. Meant to run under ThreadSanitizer.
#include "tests/support/device_answers.h"
#include "tests/support/meter_fixture.h"
#include "tests/support/watchdog.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::string text801(KvelSPDevice& meter)
{
    // A round may complete between the two requests and the text may grow,
    // but not at every try.
    const auto text = snapshotTextOf(meter, 100);
    if (!text)
        ADD_FAILURE() << "801 refused 100 times in a row with a buffer of the size it asked for";
    return text.value_or("null");
}

// The round whose reading a snapshot shows, or -1 if it mixes rounds.
int roundShown(const Json::Value& snapshot, std::time_t start)
{
    const int round = static_cast<int>(snapshot["A相相电压"].asDouble());
    for (const auto& name : snapshot.getMemberNames()) {
        if (name == "更新时间")
            continue;
        const double value = snapshot[name].asDouble();
        if (value != static_cast<float>(round) && value != double(float(round) / 1000.0f))
            return -1;
    }
    // Round r is taken at start + r seconds.
    const std::time_t at = start + round;
    std::tm fields{};
    gmtime_r(&at, &fields);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d-%d-%d %d:%d:%d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return snapshot["更新时间"].asString() == expected ? round : -1;
}

TEST_F(MeterTest, SnapshotsNeverMixTwoRounds)
{
    // Rounds go on until the readers have seen enough of them. They keep
    // pace with the answers (a few dozen rounds an answer at most), so that a
    // slow machine, or qemu, gets its answers however fast the rounds run;
    // registers are 16 bits, which bounds the rounds. The counters are
    // relaxed so they add no ordering between the threads that could hide a
    // race from ThreadSanitizer.
    constexpr int kMaxRounds = 60000;
    constexpr int kRoundsAnAnswer = 50;
    constexpr int kWantedAnswers = 300;
    fake_clock::freeze(kNewYearsEve);
    host::setRecording(false);

    std::atomic<bool> done{false};
    std::atomic<int> readersStarted{0};
    std::atomic<int> mixed{0}, answers{0};
    std::atomic<const Json::Value*> firstAddress{nullptr};
    std::atomic<bool> addressMoved{false};

    // A lock held across a host call, or a reader that never gets the lock,
    // would otherwise hang here until ctest's own limit.
    const Watchdog watchdog(std::chrono::seconds(240), "rounds racing snapshot requests");
    std::thread rounds([&] {
        while (readersStarted.load(std::memory_order_relaxed) < 3)
            std::this_thread::yield();
        testing::internal::CaptureStdout();
        for (int r = 1; r <= kMaxRounds && (answers.load(std::memory_order_relaxed) < kWantedAnswers || r < 100); ++r) {
            while (r > kRoundsAnAnswer * (answers.load(std::memory_order_relaxed) + 2))
                std::this_thread::yield();
            fake_clock::advance(1);
            completeRound(registerBlock([r](int) { return r; }));
        }
        testing::internal::GetCapturedStdout();
        done.store(true, std::memory_order_relaxed);
    });
    std::thread text([&] {
        readersStarted.fetch_add(1, std::memory_order_relaxed);
        int last = 0;
        while (!done.load(std::memory_order_relaxed)) {
            const Json::Value snapshot = parseJson(text801(*meter));
            if (snapshot.isNull())
                continue;
            const int shown = roundShown(snapshot, kNewYearsEve);
            if (shown < last)
                ++mixed;  // older than one already seen, or mixed
            last = std::max(last, shown);
            answers.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread object([&] {
        readersStarted.fetch_add(1, std::memory_order_relaxed);
        while (!done.load(std::memory_order_relaxed)) {
            const Json::Value* address = snapshotObject();
            const Json::Value* expected = nullptr;
            if (!firstAddress.compare_exchange_strong(expected, address) && expected != address)
                addressMoved = true;
        }
    });
    std::thread query([&] {
        readersStarted.fetch_add(1, std::memory_order_relaxed);
        while (!done.load(std::memory_order_relaxed)) {
            try {
                meter->Get_Value(0, "x");
            } catch (const std::out_of_range&) {
            }
        }
    });
    rounds.join();
    text.join();
    object.join();
    query.join();
    host::setRecording(true);

    EXPECT_EQ(mixed, 0);
    EXPECT_GE(answers, kWantedAnswers);
    EXPECT_FALSE(addressMoved);
    // With every thread done, the object at the address is the last round's.
    EXPECT_EQ(roundShown(parseJson(text801(*meter)), kNewYearsEve), roundShown(*snapshotObject(), kNewYearsEve));
}

}  // namespace
