// Port-control codes 310 and 320 and every other code, through the loaded
// library.
#include "tests/support/meter_fixture.h"

#include <cstring>

namespace {

using Bytes = std::vector<unsigned char>;

// What the host's generic handling was given.
struct HandedOn {
    int calls = 0;
    int code = 0;
    const void* in = nullptr;
    int inLen = 0;
    void* out = nullptr;
    int outLen = 0;
    int outSize = 0;
    Bytes buffer;  // the first bytes of `out` as the host saw them
};

// Replaces the host's generic handling with a recorder, so a test can tell a request that was
// handed on (seen.calls above 0, result 42) from one the device refused itself (no call, result
// -1).
class ControlTest : public MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        script.deviceIoControl = [this](int code, const void* in, int inLen, void* out,
                                        int outLen, int& outSize) {
            ++seen.calls;
            // The whole record is overwritten by each call; only the count is carried over, which
            // is why it is raised first and passed back in.
            seen = HandedOn{seen.calls, code, in, inLen, out, outLen, outSize, {}};
            // Four bytes are the width of the control value. A shorter or null buffer is left
            // unread, and seen.buffer stays empty.
            if (out != nullptr && outLen >= 4)
                seen.buffer.assign(static_cast<unsigned char*>(out),
                                   static_cast<unsigned char*>(out) + 4);
            return 42;
        };
        // The hook sits in script only until this call, so it has to be set before it.
        applyScript();
    }

    // Counts since the last host::clearCalls, so a test that loops over codes must clear between
    // them to expect 1 each time.
    int opens() const
    {
        const auto names = host::callNames();
        return static_cast<int>(std::count(names.begin(), names.end(), "OpenPort"));
    }

    HandedOn seen;
};

TEST_F(ControlTest, PortControlOpensThePortAndHandsTheRequestOn)
{
    for (const int code : {310, 320}) {
        host::clearCalls();
        seen = {};
        // The length passed is 2, covering just the braces. The host must get this same pointer
        // and length, not a copy or the length of the whole array.
        const char argument[] = "{}trailing bytes beyond inLen";
        char out[8];
        int size = 77;
        EXPECT_EQ(meter->DeviceIoControl(code, argument, 2, out, sizeof out, size), 42);
        EXPECT_EQ(opens(), 1);
        EXPECT_EQ(meter->currentCmd, code);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.code, code);
        EXPECT_EQ(seen.in, argument);
        EXPECT_EQ(seen.inLen, 2);
        EXPECT_EQ(seen.out, out);
        EXPECT_EQ(seen.outLen, 8);
        EXPECT_EQ(seen.outSize, 77) << "the caller's outSize, untouched";
    }
}

struct Argument {
    const char* name;
    std::string text;
    bool accepted;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const Argument& c, std::ostream* out) { *out << c.name; }

std::string deeplyNested()
{
    // The brackets balance and the outermost value is an object, so the depth of 5000 arrays is
    // the only ground for refusing it.
    return "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
}

class PortArgument : public ControlTest, public testing::WithParamInterface<Argument> {};

TEST_P(PortArgument, MustBeAJsonObject)
{
    const Argument c = GetParam();
    int size = 55;
    const int result = meter->DeviceIoControl(320, c.text.data(), static_cast<int>(c.text.size()),
                                              nullptr, 0, size);
    EXPECT_EQ(opens(), 1) << "the port is opened before the argument is read";
    EXPECT_EQ(meter->currentCmd, 320);
    if (c.accepted) {
        EXPECT_EQ(result, 42);
        EXPECT_EQ(seen.calls, 1);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(seen.calls, 0) << "a refused request is not handed on";
        // A refusal leaves the caller's outSize as it was, here the 55 set above.
        EXPECT_EQ(size, 55);
    }
}

