// The report of a stored history, in-process: its figures from a history
// of known readings.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tools/reading/quantities.h"
#include "tools/web/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using tools::history::HistoryStore;

// The report's data, as its page gets it.
Json::Value reportData(const HistoryStore& store, const tools::history::HistoryFilter& filter,
                       tools::web::ReportSummary& summary)
{
    std::ostringstream html;
    summary = tools::web::writeReport(store, filter, "a night", html);
    const std::string text = html.str();
    const std::string marker = "const REPORT = ";
    const auto start = text.find(marker) + marker.size();
    return parseJson(text.substr(start, text.find(";\n</script>", start) - start));
}

void store(HistoryStore& history, std::int32_t dataId, int offset, const TTime& at)
{
    const std::string image = imageText(recordWith(dataId, sampleRegisters(offset), at));
    history.append({"mirovantpowermeter", "/dev/ttyUSB0", dataId}, reinterpret_cast<const unsigned char*>(image.data()),
                   image.size());
}

TEST(Report, GivesEachMeterTheLeastMeanAndGreatestOfEveryQuantity)
{
    const TempPath path(".db");
    auto history = HistoryStore::openForAppend(path.path());
    for (int k = 0; k < 3; ++k)
        store(history, 7, 10 * k, TTime{2026, 12, 18, 7, 0, static_cast<std::uint8_t>(k)});
    store(history, 8, 0, TTime{2026, 12, 18, 7, 0, 0});
    tools::web::ReportSummary summary;
    const Json::Value report = reportData(history, {}, summary);
    EXPECT_EQ(summary.readings, 4);
    EXPECT_EQ(summary.meters, 2);
    EXPECT_FALSE(summary.reduced);
    ASSERT_EQ(report["meters"].size(), 2u);
    const Json::Value& meter = report["meters"][0];
    EXPECT_EQ(meter["dataId"], 7);
    EXPECT_EQ(meter["readings"], 3);
    ASSERT_EQ(meter["table"].size(), kMeterSignals.size());
    for (Json::ArrayIndex k = 0; k < meter["table"].size(); ++k) {
        const Json::Value& row = meter["table"][k];
        const MeterSignal& signal = kMeterSignals[k];
        const double least = signalValue(sampleRegister(signal.index, 0), signal.divisor);
        const double greatest = signalValue(sampleRegister(signal.index, 20), signal.divisor);
        const double middle = signalValue(sampleRegister(signal.index, 10), signal.divisor);
        EXPECT_EQ(row["name"], signal.key);
        EXPECT_EQ(row["min"].asDouble(), least) << signal.key;
        EXPECT_EQ(row["max"].asDouble(), greatest) << signal.key;
        EXPECT_DOUBLE_EQ(row["mean"].asDouble(), (least + middle + greatest) / 3) << signal.key;
    }
    // A chart column for every quantity the report draws, a point a reading.
    EXPECT_EQ(meter["charts"]["t"].size(), 3u);
    for (const std::size_t row : tools::reading::kReportRows)
        EXPECT_EQ(meter["charts"][tools::reading::deviceName(row)].size(), 3u);
    EXPECT_EQ(report["quantities"]["groups"].size(), tools::reading::kGroups.size());

    // A filter keeps one meter.
    tools::history::HistoryFilter one;
    one.dataId = 8;
    EXPECT_EQ(reportData(history, one, summary)["meters"].size(), 1u);
    EXPECT_EQ(summary.readings, 1);
}

TEST(Report, DrawsALongHistoryFromTheExtremesOfEachStretchSoASpikeSurvives)
{
    const TempPath path(".db");
    auto history = HistoryStore::openForAppend(path.path());
    // An hour and a half a second apart, with one spike in the middle.
    const int readings = 5400;
    std::vector<tools::history::NewRow> rows;
    std::vector<std::string> images;
    for (int k = 0; k < readings; ++k) {
        const TTime at{2026, 12, 18, static_cast<std::uint8_t>(k / 3600), static_cast<std::uint8_t>(k / 60 % 60),
                       static_cast<std::uint8_t>(k % 60)};
        images.push_back(imageText(recordWith(7, sampleRegisters(k == 2700 ? 5000 : 0), at)));
    }
    for (const std::string& image : images)
        rows.push_back({{"mirovantpowermeter", "/dev/ttyUSB0", 7},
                        reinterpret_cast<const unsigned char*>(image.data()),
                        image.size(),
                        std::chrono::system_clock::now()});
    history.append(rows);
    tools::web::ReportSummary summary;
    const Json::Value report = reportData(history, {}, summary);
    EXPECT_TRUE(summary.reduced);
    const Json::Value& charts = report["meters"][0]["charts"];
    EXPECT_LE(charts["t"].size(), 2 * tools::web::kReportBuckets);
    const Json::Value& voltage = charts["A相相电压"];
    double greatest = 0;
    for (const Json::Value& value : voltage)
        greatest = std::max(greatest, value.asDouble());
    EXPECT_EQ(greatest, static_cast<double>(sampleRegister(0, 5000))) << "the spike is on the chart";
}

}  // namespace
