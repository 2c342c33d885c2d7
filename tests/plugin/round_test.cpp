// Completion of a reading and reloading of cached records, through the
// loaded library.
#include "tests/support/meter_fixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstring>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// The record's time field for 2020-12-31 23:59:58.
const Bytes kNewYearsEveBytes{0xE4, 0x07, 12, 31, 23, 59, 58};

Bytes tail(const Bytes& image, std::size_t from) { return Bytes(image.begin() + from, image.end()); }

TEST_F(MeterTest, RoundDoneRunsTheHostSequenceInOrder)
{
    fake_clock::freeze(kNewYearsEve);
    // "absent" has a name but no value, so the round must skip it: the sequence below has two
    // CheckAOReport and CheckThreshold pairs for three names.
    meter->aoNames = {"Ua", "absent", "Ib"};
    meter->aoValues = {{"Ua", 1.5f}, {"Ib", 2.5f}};
    meter->ruleValues = {{"Ua", ">", "2"}, {"Ib", "<", "1"}};
    script.checkAOReport = [](const std::string& name, float) { return name == "Ib"; };
    applyScript();

    EXPECT_EQ(printed([&] { meter->RoundDone(); }), "rvSize is 2\n");

    EXPECT_EQ(host::callNames(),
              (Strings{"get_ttime", "SendSP", "Reset", "CheckAOReport", "CheckThreshold",
                       "CheckAOReport", "CheckThreshold", "DoBatchCheckThreshold",
                       "SaveDeviceHistory"}));
    const auto calls = host::calls();
    EXPECT_EQ(calls[0].args, Strings{"2020-Dec-31 23:59:58"});
    EXPECT_EQ(calls[1].args, (Strings{"5156", "127", "false"}));
    EXPECT_EQ(calls[3].args, (Strings{"Ua", "1.5"}));
    EXPECT_EQ(calls[4].args, (Strings{"Ua", "", "1.5", "1"}));
    EXPECT_EQ(calls[6].args, (Strings{"Ib", "", "2.5", "1"}));
    EXPECT_EQ(calls[7].args, Strings{"2"});
    EXPECT_EQ(calls[8].args, Strings{"127"});
    ASSERT_EQ(calls[1].bytes.size(), 127u);
    // The history must get the very bytes that were sent, time stamp included.
    EXPECT_EQ(calls[8].bytes, calls[1].bytes);
    EXPECT_EQ(tail(calls[1].bytes, 120), kNewYearsEveBytes);

    EXPECT_TRUE(meter->dataReady);
    EXPECT_EQ(meter->lastUpdate, time_from_string("2020-12-31 23:59:58"));
    EXPECT_EQ(meter->roundStatus, 1);
    EXPECT_TRUE(meter->reportFlag);
    // The two rules were counted in the printed line and handed to DoBatchCheckThreshold; emptying
    // them afterwards keeps them from being checked again next round.
    EXPECT_TRUE(meter->ruleValues.empty());
    EXPECT_EQ(meter->aoValues.count("absent"), 0u) << "a name without a value adds no entry";
}

// One round's input and outcome: aoAnswer is the host's answer for "P" alone, "Q" is always
// refused, and before is the flag left from an earlier round.
struct FlagCase {
    const char* name;
    bool withNames;
    bool aoAnswer;
    bool batchAnswer;
    bool before;
    bool expected;
};

void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

class ReportFlag : public MeterTest, public testing::WithParamInterface<FlagCase> {};

