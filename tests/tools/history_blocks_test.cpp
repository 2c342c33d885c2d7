// Closed hours packed into blocks: every reader sees the same readings,
// field for field and in the same order, before and after, and a block
// changed on the disk is refused, not read.
#include "tests/support/changed_on_disk.h"
#include "tests/support/history_filter.h"
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tests/tools/tool_fixture.h"
#include "tools/history/history_store.h"
#include "tools/reading/profile.h"
#include "tools/reading/time_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using tools::history::HistoryError;
using tools::history::HistoryFilter;
using tools::history::HistoryStore;
using tools::history::StoredReading;

const std::int64_t kSeven = *tools::reading::epochOf(TTime{2026, 12, 18, 7, 0, 0});

TTime timeAt(std::int64_t seconds)
{
    const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    return TTime{2026, 12, 18, static_cast<std::uint8_t>(7 + h), static_cast<std::uint8_t>(m),
                 static_cast<std::uint8_t>(s)};
}

// Three meters read every 20 s from 07:00 to 09:59, with what a site's
// file meets: meter 2 under another profile from 08:30, the clock set back
// into 07:00 for a minute at 09:00, and an image that is no record.
void fill(HistoryStore& store)
{
    const auto profile = tools::reading::profileOfUnitsJson(R"({"A相相电压":{"unit":"V","scale":0.1,"precision":1}})",
                                                            "site.json");
    std::vector<std::string> images;
    std::vector<tools::history::ReadingSource> sources;
    std::vector<std::chrono::system_clock::time_point> saved;
    const auto add = [&](int meter, std::int64_t at, std::int64_t value) {
        images.push_back(imageText(recordWith(meter, sampleRegisters(static_cast<int>(value)), timeAt(at))));
        sources.push_back({"mirovantpowermeter", "/dev/ttyUSB" + std::to_string(meter), meter,
                           meter == 2 && at >= 5400 ? profile : nullptr});
        saved.push_back(std::chrono::system_clock::time_point(std::chrono::milliseconds((kSeven + at) * 1000 + at % 7)));
    };
    // First, so that what stays in the table of recent rows is not the latest.
    images.push_back("no record");
    sources.push_back({"other", "/dev/ttyS1", 9, nullptr});
    saved.push_back(std::chrono::system_clock::time_point(std::chrono::seconds(kSeven)));
    for (std::int64_t at = 0; at < 3 * 3600; at += 20) {
        for (int meter = 1; meter <= 3; ++meter)
            add(meter, at, at / 20 + meter);
        if (at == 2 * 3600)
            for (std::int64_t back = 0; back < 60; back += 20)
                add(1, back + 5, back);
    }
    std::vector<tools::history::NewRow> rows;
    for (std::size_t k = 0; k < images.size(); ++k)
        rows.push_back({sources[k], reinterpret_cast<const unsigned char*>(images[k].data()), images[k].size(), saved[k]});
    store.append(rows);
}

std::vector<StoredReading> walked(const HistoryStore& store, const HistoryFilter& filter, int batch = 37)
{
    std::vector<StoredReading> all;
    auto walk = store.walk(filter);
    for (auto rows = walk.next(batch); !rows.empty(); rows = walk.next(batch))
        all.insert(all.end(), rows.begin(), rows.end());
    return all;
}

// Every field of a reading, as one text, so that a difference shows.
std::string fields(const StoredReading& r)
{
    return std::to_string(r.row) + "|" + r.deviceType + "|" + std::to_string(r.dataId) + "|" + r.readingTime + "|" +
           (r.readingEpoch ? std::to_string(*r.readingEpoch) : "-") + "|" + r.savedAt + "|" +
           std::string(r.image.begin(), r.image.end()) + "|" + r.port + "|" + (r.unit ? std::to_string(*r.unit) : "-") +
           "|" + (r.profile ? std::to_string(*r.profile) : "-");
}

// What every reader is told of a filter, as text.
std::vector<std::string> answers(const HistoryStore& store, const HistoryFilter& filter)
{
    std::vector<std::string> said;
    for (const StoredReading& r : walked(store, filter))
        said.push_back(fields(r));
    for (const auto& span : store.spans(filter))
        said.push_back("span " + std::to_string(span.dataId) + " " + std::to_string(span.readings) + " " +
                       std::to_string(span.first.value_or(-1)) + " " + std::to_string(span.last.value_or(-1)));
    for (const auto& use : store.profileUses(filter))
        said.push_back("profile " + std::to_string(use.dataId) + " " + std::to_string(use.profile.value_or(-1)) + " " +
                       std::to_string(use.lastRow));
    return said;
}

