// Hours older than a run keeps readings: each meter's minutes' aggregates
// in their stead, every reader finding them where the readings were, and
// saying that they are.
#include "tests/support/changed_on_disk.h"
#include "tests/support/history_filter.h"
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tests/tools/tool_fixture.h"
#include "tools/history/history_store.h"
#include "tools/reading/quantities.h"
#include "tools/reading/time_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tools::history::HistoryError;
using tools::history::HistoryStore;
using tools::history::StoredReading;

const std::int64_t kSeven = *tools::reading::epochOf(TTime{2026, 12, 18, 7, 0, 0});
constexpr std::int64_t kEvery = 5;  // seconds between readings

TTime timeAt(std::int64_t seconds)
{
    return TTime{2026, 12, 18, static_cast<std::uint8_t>(7 + seconds / 3600),
                 static_cast<std::uint8_t>(seconds / 60 % 60), static_cast<std::uint8_t>(seconds % 60)};
}

// Register k of meter `meter`'s reading at `at`: each moves its own way
// within a minute, so that least, mean and most differ.
std::vector<std::uint16_t> registersAt(int meter, std::int64_t at)
{
    std::vector<std::uint16_t> registers = sampleRegisters(meter);
    for (std::size_t k = 0; k < registers.size(); ++k)
        registers[k] = static_cast<std::uint16_t>(registers[k] + (at * (k + 1) * 7 + meter) % 97);
    return registers;
}

// Two meters read every 5 s from 07:00 to 09:59, the first hour of meter 2
// also with a reading whose image is no record.
void fill(HistoryStore& store)
{
    std::vector<std::string> images;
    std::vector<tools::history::ReadingSource> sources;
    std::vector<std::chrono::system_clock::time_point> saved;
    for (std::int64_t at = 0; at < 3 * 3600; at += kEvery)
        for (int meter = 1; meter <= 2; ++meter) {
            images.push_back(imageText(recordWith(meter, registersAt(meter, at), timeAt(at))));
            sources.push_back({"mirovantpowermeter", "/dev/ttyUSB" + std::to_string(meter), meter, nullptr});
            saved.push_back(std::chrono::system_clock::time_point(std::chrono::seconds(kSeven + at)));
        }
    std::vector<tools::history::NewRow> rows;
    for (std::size_t k = 0; k < images.size(); ++k)
        rows.push_back({sources[k], reinterpret_cast<const unsigned char*>(images[k].data()), images[k].size(), saved[k]});
    store.append(rows);
    while (store.compact(kSeven + 4 * 3600)) {
    }
}

std::vector<StoredReading> walked(const HistoryStore& store, const tools::history::HistoryFilter& filter,
                                  const std::function<void()>& between = {})
{
    std::vector<StoredReading> all;
    auto walk = store.walk(filter);
    for (auto rows = walk.next(50); !rows.empty(); rows = walk.next(50)) {
        all.insert(all.end(), rows.begin(), rows.end());
        if (between)
            between();
    }
    return all;
}

std::uint16_t registerOf(const StoredReading& reading, std::size_t row)
{
    return imageRegister(reading.image.data(), kMeterSignals[row].index);
}

