// Codes 801 and 803: the latest reading by name, through the loaded library.
#include "tests/support/expected_signals.h"
#include "tests/support/device_answers.h"
#include "tests/support/meter_fixture.h"
#include "tests/support/sample_reading.h"
#include "tests/support/watchdog.h"

#include <cstring>

namespace {

using Bytes = std::vector<unsigned char>;

// Freezes the clock after the base SetUp, which releases it, so the order matters. Readings then
// carry the same second until a test advances the clock, and a snapshot is rebuilt only when that
// time stamp differs.
class SnapshotTest : public MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        fake_clock::freeze(kNewYearsEve);
    }

    void round(std::uint16_t (*value)(int))
    {
        printed([&] { completeRound(registerBlock(value)); });
    }

    int request(int code, void* out, int outLen, int& outSize)
    {
        return meter->DeviceIoControl(code, nullptr, 0, out, outLen, outSize);
    }
};

// Runs from 1000 to 1399 and never gives 5, so this reading and the one from fives() can be told
// apart by any register.
std::uint16_t ascending(int k) { return static_cast<std::uint16_t>(1000 + 7 * k); }
std::uint16_t fives(int) { return 5; }

TEST_F(SnapshotTest, NullBeforeAnyReading)
{
    EXPECT_EQ(snapshotText(), "null\n");
    const Json::Value* object = snapshotObject();
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->isNull());
}

// Every register distinct, so that a wrong name, index or divisor in the
// table changes some value.
std::uint16_t distinct(int k) { return sampleRegister(k); }

TEST_F(SnapshotTest, PublishesEveryQuantityUnderItsNameInTheCompactWritersText)
{
    round(distinct);
    const std::string text = snapshotText();

    Json::Value expected(Json::objectValue);
    for (const ExpectedSignal& signal : kExpectedSignals)
        expected[signal.name] = expectedValue(distinct(signal.index), signal.thousandths);
    expected[kExpectedTimeName] = "2020-12-31 23:59:58";
    const Json::Value snapshot = parseJson(text);
    for (const ExpectedSignal& signal : kExpectedSignals) {
        EXPECT_TRUE(snapshot[signal.name].isDouble()) << signal.name;
        // Json::Value equality compares the type as well as the number, so a count published as an
        // integer would not match the expected double.
        EXPECT_EQ(snapshot[signal.name], expected[signal.name]) << signal.name;
    }
    // 29 quantities plus the time; registers 29 to 57 of the block are read but not published.
    EXPECT_EQ(snapshot.size(), 30u) << "no other members";

    // Byte for byte what the compact writer makes of those members: one line,
    // keys in the library's order, the names escaped.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(text, Json::FastWriter().write(expected));
#pragma GCC diagnostic pop
    const auto names = host::callNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DeviceIoControl"), 0)
        << "801 is never handed on";
}

struct BufferCase {
    const char* name;
    int shortBy;      // capacity = text length - shortBy
    bool nullBuffer;
    bool answered;
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.name; }

class TextBuffer : public SnapshotTest, public testing::WithParamInterface<BufferCase> {};

