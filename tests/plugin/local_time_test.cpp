// A reading is stamped with the controller's local time, and its age is
// judged against local time too: checked in zones far from UTC, where a
// stamp or a check made in UTC would be hours off.
#include "tests/support/meter_fixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

using Bytes = std::vector<unsigned char>;

struct Zone {
    const char* name;
    // POSIX zone text, where the sign counts westward: CST-8 is eight hours ahead of UTC and EST5
    // five hours behind.
    const char* tz;
    // The local calendar at kNewYearsEve (2020-12-31 23:59:58 UTC).
    const char* text;
    // The same moment as text, but zero-padded for Boost, whereas the snapshot's own text has no
    // padding: 2021-01-01 07:59:58 against 2021-1-1 7:59:58.
    const char* ptimeText;
    // Year in two bytes, low byte first, then month, day, hour, minute and second: 0xE4, 0x07 is
    // 0x07E4, or 2020.
    Bytes timeBytes;
};

void PrintTo(const Zone& zone, std::ostream* out) { *out << zone.name; }

class LocalTime : public MeterTest, public testing::WithParamInterface<Zone> {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        fake_clock::useZone(GetParam().tz);
        fake_clock::freeze(kNewYearsEve);
    }
    void TearDown() override
    {
        MeterTest::TearDown();
        // The zone outlives the fixture, so it is put back for the tests that follow.
        fake_clock::useUtc();
    }

    std::string verdict() const
    {
        try {
            meter->Get_Value(0, "");
        } catch (const std::out_of_range& error) {
            return error.what();
        }
        // Matches no verdict, so a Get_Value that returns normally fails the comparison.
        return "a value";
    }
};

TEST_P(LocalTime, StampsTheRoundRecordAndSnapshot)
{
    const Zone& zone = GetParam();
    printed([&] { completeRound(registerBlock([](int k) { return k; })); });

    EXPECT_EQ(meter->lastUpdate, boost::posix_time::time_from_string(zone.ptimeText));
    EXPECT_EQ(lastCall("get_ttime").args.at(0), boost::posix_time::to_simple_string(meter->lastUpdate));
    const Bytes image = lastCall("SendSP").bytes;
    ASSERT_EQ(image.size(), 127u);
    // The time fills the last 7 of the 127 bytes, offsets 120 to 126.
    EXPECT_EQ(Bytes(image.begin() + 120, image.end()), zone.timeBytes);
    EXPECT_EQ(lastCall("SaveDeviceHistory").bytes, image);
    EXPECT_EQ(parseJson(snapshotText())["更新时间"].asString(), zone.text);
}

TEST_P(LocalTime, JudgesFreshnessAgainstLocalTime)
{
    printed([&] { completeRound(registerBlock([](int k) { return k; })); });
    EXPECT_EQ(verdict(), "不支持变量");
    // The limit is inclusive: a reading exactly 60 seconds old is still fresh, and at 61 it has
    // timed out.
    fake_clock::advance(60);
    EXPECT_EQ(verdict(), "不支持变量");
    fake_clock::advance(1);
    EXPECT_EQ(verdict(), "数据已超时");
}

// Eight hours ahead, the moment falls in the next year, so year, month, day and hour all differ
// from UTC.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTime,
    testing::Values(Zone{"Utc", "UTC0", "2020-12-31 23:59:58", "2020-12-31 23:59:58",
                         {0xE4, 0x07, 12, 31, 23, 59, 58}},
                    Zone{"EightHoursAhead", "CST-8", "2021-1-1 7:59:58", "2021-01-01 07:59:58",
                         {0xE5, 0x07, 1, 1, 7, 59, 58}},
                    Zone{"FiveHoursBehind", "EST5", "2020-12-31 18:59:58", "2020-12-31 18:59:58",
                         {0xE4, 0x07, 12, 31, 18, 59, 58}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