TEST(Retention, KeepsEachMinuteOfAnOldHourAsItsLeastMeanMostAndLast)
{
    const TempPath path(".db");
    auto store = HistoryStore::openForAppend(path.path());
    fill(store);
    const auto before = walked(store, filterOf(std::nullopt, std::nullopt, std::nullopt));
    // Kept until 09:00: the hours of 07 and 08 are kept as minutes.
    int expired = 0;
    while (store.expire(kSeven + 2 * 3600 + 59))
        ++expired;
    EXPECT_EQ(expired, 4) << "an hour of each meter at a time";
    EXPECT_FALSE(store.expire(kSeven + 2 * 3600 + 59)) << "nothing is aggregated twice";

    const auto after = walked(store, filterOf(std::nullopt, std::nullopt, std::nullopt));
    // The readings of each meter's minute, as they were.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<const StoredReading*>> minutes;
    for (const StoredReading& reading : before)
        if (*reading.readingEpoch < kSeven + 2 * 3600)
            minutes[{reading.dataId, *reading.readingEpoch / 60}].push_back(&reading);
    ASSERT_EQ(minutes.size(), 2u * 120u);
    std::size_t aggregates = 0, asRead = 0;
    std::int64_t lastRow = 0;
    for (const StoredReading& reading : after) {
        EXPECT_GT(reading.row, lastRow) << "in the order of saving";
        lastRow = reading.row;
        if (!reading.minute) {
            EXPECT_GE(*reading.readingEpoch, kSeven + 2 * 3600) << "only the kept hour stays as read";
            ++asRead;
            continue;
        }
        ++aggregates;
        const auto& minute = minutes.at({reading.dataId, *reading.readingEpoch / 60});
        const StoredReading& last = *minute.back();
        SCOPED_TRACE("data id " + std::to_string(reading.dataId) + " at " + reading.readingTime);
        EXPECT_EQ(reading.row, last.row) << "in the place of the minute's last reading";
        EXPECT_EQ(reading.readingTime, last.readingTime);
        EXPECT_EQ(reading.port, last.port);
        EXPECT_EQ(reading.minute->readings, static_cast<std::int64_t>(minute.size()));
        EXPECT_EQ(reading.minute->readings, 60 / kEvery);
        for (std::size_t row = 0; row < kMeterSignals.size(); ++row) {
            std::uint16_t least = 0xffff, most = 0;
            double sum = 0;
            for (const StoredReading* one : minute) {
                least = std::min(least, registerOf(*one, row));
                most = std::max(most, registerOf(*one, row));
                sum += registerOf(*one, row);
            }
            EXPECT_EQ(reading.minute->least[row], least) << kMeterSignals[row].key;
            EXPECT_EQ(reading.minute->most[row], most) << kMeterSignals[row].key;
            EXPECT_EQ(reading.minute->last[row], registerOf(last, row)) << kMeterSignals[row].key;
            const bool counter = tools::reading::counts(tools::reading::viewOf(row).dimension);
            const auto expected =
                counter ? registerOf(last, row) : static_cast<std::uint16_t>(std::lround(sum / double(minute.size())));
            EXPECT_EQ(registerOf(reading, row), expected) << kMeterSignals[row].key << (counter ? ": last" : ": mean");
        }
    }
    EXPECT_EQ(aggregates, 2u * 120u);
    EXPECT_EQ(asRead, 2u * 3600u / kEvery);

    const auto spans = store.minuteSpans(filterOf(std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(spans.size(), 2u);
    for (const auto& span : spans) {
        EXPECT_EQ(span.minutes, 120);
        EXPECT_EQ(span.first, kSeven + 55);
        EXPECT_EQ(span.last, kSeven + 2 * 3600 - 5);
    }
    EXPECT_TRUE(store.minuteSpans(filterOf(1, kSeven + 2 * 3600, std::nullopt)).empty())
        << "the kept hour holds none";
    // A reopened file reads the same.
    const auto reader = HistoryStore::openForReading(path.path());
    EXPECT_EQ(walked(reader, filterOf(2, kSeven + 1800, kSeven + 1859)).size(), 1u);
}

// An export that takes its time while the run aggregates what it is still
// to read hands out each minute once, in order, and loses no time.
TEST(Retention, AWalkAcrossAggregatingLosesNothingAndRepeatsNothing)
{
    const TempPath path(".db");
    auto store = HistoryStore::openForAppend(path.path());
    fill(store);
    const auto reader = HistoryStore::openForReading(path.path());
    const auto all = walked(reader, filterOf(1, std::nullopt, std::nullopt), [&] { store.expire(kSeven + 3 * 3600); });
    std::int64_t lastRow = 0, lastEpoch = 0;
    std::set<std::int64_t> minutesSeen;
    for (const StoredReading& reading : all) {
        ASSERT_GT(reading.row, lastRow);
        ASSERT_GE(*reading.readingEpoch, lastEpoch);
        lastRow = reading.row;
        lastEpoch = *reading.readingEpoch;
        minutesSeen.insert(*reading.readingEpoch / 60);
    }
    EXPECT_EQ(minutesSeen.size(), 180u) << "every minute of the three hours, as read or as its aggregate";
    EXPECT_EQ(all.back().row, walked(reader, filterOf(1, std::nullopt, std::nullopt)).back().row);
}

// A changed byte of what a minute spread over is refused as a changed byte
// of the readings is, and nothing is aggregated from a damaged block.
TEST(Retention, AChangedByteOfTheMinutesIsRefusedAtRead)
{
    const TempPath path(".db");
    {
        auto store = HistoryStore::openForAppend(path.path());
        fill(store);
        ASSERT_TRUE(store.expire(kSeven + 3600));
    }
    ASSERT_TRUE(changedOnTheDisk(path.path(), "UPDATE block SET minutes = flipped(minutes, 10, 1) WHERE minutes IS NOT NULL"));
    const auto reader = HistoryStore::openForReading(path.path());
    try {
        walked(reader, filterOf(1, kSeven, kSeven + 3599));
        ADD_FAILURE() << "the damaged minutes were read";
    } catch (const HistoryError& error) {
        EXPECT_NE(std::string(error.what()).find("the block of data id 1's readings from"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("spreads do not match their checksum"), std::string::npos)
            << error.what();
    }
    // The other meter's hour is read, and aggregated.
    EXPECT_EQ(walked(reader, filterOf(2, kSeven, kSeven + 3599)).size(), 3600u / kEvery);
    auto store = HistoryStore::openForAppend(path.path());
    EXPECT_TRUE(store.expire(kSeven + 3600));
    EXPECT_EQ(walked(reader, filterOf(2, kSeven, kSeven + 3599)).size(), 60u);
}

}  // namespace

namespace {

TTime localCalendarOf(std::int64_t epoch)
{
    const time_t at = static_cast<time_t>(epoch);
    tm parts{};
    localtime_r(&at, &parts);
    return TTime{static_cast<std::uint16_t>(parts.tm_year + 1900), static_cast<std::uint8_t>(parts.tm_mon + 1),
                 static_cast<std::uint8_t>(parts.tm_mday), static_cast<std::uint8_t>(parts.tm_hour),
                 static_cast<std::uint8_t>(parts.tm_min), static_cast<std::uint8_t>(parts.tm_sec)};
}

// Told by its command line, or by its site file read again.
enum class ToldBy { CommandLine, SiteFileOnReload };

class RunRetention : public ::testing::TestWithParam<ToldBy> {};

// A run told to keep a day packs, then aggregates, what a file holds of
// three days ago, and the exports and the report say which rows are
// minutes; a day's readings are left as read.
TEST_P(RunRetention, KeepsOldHoursAsMinutesAndTheOutputsSaySo)
{
    const TempPath path(".db");
    const auto now = std::chrono::system_clock::now();
    const std::int64_t old = tools::reading::epochSecond(now) / 3600 * 3600 - 3 * 86400;
    {
        auto store = HistoryStore::openForAppend(path.path());
        std::vector<std::string> images;
        for (std::int64_t at = 0; at < 3600; at += 10)
            images.push_back(imageText(recordWith(1, registersAt(1, at), localCalendarOf(old + at))));
        std::vector<tools::history::NewRow> rows;
        const tools::history::ReadingSource source{"mirovantpowermeter", "/dev/ttyUSB0", 1, nullptr};
        for (std::size_t k = 0; k < images.size(); ++k)
            rows.push_back({source, reinterpret_cast<const unsigned char*>(images[k].data()), images[k].size(),
                            std::chrono::system_clock::time_point(std::chrono::seconds(old + 10 * std::int64_t(k)))});
        store.append(rows);
    }
    MeterSim sim;
    const std::string siteLines = R"({"lines": [{"port": ")" + sim.port() + R"(", "meters": [{"unit": 1}]}])";
    const TempFile site(siteLines + "}", ".json");
    const bool reloaded = GetParam() == ToldBy::SiteFileOnReload;
    Process host(benchHost(reloaded ? std::vector<std::string>{"--config", site.path(), "--interval", "0.05",
                                                               "--history", path.path()}
                                    : std::vector<std::string>{"--port", sim.port(), "--interval", "0.05",
                                                               "--history", path.path(), "--keep", "1"}));
    if (reloaded) {
        ASSERT_TRUE(host.waitForLines(3)) << host.err();
        ASSERT_TRUE(HistoryStore::openForReading(path.path()).minuteSpans({}).empty()) << "kept for ever until told";
        std::ofstream(site.path()) << siteLines << R"(, "keep": 1})";
        host.signal(SIGHUP);
        ASSERT_TRUE(host.waitForSaying(": readings are kept as read for 1 day from now on, older hours as minutes' "
                                       "aggregates"))
            << host.err();
    }
    // The run packs the old hour, then keeps it as minutes, beside its polling.
    const bool kept = host.waitForSaying(": hours older than 1 day are kept as minutes' aggregates from now on", 30s);
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();
    ASSERT_TRUE(kept) << "the old hour kept as minutes within 30 s: " << host.err();
    EXPECT_FALSE(HistoryStore::openForReading(path.path()).minuteSpans({}).empty());

    Process csv(benchHost({"history", path.path()}));
    ASSERT_EQ(csv.wait(), 0) << csv.err();
    const auto lines = linesOf(csv.out());
    ASSERT_GT(lines.size(), 1u + 60u) << csv.out();
    EXPECT_EQ(lines[0].substr(lines[0].size() - 19), ",minute_of_readings");
    for (std::size_t k = 1; k < lines.size(); ++k)
        EXPECT_EQ(lines[k].substr(lines[k].rfind(',')), k <= 60 ? ",6" : ",") << lines[k];

    Process jsonl(benchHost({"history", path.path(), "--jsonl", "--data-id", "1"}));
    ASSERT_EQ(jsonl.wait(), 0) << jsonl.err();
    const auto objects = linesOf(jsonl.out());
    ASSERT_EQ(objects.size(), lines.size() - 1);
    EXPECT_NE(objects.front().find(",\"minute\":{\"last\":{"), std::string::npos) << objects.front();
    EXPECT_NE(objects.front().find("},\"readings\":6}"), std::string::npos) << objects.front();
    EXPECT_EQ(objects.back().find("\"minute\""), std::string::npos) << "a reading as read: " << objects.back();

    const TempPath report(".html");
    Process html(benchHost({"history", path.path(), "--html", report.path()}));
    ASSERT_EQ(html.wait(), 0) << html.err();
    EXPECT_NE(fileContents(report.path()).find("\"minutes\":{\"first\":" + std::to_string(old + 50) +
                                               ",\"last\":" + std::to_string(old + 3590) + ",\"minutes\":60}"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Retention, RunRetention, ::testing::Values(ToldBy::CommandLine, ToldBy::SiteFileOnReload),
                         [](const auto& info) {
                             return info.param == ToldBy::CommandLine ? "CommandLine" : "SiteFileOnReload";
                         });

}  // namespace