TEST_P(TextBuffer, IsFilledOnlyWhenTheWholeTextFits)
{
    round(ascending);
    const std::string text = snapshotText();
    const int length = static_cast<int>(text.size());
    const BufferCase c = GetParam();
    // 1000000 is a marker for a capacity of -1. Otherwise -8 gives eight bytes to spare, 0 an
    // exact fit and 1 one byte too few.
    const int capacity = c.shortBy == 1000000 ? -1 : length - c.shortBy;

    // The 8 spare bytes and the 0xA5 fill reveal a write past the text or a partial one on
    // refusal; the -7 below shows that the size is really written.
    Bytes buffer(text.size() + 8, 0xA5);
    int size = -7;
    const int result = request(801, c.nullBuffer ? nullptr : buffer.data(), capacity, size);
    EXPECT_EQ(size, length) << "the size needed is told either way";
    if (c.answered) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), text);
        EXPECT_EQ(buffer[length], 0xA5) << "no terminating zero";
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(buffer, Bytes(text.size() + 8, 0xA5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, TextBuffer,
    testing::Values(BufferCase{"Exact", 0, false, true}, BufferCase{"Larger", -8, false, true},
                    BufferCase{"OneShort", 1, false, false},
                    BufferCase{"Negative", 1000000, false, false},
                    BufferCase{"NullBuffer", -8, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SnapshotTest, EmptyBufferLearnsTheSize)
{
    round(ascending);
    int size = 0;
    // The first half of a two-step exchange: the call is refused with -1, yet size holds the
    // length to allocate.
    EXPECT_EQ(request(801, nullptr, 0, size), -1);
    EXPECT_EQ(size, static_cast<int>(snapshotText().size()));
}

TEST_F(SnapshotTest, AddressAnswerNeedsRoomForAPointer)
{
    constexpr int width = sizeof(void*);
    for (int capacity : {width - 1, 0, -1}) {
        Bytes buffer(width, 0x5A);
        int size = 0;
        EXPECT_EQ(request(803, buffer.data(), capacity, size), -1) << capacity;
        EXPECT_EQ(size, width);
        EXPECT_EQ(buffer, Bytes(width, 0x5A));
    }
    int size = 0;
    EXPECT_EQ(request(803, nullptr, 64, size), -1);
    EXPECT_EQ(size, width);

    // An unaligned buffer is fine: the address is written byte by byte.
    Bytes buffer(width + 1, 0);
    // data() is aligned, so data() + 1 is an odd address. No reading has been taken either: the
    // address is given out all the same.
    EXPECT_EQ(request(803, buffer.data() + 1, width, size), 0);
    EXPECT_EQ(size, width);
    EXPECT_EQ(snapshotAddressIn(buffer.data() + 1), snapshotObject());
}

TEST_F(SnapshotTest, AddressIsTheTargetsPointerWidth)
{
    round(ascending);
    unsigned char out[16];
    int size = 0;
    ASSERT_EQ(request(803, out, sizeof out, size), 0);
    EXPECT_EQ(size, MPM_TARGET_POINTER_BYTES);
    EXPECT_EQ((*snapshotAddressIn(out))["A相相电压"].asDouble(), 1000.0) << "reads back as the live snapshot";
}

TEST_F(SnapshotTest, RepeatedRequestsWithoutANewReadingReuseTheSnapshot)
{
    round(ascending);
    const std::string first = snapshotText();
    EXPECT_EQ(snapshotText(), first);

    // Were the snapshot rebuilt, a change made at its address would vanish.
    auto* live = const_cast<Json::Value*>(snapshotObject());
    (*live)["A相相电压"] = 1.5;
    EXPECT_EQ(parseJson(snapshotText())["A相相电压"].asDouble(), 1.5);
}

TEST_F(SnapshotTest, LiveObjectKeepsItsAddressAndChangesOnlyOnRequest)
{
    round(ascending);
    const Json::Value* object = snapshotObject();
    EXPECT_EQ((*object)["A相相电压"].asDouble(), 1000.0);

    fake_clock::advance(1);
    round(fives);
    EXPECT_EQ((*object)["A相相电压"].asDouble(), 1000.0) << "not rebuilt until asked";
    // This request is what rebuilds the snapshot, in place: the pointer taken earlier reads 5
    // right after it. Code that keeps the address relies on both.
    EXPECT_EQ(snapshotObject(), object);
    EXPECT_EQ((*object)["A相相电压"].asDouble(), 5.0);
    EXPECT_EQ((*object)["更新时间"], "2020-12-31 23:59:59");
}

// Whether to rebuild is judged by the reading's time stamp, not its content: the second reading at
// 23:59:58 is not shown, and the one at 23:59:59 replaces the values.
TEST_F(SnapshotTest, RoundsWithinOneSecondShowTheFirstUntilTheTimeMoves)
{
    round(ascending);
    EXPECT_EQ(parseJson(snapshotText())["A相相电压"].asDouble(), 1000.0);
    round(fives);  // same second: same time stamp
    EXPECT_EQ(parseJson(snapshotText())["A相相电压"].asDouble(), 1000.0);
    fake_clock::advance(1);
    round(fives);
    EXPECT_EQ(parseJson(snapshotText())["A相相电压"].asDouble(), 5.0);
}

TEST_F(SnapshotTest, ArgumentBytesHaveNoEffect)
{
    round(ascending);
    const std::string text = snapshotText();
    const char junk[] = "not json at all";
    std::string out(text.size(), '\0');
    int size = 0;
    // Lengths of -5 here and 999 below do not fit the 16-byte array, so a normal answer shows that
    // neither the bytes nor their length matter.
    EXPECT_EQ(meter->DeviceIoControl(801, junk, -5, out.data(), static_cast<int>(out.size()), size), 0);
    EXPECT_EQ(out, text);
    unsigned char address[sizeof(void*)];
    EXPECT_EQ(meter->DeviceIoControl(803, junk, 999, address, sizeof address, size), 0);
}

TEST_F(SnapshotTest, ReloadedRecordIsPublishedWithTheReloadTime)
{
    round(ascending);
    snapshotText();
    // 23:59:58 plus 90 seconds is 00:01:28 on the next day, and the text pads no field with zeros:
    // 2021-1-1 0:1:28. The zero time bytes in the image are replaced.
    fake_clock::advance(90);
    Bytes image(127, 0);
    image[4] = 0x34;  // register 0 = 0x1234
    image[5] = 0x12;
    bool loaded = false;
    printed([&] { loaded = meter->LoadFromCache(image.data(), 127); });
    ASSERT_TRUE(loaded);
    const Json::Value snapshot = parseJson(snapshotText());
    EXPECT_EQ(snapshot["A相相电压"].asDouble(), 4660.0);
    EXPECT_EQ(snapshot["B相相电压"].asDouble(), 0.0);
    EXPECT_EQ(snapshot["更新时间"], "2021-1-1 0:1:28");
}

TEST_F(SnapshotTest, HostMayAskFromInsideItsOwnCalls)
{
    // A host that reads the snapshot while the device is handing it the
    // record must not wait forever, and sees the reading being completed.
    std::vector<double> seen;
    // Asking for 801 here re-enters the meter in the middle of a round. It does not recurse,
    // because 801 is answered by the device and not passed to the host.
    script.onCall = [&](const host::Call& call) {
        if (call.op == "SendSP" || call.op == "SaveDeviceHistory")
            seen.push_back(parseJson(snapshotText())["A相相电压"].asDouble());
    };
    applyScript();
    {
        const Watchdog watchdog(std::chrono::seconds(20), "a round whose host asks for 801 from inside SendSP");
        round(ascending);
    }
    // Both calls come after get_ttime in a round, so the record is already stamped and the
    // snapshot is the new one, not null.
    EXPECT_EQ(seen, (std::vector<double>{1000.0, 1000.0}));
}

}  // namespace
