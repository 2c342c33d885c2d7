// The record image and the conversion of its registers into published
// values.
#include "meter/record_image.h"
#include "meter/signal_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

// The set starts with the reading time's key, so 29 row keys that differ from it and from one
// another bring it to 30; a repeated key would leave it smaller.
TEST(SignalMap, HasTwentyNineDistinctQuantitiesOverTheFirstRegisters)
{
    std::set<std::string> keys{kReadingTimeKey};
    int scaled = 0;
    for (std::size_t row = 0; row < kMeterSignals.size(); ++row) {
        EXPECT_EQ(kMeterSignals[row].index, row) << "rows take registers 0 to 28 in order";
        keys.insert(kMeterSignals[row].key);
        scaled += kMeterSignals[row].divisor == kThousandths;
    }
    EXPECT_EQ(keys.size(), 30u);
    EXPECT_EQ(scaled, 14);
}

struct ValueCase {
    std::uint16_t raw;
    float divisor;
    double expected;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter in its messages.
void PrintTo(const ValueCase& c, std::ostream* out)
{
    *out << c.raw << " / " << c.divisor;
}

class SignalValue : public testing::TestWithParam<ValueCase> {};

// The division is done in float and then widened, so 1234 over 1000 gives 1.2339999675750732; a
// division in double would give 1.234 and fail the exact comparison.
TEST_P(SignalValue, IsTheSinglePrecisionResultWidened)
{
    const ValueCase c = GetParam();
    const double value = signalValue(c.raw, c.divisor);
    EXPECT_EQ(value, c.expected);  // exact, not near
}

INSTANTIATE_TEST_SUITE_P(Table, SignalValue,
                         testing::Values(ValueCase{1234, kThousandths, 1.2339999675750732},
                                         ValueCase{65535, kThousandths, 65.53500366210938},
                                         ValueCase{1, kThousandths, 0.0010000000474974513},
                                         ValueCase{1000, kThousandths, 1.0},
                                         ValueCase{0, kThousandths, 0.0},
                                         ValueCase{65535, kRawCount, 65535.0},
                                         ValueCase{2205, kRawCount, 2205.0}));

TEST(ReadingTime, IsWrittenWithoutLeadingZeros)
{
    EXPECT_EQ(readingTimeText(TTime{2021, 3, 5, 7, 4, 9}), "2021-3-5 7:4:9");
    EXPECT_EQ(readingTimeText(TTime{2020, 12, 31, 23, 59, 58}), "2020-12-31 23:59:58");
    EXPECT_EQ(readingTimeText(TTime{2021, 1, 1, 0, 0, 0}), "2021-1-1 0:0:0");
    EXPECT_EQ(readingTimeText(TTime{}), "0-0-0 0:0:0");
    // There is no calendar check: field values no clock can show are still written as plain
    // numbers.
    EXPECT_EQ(readingTimeText(TTime{65535, 255, 255, 255, 255, 255}),
              "65535-255-255 255:255:255");
}

// Builds a record whose register k holds value(k). The parameter is a plain function pointer, so a
// lambda passed here must capture nothing.
MirovantPowerMeter_Data_t recordWith(std::uint16_t (*value)(int))
{
    // Zeroing the record first gives the bytes outside the register block a known value.
    MirovantPowerMeter_Data_t record{};
    RegisterBlock block;
    for (int k = 0; k < kRegisterCount; ++k)
        block[static_cast<std::size_t>(k)] = value(k);
    setRegisters(record, block);
    return record;
}

TEST(FillSignals, ZeroRecordPublishesZerosAndZeroTime)
{
    Json::Value object;
    fillSignals(object, MirovantPowerMeter_Data_t{});
    ASSERT_TRUE(object.isObject());
    EXPECT_EQ(object.size(), 30u);
    for (const MeterSignal& signal : kMeterSignals) {
        // The type is checked as well because an integer 0 would also pass the asDouble
        // comparison.
        EXPECT_EQ(object[signal.key].type(), Json::realValue) << signal.key;
        EXPECT_EQ(object[signal.key].asDouble(), 0.0);
    }
    EXPECT_EQ(object[kReadingTimeKey], "0-0-0 0:0:0");
}

TEST(FillSignals, EachRowReadsItsOwnRegisterAsAReal)
{
    // Distinct register values expose a row that reads its neighbour: register 9 holds 1009, so
    // its scaled row must give 1009 / 1000 in float.
    const auto record = recordWith([](int k) { return static_cast<std::uint16_t>(1000 + k); });
    Json::Value object;
    fillSignals(object, record);
    EXPECT_EQ(object["A相相电压"].asDouble(), 1000.0);
    EXPECT_EQ(object["A相相电压"].type(), Json::realValue) << "unscaled rows are reals too";
    EXPECT_EQ(object["合相有功功率测量"].asDouble(), double(1009.0f / 1000.0f));
    EXPECT_EQ(object["无功电能测量"].asDouble(), double(1025.0f / 1000.0f));
    EXPECT_EQ(object["平均电流测量"].asDouble(), 1028.0);
}

TEST(FillSignals, UnpublishedRegistersChangeNothingAndRefillsReplaceValues)
{
    Json::Value low, high;
    fillSignals(low, recordWith([](int k) { return static_cast<std::uint16_t>(k < 29 ? 5 : 0); }));
    // Registers 0 to 28 hold 5 in both records and the rest differ as far as 16 bits allow, so
    // equal objects show that the rest are not published.
    fillSignals(high, recordWith([](int k) { return static_cast<std::uint16_t>(k < 29 ? 5 : 65535); }));
    EXPECT_EQ(low, high);

    Json::Value object = high;
    object["kept"] = 1;
    fillSignals(object, MirovantPowerMeter_Data_t{});
    EXPECT_EQ(object.size(), 31u) << "members are replaced, never removed";
    EXPECT_EQ(object["A相相电压"].asDouble(), 0.0);
}

}  // namespace