struct FilterCase {
    const char* name;
    HistoryFilter filter;
};


const std::vector<FilterCase>& filterCases()
{
    static const std::vector<FilterCase> cases{
        {"everything", filterOf(std::nullopt, std::nullopt, std::nullopt)},
        {"a meter", filterOf(2, std::nullopt, std::nullopt)},
        {"half an hour across two", filterOf(std::nullopt, kSeven + 3600 - 900, kSeven + 3600 + 900)},
        {"a meter's hour", filterOf(1, kSeven, kSeven + 3599)},
        {"since the clock's step", filterOf(1, kSeven + 30, std::nullopt)},
        {"until halfway", filterOf(3, std::nullopt, kSeven + 5400)},
        {"nothing", filterOf(4, std::nullopt, std::nullopt)},
    };
    return cases;
}

TEST(HistoryBlocks, EveryReaderSeesTheSameReadingsOnceTheHoursArePacked)
{
    const TempPath path(".db");
    auto store = HistoryStore::openForAppend(path.path());
    fill(store);
    std::vector<std::vector<std::string>> before;
    for (const FilterCase& c : filterCases())
        before.push_back(answers(store, c.filter));
    const std::int64_t count = store.count();
    const std::int64_t lastRow = store.lastRow();
    const auto latest = store.latestReading(1);
    const auto firstAfter = store.firstReadingAfter(1, static_cast<double>(kSeven + 30));

    // 09:00 to 10:00 is not closed by 09:30: two hours of three meters,
    // each packed by a call.
    int packed = 0;
    while (store.compact(kSeven + 2 * 3600 + 1800))
        ++packed;
    EXPECT_EQ(packed, 6);
    EXPECT_EQ(count, store.count());
    for (std::size_t k = 0; k < filterCases().size(); ++k)
        EXPECT_EQ(answers(store, filterCases()[k].filter), before[k]) << filterCases()[k].name;
    // Then all of it, the latest rows and the clock's step too.
    while (store.compact(kSeven + 24 * 3600))
        ++packed;
    EXPECT_EQ(packed, 9);
    EXPECT_EQ(count, store.count());
    EXPECT_EQ(lastRow, store.lastRow());
    for (std::size_t k = 0; k < filterCases().size(); ++k)
        EXPECT_EQ(answers(store, filterCases()[k].filter), before[k]) << filterCases()[k].name;
    ASSERT_TRUE(latest && store.latestReading(1));
    EXPECT_EQ(fields(*store.latestReading(1)), fields(*latest));
    EXPECT_EQ(store.firstReadingAfter(1, static_cast<double>(kSeven + 30)), firstAfter);
    const auto reread = HistoryStore::openForReading(path.path());
    EXPECT_EQ(answers(reread, filterCases()[0].filter), before[0]) << "read by another connection";

    // A reading stored once everything is packed follows every packed one.
    const std::string image = imageText(recordWith(1, sampleRegisters(9), timeAt(3 * 3600)));
    store.append({"mirovantpowermeter", "/dev/ttyUSB1", 1}, reinterpret_cast<const unsigned char*>(image.data()),
                 image.size());
    const auto all = walked(store, {});
    ASSERT_EQ(static_cast<std::int64_t>(all.size()), count + 1);
    EXPECT_EQ(all.back().row, lastRow + 1);
    EXPECT_EQ(std::string(all.back().image.begin(), all.back().image.end()), image);
}

// An export that takes its time: the hours packed between two of its
// batches are read from their blocks, none lost and none twice.
TEST(HistoryBlocks, AWalkAcrossAPackingMissesNothing)
{
    const TempPath path(".db");
    auto store = HistoryStore::openForAppend(path.path());
    fill(store);
    const auto whole = walked(store, {});
    std::vector<std::string> seen;
    auto walk = store.walk({});
    for (auto rows = walk.next(100); !rows.empty(); rows = walk.next(100)) {
        for (const StoredReading& r : rows)
            seen.push_back(fields(r));
        store.compact(kSeven + 24 * 3600);
    }
    std::vector<std::string> expected;
    for (const StoredReading& r : whole)
        expected.push_back(fields(r));
    EXPECT_EQ(seen, expected);
}