// The flag is the OR of the analog checks and the batch check, started from false each round. In
// AnalogReportWins "P" answers true, then "Q" and the batch answer false, and the flag must stay
// true; in StaleTrueIsCleared nothing answers true, so the old true must go.
TEST_P(ReportFlag, IsRecomputedEveryRound)
{
    const FlagCase c = GetParam();
    if (c.withNames) {
        meter->aoNames = {"P", "Q"};
        meter->aoValues = {{"P", 1.0f}, {"Q", 2.0f}};
    }
    script.checkAOReport = [&](const std::string& name, float) { return c.aoAnswer && name == "P"; };
    script.batchCheck = [&](const std::vector<rule_value>&) { return c.batchAnswer; };
    applyScript();
    meter->reportFlag = c.before;

    EXPECT_EQ(printed([&] { meter->RoundDone(); }), "rvSize is 0\n");
    EXPECT_EQ(meter->reportFlag, c.expected);

    const auto names = host::callNames();
    // Every name is checked, also once an earlier one has reported.
    EXPECT_EQ(std::count(names.begin(), names.end(), "CheckAOReport"), c.withNames ? 2 : 0);
    // The batch check is asked even with no names and no rules, and even when an analog value has
    // already reported.
    EXPECT_EQ(std::count(names.begin(), names.end(), "DoBatchCheckThreshold"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportFlag,
    testing::Values(FlagCase{"StaleTrueIsCleared", false, false, false, true, false},
                    FlagCase{"BatchAloneWithoutNames", false, false, true, false, true},
                    FlagCase{"AnalogReportWins", true, true, false, false, true},
                    FlagCase{"NothingReports", true, false, false, true, false},
                    FlagCase{"BothReport", true, true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes 1, 8, 15, 22 and so on, wrapping at 256. Bytes 10 and 11 are register 3 (4 + 2 * 3 = 10),
// so a copy that stopped at a zero byte would lose everything from there on.
Bytes cachedImage()
{
    Bytes image(127);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + 1);
    image[10] = 0;  // zero bytes inside are data
    image[11] = 0;
    return image;
}

TEST_F(MeterTest, CachedImageOfTheRecordSizeBecomesAFreshReading)
{
    fake_clock::freeze(kNewYearsEve);
    // Differs from the image's id bytes 1, 8, 15, 22, so the first 120 bytes match only if the
    // stored id wins over the device's.
    meter->dataId = 99;
    const Bytes image = cachedImage();
    printed([&] { EXPECT_TRUE(meter->LoadFromCache(image.data(), 127)); });

    EXPECT_TRUE(meter->dataReady);
    const host::Call sent = lastCall("SendSP");
    ASSERT_EQ(sent.bytes.size(), 127u);
    // The stored id and data survive; only the time is stamped anew.
    EXPECT_EQ(Bytes(sent.bytes.begin(), sent.bytes.begin() + 120),
              Bytes(image.begin(), image.begin() + 120));
    EXPECT_EQ(tail(sent.bytes, 120), kNewYearsEveBytes);
    EXPECT_EQ(lastCall("SaveDeviceHistory").bytes, sent.bytes);
}

TEST_F(MeterTest, StringOverloadHandsOnEveryByte)
{
    const Bytes image = cachedImage();
    // Built from iterators, so the string holds all 127 bytes, zeros included.
    printed([&] { EXPECT_TRUE(meter->LoadFromCache(std::string(image.begin(), image.end()))); });
    const Bytes sent = lastCall("SendSP").bytes;
    ASSERT_EQ(sent.size(), 127u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 120), Bytes(image.begin(), image.begin() + 120));
}

TEST_F(MeterTest, ImagesOfAnyOtherSizeAreRefusedAndChangeNothing)
{
    // One byte longer than a record, so even a wrongly accepted 128 would read within the buffer,
    // and 0xAB would show up in the zero record checked below.
    const Bytes image(128, 0xAB);
    EXPECT_FALSE(meter->LoadFromCache(image.data(), 126));
    EXPECT_FALSE(meter->LoadFromCache(image.data(), 128));
    EXPECT_FALSE(meter->LoadFromCache(image.data(), 0));
    EXPECT_FALSE(meter->LoadFromCache(image.data(), -127));
    EXPECT_FALSE(meter->LoadFromCache(std::string()));
    EXPECT_FALSE(meter->LoadFromCache(std::string(126, '\0')));
    EXPECT_FALSE(meter->LoadFromCache(nullptr, 127)) << "no bytes to copy from";
    EXPECT_FALSE(meter->dataReady);
    EXPECT_TRUE(meter->lastUpdate.is_not_a_date_time());
    EXPECT_TRUE(host::calls().empty());

    // The record itself is still the zero record.
    printed([&] { meter->RoundDone(); });
    const Bytes sent = lastCall("SendSP").bytes;
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 120), Bytes(120, 0));
}

}  // namespace