// Two rules are covered: the outermost value must be an object, and signal_id, when present, may
// be text, a number or null but not an array or object. An empty argument is refused like any
// other text that is not JSON.
INSTANTIATE_TEST_SUITE_P(
    Texts, PortArgument,
    testing::Values(Argument{"EmptyObject", "{}", true},
                    Argument{"WithComment", "{\"a\": 1} // why", true},
                    Argument{"SignalIdText", R"({"signal_id": "Ua"})", true},
                    Argument{"SignalIdEmpty", R"({"signal_id": ""})", true},
                    Argument{"SignalIdNumber", R"({"signal_id": 3})", true},
                    Argument{"SignalIdNull", R"({"signal_id": null})", true},
                    Argument{"NotJson", "abc", false},
                    Argument{"Empty", "", false},
                    Argument{"Unfinished", "{\"a\":", false},
                    Argument{"Array", "[1, 2]", false},
                    Argument{"Number", "5", false},
                    Argument{"Text", "\"s\"", false},
                    Argument{"Boolean", "true", false},
                    Argument{"SignalIdArray", R"({"signal_id": [1]})", false},
                    Argument{"SignalIdObject", R"({"signal_id": {"a": 1}})", false},
                    Argument{"TooDeep", deeplyNested(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlTest, UnreadableArgumentBytesAreRefused)
{
    // A null argument is refused whatever its length, and a negative length even with readable
    // bytes. The last length is the smallest int, written as a subtraction because 2147483648 does
    // not fit an int literal.
    for (const auto& [in, inLen] : {std::pair<const void*, int>{nullptr, 5},
                                    {nullptr, 0},
                                    {"{}", -1},
                                    {"{}", -2147483647 - 1}}) {
        int size = 9;
        EXPECT_EQ(meter->DeviceIoControl(310, in, inLen, nullptr, 0, size), -1) << inLen;
        EXPECT_EQ(size, 9);
    }
    EXPECT_EQ(seen.calls, 0);
    // One open for each of the four refused requests, as the calls are not cleared between them.
    EXPECT_EQ(opens(), 4);
}

TEST_F(ControlTest, OtherCodesAnswerTheControlValueThenHandOn)
{
    // The answer is 4 bytes however large the buffer.
    for (const int capacity : {4, 5, 64}) {
        // Includes the direct neighbours of the handled codes (311, 802, 804) as well as zero and
        // a negative code.
        for (const int code : {802, 0, -5, 311, 804}) {
            seen = {};
            // Two spare bytes follow the stated capacity. With capacity 4 the buffer has 6 bytes,
            // and the last two must still be 0x11 afterwards, which exposes a write past the end.
            Bytes buffer(static_cast<std::size_t>(capacity) + 2, 0x11);
            int size = 123;
            EXPECT_EQ(meter->DeviceIoControl(code, "x", 1, buffer.data(), capacity, size), 42) << code;
            EXPECT_EQ(seen.code, code);
            EXPECT_EQ(seen.outLen, capacity);
            EXPECT_EQ(seen.outSize, 4) << "as the host's handling saw it, capacity " << capacity;
            // The 32-bit value -1, whose bytes are the same in either byte order.
            EXPECT_EQ(seen.buffer, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
            EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.end()), Bytes(buffer.size() - 4, 0x11));
        }
    }
}

TEST_F(ControlTest, OtherCodesWithoutRoomWriteNothing)
{
    // 3 is one byte short of the answer, and 64 would be ample but comes with a null buffer. In
    // each case outSize drops from 123 to 0 and the request is still handed on.
    for (const auto& [capacity, nullBuffer] :
         {std::pair<int, bool>{3, false}, {0, false}, {-1, false}, {64, true}}) {
        seen = {};
        Bytes buffer(4, 0x11);
        int size = 123;
        EXPECT_EQ(meter->DeviceIoControl(802, nullptr, 0, nullBuffer ? nullptr : buffer.data(),
                                         capacity, size),
                  42);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.outSize, 0) << capacity;
        EXPECT_EQ(buffer, Bytes(4, 0x11));
    }
}

TEST_F(ControlTest, ControlValueStaysMinusOneAfterPortControl)
{
    int size = 0;
    meter->DeviceIoControl(310, "{}", 2, nullptr, 0, size);
    // Starts at 0 so that the -1 expected below can only have been written by the device.
    std::int32_t answer = 0;
    meter->DeviceIoControl(1, nullptr, 0, &answer, sizeof answer, size);
    EXPECT_EQ(answer, -1);
}

}  // namespace