std::int64_t countOf(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

// Four bytes of a recent row's record changed on the disk, which SQLite's
// own check passes: refused by a reader, and never packed into a block that
// would then carry them as true.
TEST(HistoryBlocks, ARecentRowChangedOnTheDiskIsRefusedAndNeverPacked)
{
    const TempPath path(".db");
    auto store = HistoryStore::openForAppend(path.path());
    fill(store);
    ASSERT_TRUE(changedOnTheDisk(path.path(), "UPDATE reading SET image = flipped(image, 40, 4) WHERE id = 100"));
    const auto expectRefused = [](const std::function<void()>& read, const char* what) {
        try {
            read();
            ADD_FAILURE() << what << " took the changed row";
        } catch (const HistoryError& refused) {
            EXPECT_NE(std::string(refused.what()).find("row 100 (data id"), std::string::npos) << refused.what();
        }
    };
    const std::int64_t stored = store.count();
    const auto reader = HistoryStore::openForReading(path.path());
    expectRefused([&] { walked(reader, {}); }, "an export");
    // The hours before the changed row's are packed; its own is not.
    expectRefused(
        [&] {
            while (store.compact(kSeven + 24 * 3600)) {
            }
        },
        "packing");
    EXPECT_EQ(countOf(path.path(), "SELECT count(*) FROM reading WHERE id = 100"), 1) << "the changed row stays a row";
    // Nothing was left half done: the file takes the next commit.
    const std::string image = imageText(recordWith(1, sampleRegisters(9), timeAt(3 * 3600)));
    store.append({"mirovantpowermeter", "/dev/ttyUSB1", 1}, reinterpret_cast<const unsigned char*>(image.data()),
                 image.size());
    EXPECT_EQ(store.count(), stored + 1);
}

struct Damage {
    const char* name;
    const char* sql;  // on the file's first block
};

class DamagedBlock : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedBlock, IsRefusedByEveryReader)
{
    const TempPath path(".db");
    {
        auto store = HistoryStore::openForAppend(path.path());
        fill(store);
        while (store.compact(kSeven + 24 * 3600)) {
        }
    }
    ASSERT_TRUE(changedOnTheDisk(path.path(), GetParam().sql));

    const auto store = HistoryStore::openForReading(path.path());
    // Each reads the block: meter 1's 07:00 hour.
    const std::vector<std::pair<const char*, std::function<void()>>> readers{
        {"an export", [&] { walked(store, {}); }},
        {"an export of the hour", [&] { walked(store, filterOf(std::nullopt, kSeven, kSeven + 3599)); }},
        {"a period's spans", [&] { store.spans(filterOf(std::nullopt, kSeven + 1800, std::nullopt)); }},
    };
    for (const auto& [name, read] : readers) {
        try {
            read();
            ADD_FAILURE() << name << " read a damaged block";
        } catch (const HistoryError& refused) {
            EXPECT_NE(std::string(refused.what()).find("is damaged"), std::string::npos) << refused.what();
        }
    }
    Process exported(benchHost({"history", path.path()}));
    EXPECT_EQ(exported.wait(), 2);
    EXPECT_NE(exported.err().find("'s readings from 2026-12-18"), std::string::npos) << exported.err();
    EXPECT_NE(exported.err().find("is damaged"), std::string::npos) << exported.err();
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, DamagedBlock,
    ::testing::Values(
        Damage{"AByteOfItsBody", "UPDATE block SET body = flipped(body, 400, 1) WHERE id = 1"},
        Damage{"ItsLastByte", "UPDATE block SET body = flipped(body, length(body) - 1, 1) WHERE id = 1"},
        Damage{"ItsChecksum", "UPDATE block SET checksum = checksum + 1 WHERE id = 1"},
        // Its readings would be filed under another meter.
        Damage{"ItsMeter", "UPDATE block SET data_id = 3 WHERE id = 1"},
        Damage{"ItsRows", "UPDATE block SET first_row = first_row + 3 WHERE id = 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
