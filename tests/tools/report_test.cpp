// The report of a stored history, in-process: its figures from a history
// of known readings.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tools/reading/quantities.h"
#include "tools/reading/time_text.h"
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
    // The summary is replaced on each call, so a test that reuses one sees the figures of its
    // latest report.
    summary = tools::web::writeReport(store, filter, "a night", html);
    const std::string text = html.str();
    const std::string marker = "const REPORT = ";
    const auto start = text.find(marker) + marker.size();
    // The end is looked for from the start of the data, so the close of an earlier script in the
    // page cannot be taken for it.
    return parseJson(text.substr(start, text.find(";\n</script>", start) - start));
}

void store(HistoryStore& history, std::int32_t dataId, int offset, const TTime& at)
{
    // The image is kept in a variable because append is given a bare pointer and a size, which
    // must stay valid during the call.
    const std::string image = imageText(recordWith(dataId, sampleRegisters(offset), at));
    history.append({"mirovantpowermeter", "/dev/ttyUSB0", dataId}, reinterpret_cast<const unsigned char*>(image.data()),
                   image.size());
}

TEST(Report, GivesEachMeterTheLeastMeanAndGreatestOfEveryQuantity)
{
    const TempPath path(".db");
    auto history = HistoryStore::openForAppend(path.path());
    // Meter 7 gets three readings with the registers shifted by 0, 10 and 20, so its least, mean
    // and greatest are known beforehand. Meter 8 gets a single reading, to show that the two are
    // kept apart.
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
        // Relies on sampleRegister growing with the offset: offset 0 must give the least value and
        // offset 20 the greatest. Those two are compared exactly, while the mean, which is added
        // up and divided, may differ in its last bits.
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
    // Columns go by the device's name for the quantity, and each must be as long as the time
    // column "t" for the points to line up.
    for (const std::size_t row : tools::reading::kReportRows)
        EXPECT_EQ(meter["charts"][tools::reading::deviceName(row)].size(), 3u);
    EXPECT_EQ(report["quantities"]["groups"].size(), tools::reading::kGroups.size());

    // A filter keeps one meter.
    tools::history::HistoryFilter one;
    // Set to 8, the filter leaves one meter and its one reading both in the page's data and in the
    // summary.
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
    // The rows hold bare pointers into the images, so this second loop starts only when all images
    // are in place: a growing vector may move its strings, and the pointers would then lead
    // nowhere.
    for (const std::string& image : images)
        rows.push_back({{"mirovantpowermeter", "/dev/ttyUSB0", 7},
                        reinterpret_cast<const unsigned char*>(image.data()),
                        image.size(),
                        std::chrono::system_clock::now()});
    // All rows go in with a single call rather than 5400 separate ones.
    history.append(rows);
    tools::web::ReportSummary summary;
    const Json::Value report = reportData(history, {}, summary);
    EXPECT_TRUE(summary.reduced);
    const Json::Value& charts = report["meters"][0]["charts"];
    // The limit is two points for each bucket, enough for both extremes of a stretch.
    EXPECT_LE(charts["t"].size(), 2 * tools::web::kReportBuckets);
    const Json::Value& voltage = charts["A相相电压"];
    // Averaging would flatten a spike one reading long. Its full value on the chart shows that the
    // extremes were kept.
    double greatest = 0;
    for (const Json::Value& value : voltage)
        greatest = std::max(greatest, value.asDouble());
    EXPECT_EQ(greatest, static_cast<double>(sampleRegister(0, 5000))) << "the spike is on the chart";
}

