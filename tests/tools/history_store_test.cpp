// The history file as its readers use it, in-process: every filter is
// answered through an index, so that a meter's hour costs the same in a
// year of a site as in a day of it.
#include "tests/support/history_filter.h"
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tools/history/history_store.h"
#include "tools/reading/time_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tools::history::HistoryFilter;
using tools::history::HistoryStore;

struct PlanCase {
    const char* name;
    HistoryFilter filter;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class QueryPlans : public ::testing::TestWithParam<PlanCase> {};


TEST_P(QueryPlans, EveryBoundIsAnsweredThroughAnIndex)
{
    const TempPath path(".db");
    auto store = HistoryStore::openForAppend(path.path());
    for (int k = 0; k < 50; ++k) {
        const std::string image =
            imageText(recordWith(k % 5, sampleRegisters(k), TTime{2026, 12, 18, 7, 0, static_cast<std::uint8_t>(k)}));
        store.append({"mirovantpowermeter", "/dev/ttyUSB0", k % 5}, reinterpret_cast<const unsigned char*>(image.data()),
                     image.size());
    }
    const HistoryFilter& filter = GetParam().filter;
    const std::vector<std::string> plans = store.queryPlans(filter);
    ASSERT_FALSE(plans.empty());
    for (const std::string& line : plans) {
        const std::string query = line.substr(0, line.find(':'));
        const std::string step = line.substr(query.size() + 2);
        // The readings and the changes, which grow with the file; not the
        // plan's structure (a sort, an OR, a list) or the runs, a row a run.
        if (step.find(" reading ") == std::string::npos && step.find(" meter_event ") == std::string::npos &&
            step.find(" block ") == std::string::npos)
            continue;
        if (!filter.dataId && !filter.since && !filter.until &&
            (query == "spans" || query == "changes" || query == "profiles" || query == "blocks"))
            continue;  // every meter's every row: read whole, as it must be
        EXPECT_EQ(step.rfind("SEARCH ", 0), 0u) << line;
        // Searched by what the filter names: a meter's rows among all, a
        // period's among all.
        // Blocks packed since a walk last looked: the newest few.
        if (query == "new blocks") {
            EXPECT_NE(step.find("rowid>?"), std::string::npos) << line;
        } else if (filter.dataId) {
            EXPECT_NE(step.find("data_id=?"), std::string::npos) << line;
        } else if ((filter.since || filter.until) && (query == "bounds" || query == "spans" || query == "profiles")) {
            EXPECT_NE(step.find("reading_epoch"), std::string::npos) << line;
        } else if ((filter.since || filter.until) && query == "blocks") {
            EXPECT_NE(step.find("min_epoch"), std::string::npos) << line;
        }
        EXPECT_TRUE(step.find(" USING INDEX ") != std::string::npos ||
                    step.find(" USING COVERING INDEX ") != std::string::npos ||
                    step.find(" USING INTEGER PRIMARY KEY ") != std::string::npos)
            << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, QueryPlans,
    ::testing::Values(PlanCase{"None", filterOf(std::nullopt, std::nullopt, std::nullopt)},
                      PlanCase{"AMeter", filterOf(3, std::nullopt, std::nullopt)},
                      PlanCase{"Since", filterOf(std::nullopt, 1000, std::nullopt)},
                      PlanCase{"Until", filterOf(std::nullopt, std::nullopt, 2000000000)},
                      PlanCase{"APeriod", filterOf(std::nullopt, 1000, 2000000000)},
                      PlanCase{"AMetersHour", filterOf(3, 1000, 4600)},
                      PlanCase{"AMeterSince", filterOf(3, 1000, std::nullopt)}),
    [](const auto& info) { return std::string(info.param.name); });

// What the walk gives for a filter is what the filter keeps, in the order
// of saving, whatever the batch.
TEST(HistoryStore, AWalkByAMetersPeriodKeepsItsRowsInTheirOrder)
{
    const TempPath path(".db");
    auto store = HistoryStore::openForAppend(path.path());
    // Three meters, a reading each a second; then the clock set back, so
    // that later rows carry earlier times.
    std::vector<std::string> images;
    std::vector<tools::history::NewRow> rows;
    for (int k = 0; k < 90; ++k) {
        const int second = k < 60 ? k : k - 45;
        images.push_back(imageText(recordWith(k % 3, sampleRegisters(k), TTime{2026, 12, 18, 7, 0, static_cast<std::uint8_t>(second)})));
    }
    for (const std::string& image : images)
        rows.push_back({{"mirovantpowermeter", "/dev/ttyUSB0", 1}, reinterpret_cast<const unsigned char*>(image.data()),
                        image.size(), std::chrono::system_clock::now()});
    store.append(rows);
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 12, 18, 7, 0, 0});
    // Meter 1 from 07:00:20 to 07:00:30: three rows before the step and
    // three after it.
    const HistoryFilter filter = filterOf(1, start + 20, start + 30);
    std::vector<std::int64_t> walked;
    auto walk = store.walk(filter);
    for (auto batch = walk.next(3); !batch.empty(); batch = walk.next(3))
        for (const auto& reading : batch)
            walked.push_back(reading.row);
    EXPECT_EQ(walked, (std::vector<std::int64_t>{23, 26, 29, 68, 71, 74}));
}

}  // namespace