// A reading of `dataId` at 07:MM:SS with its active energy register
// holding `energy`.
void storeAt(HistoryStore& history, std::int32_t dataId, int minute, int second, std::uint16_t energy)
{
    auto registers = sampleRegisters();
    // The register is found through the signal's name, so the test does not depend on where the
    // energy stands in the block.
    registers[kMeterSignals[signalRow("有功电能测量")].index] = energy;
    const TTime at{2026, 12, 18, 7, static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
    const std::string image = imageText(recordWith(dataId, registers, at));
    history.append({"mirovantpowermeter", "/dev/ttyUSB0", dataId}, reinterpret_cast<const unsigned char*>(image.data()),
                   image.size());
}

double epochAt(int minute, int second)
{
    // The base is read as local time, like the times in the records, so both agree in whatever
    // zone the test runs. epochAt(10, 5) is 07:10:05, 605 seconds after it.
    return static_cast<double>(*tools::reading::parseLocalTime("2026-12-18 07:00:00") + 60 * minute + second);
}

// Turns a raw count into the published unit with the signal's own divisor, as the expected figures
// need.
double energyOf(std::uint16_t count) { return signalValue(count, kMeterSignals[signalRow("有功电能测量")].divisor); }

TEST(Report, TellsEachMetersOutagesAvailabilityAndEnergy)
{
    const TempPath path(".db");
    auto history = HistoryStore::openForAppend(path.path());
    // Meter 7 read every second but from 07:00:20 to 07:00:40, when it
    // timed out.
    for (int second = 0; second < 60; ++second) {
        // The outage is told by two changes of state, one to "silent" at second 20 and one back to
        // "reading" at second 40. The second carries the 20 failed polls that the report has to
        // show.
        if (second == 20)
            history.append({}, {{7, "/dev/ttyUSB0", 7, std::chrono::system_clock::from_time_t(static_cast<std::time_t>(epochAt(0, 20))), "silent",
                                 "time-out", 1}});
        if (second == 40)
            history.append({}, {{7, "/dev/ttyUSB0", 7, std::chrono::system_clock::from_time_t(static_cast<std::time_t>(epochAt(0, 40))),
                                 "reading", "", 20}});
        if (second < 20 || second >= 40)
            storeAt(history, 7, 0, second, static_cast<std::uint16_t>(1000 + second));
    }
    // Meter 8's counter wraps, falls once, and no run polls it for ten
    // minutes.
    const std::vector<std::uint16_t> counts{65000, 65500, 100, 200, 150, 300};
    for (std::size_t k = 0; k < counts.size(); ++k)
        storeAt(history, 8, k + 1 < counts.size() ? 0 : 10, static_cast<int>(k), counts[k]);

    tools::web::ReportSummary summary;
    const Json::Value report = reportData(history, {}, summary);
    EXPECT_EQ(summary.outages, 1);
    ASSERT_EQ(report["meters"].size(), 2u);
    const Json::Value& seven = report["meters"][0];
    ASSERT_EQ(seven["outages"].size(), 1u);
    EXPECT_EQ(seven["outages"][0]["from"].asDouble(), epochAt(0, 20));
    EXPECT_EQ(seven["outages"][0]["to"].asDouble(), epochAt(0, 40));
    EXPECT_EQ(seven["outages"][0]["kind"], "time-out");
    EXPECT_EQ(seven["outages"][0]["failedPolls"], 20);
    // From the first reading at second 0 to the last at second 59 are 59 seconds, of which 20 were
    // lost, so about 0.66 is left.
    EXPECT_DOUBLE_EQ(seven["availability"].asDouble(), 1 - 20.0 / 59.0);
    // The line breaks where the outage began.
    const Json::Value& charts = seven["charts"];
    ASSERT_EQ(charts["t"].size(), 41u) << "40 readings and a break";
    // Points 0 to 19 are the readings before the outage, so the break is point 20, with the
    // outage's start as its time and null as its value.
    EXPECT_EQ(charts["t"][20].asDouble(), epochAt(0, 20));
    EXPECT_TRUE(charts["A相相电压"][20].isNull());
    EXPECT_FALSE(charts["A相相电压"][19].isNull());
    EXPECT_DOUBLE_EQ(seven["energy"]["over"].asDouble(), energyOf(1059) - energyOf(1000));
    EXPECT_EQ(seven["energy"]["wraps"], 0);

    const Json::Value& eight = report["meters"][1];
    EXPECT_EQ(eight["outages"].size(), 0u);
    EXPECT_EQ(eight["energy"]["wraps"], 1);
    EXPECT_EQ(eight["energy"]["falls"], 1);
    EXPECT_DOUBLE_EQ(eight["energy"]["largestFall"].asDouble(), energyOf(200) - energyOf(150));
    // Last minus first is negative here. One wrap adds 65536 counts, 65.536 in the published unit:
    // 300 - 65000 + 65536 = 836 counts, the sum of the steps above.
    EXPECT_DOUBLE_EQ(eight["energy"]["over"].asDouble(), energyOf(300) - energyOf(65000) + 65.536);
    // Ten minutes unpolled: no current reading then either.
    ASSERT_EQ(eight["unpolled"].size(), 1u);
    // The gap is counted from 07:00:05, a second after the fifth reading, to 07:10:05. That is 600
    // of 605 seconds, so less than a hundredth is available.
    EXPECT_NEAR(eight["availability"].asDouble(), 1 - (epochAt(10, 5) - epochAt(0, 5)) / (epochAt(10, 5) - epochAt(0, 0)),
                1e-12);
    EXPECT_TRUE(eight["charts"]["A相相电压"][5].isNull()) << "and the line breaks across it";
}

// A meter that read for 12 s of a run of 50 s, was not polled for 81 s,
// and was dead for the whole of a second run of 100 s: available 12 s of
// the 231 s, and of the 150 s it was polled; the dark between the runs is
// not counted as available, nor after its last reading.
TEST(Report, AvailabilityLeavesOutWhatNoRunPolled)
{
    const TempPath path(".db");
    auto history = HistoryStore::openForAppend(path.path());
    // Seconds after 07:00:00 as a clock time. The cast is needed because a duration in double does
    // not turn into the clock's whole ticks by itself.
    const auto at = [](double seconds) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(epochAt(0, 0) + seconds)));
    };
    // Each change carries two times: the wall clock's, and a steady count that starts again with
    // each run. Second 131 of the test is therefore steady 0 in the second run, and 231 is 100.
    const auto change = [&](double when, double steady, const char* state, const char* kind) {
        history.append({}, {{7, "/dev/ttyUSB0", 7, at(when), state, kind, 1, steady}});
    };
    // Closes a run with the last moment it was known to be alive, in both times.
    const auto endRun = [&](double when, double steady) {
        tools::history::Commit end;
        end.aliveAt = at(when);
        end.aliveSteady = steady;
        end.runEnded = true;
        history.commit(end);
    };
    // First run: readings at seconds 0 to 11, silence from 12, and the end at 50. That is 12
    // seconds of reading and an outage of 38.
    history.beginRun(at(0), {{7, "/dev/ttyUSB0", 7}});
    for (int second = 0; second < 12; ++second)
        storeAt(history, 7, 0, second, 1000);
    change(12, 12, "silent", "time-out");
    change(50, 50, "stopped", "");
    endRun(50, 50);
    // The second run starts 81 seconds after the first ended and is silent from its first moment
    // to its last, so it adds 100 polled seconds and no available ones.
    history.beginRun(at(131), {{7, "/dev/ttyUSB0", 7}});
    change(131, 0, "silent", "time-out");
    change(231, 100, "stopped", "");
    endRun(231, 100);

    tools::web::ReportSummary summary;
    const Json::Value meter = reportData(history, {}, summary)["meters"][0];
    EXPECT_EQ(meter["outages"].size(), 2u);
    // The period goes on to the end of the second run at 231, although the last reading came at
    // second 11. Ending it at that reading would hide both outages.
    EXPECT_DOUBLE_EQ(meter["period"]["to"].asDouble() - meter["period"]["from"].asDouble(), 231);
    EXPECT_DOUBLE_EQ(meter["secondsPolled"].asDouble(), 150);
    // The same 12 seconds are measured against two lengths: about 0.052 of the whole period and
    // 0.08 of the 50 + 100 seconds polled.
    EXPECT_DOUBLE_EQ(meter["availability"].asDouble(), 12.0 / 231);
    EXPECT_DOUBLE_EQ(meter["availabilityPolled"].asDouble(), 12.0 / 150);
    ASSERT_EQ(meter["unpolled"].size(), 1u);
    EXPECT_DOUBLE_EQ(meter["unpolled"][0]["from"].asDouble(), epochAt(0, 50));
    // Minute 2, second 11 is second 131, where the second run begins.
    EXPECT_DOUBLE_EQ(meter["unpolled"][0]["to"].asDouble(), epochAt(2, 11));
}

}  // namespace
