// The polling cycle and the value query, through the loaded library.
#include "tests/support/meter_fixture.h"
#include "tests/support/sample_reading.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

Bytes wire(const std::vector<std::uint16_t>& registers) { return wireOf(registers); }

std::uint16_t registerInImage(const Bytes& image, int k)
{
    EXPECT_EQ(image.size(), kRecordImageSize);
    return imageRegister(image.data(), k);
}

TEST_F(MeterTest, PollingCycleReadsTheBlockAndCompletesAReading)
{
    fake_clock::freeze(kNewYearsEve);
    // Four different bytes make the little-endian order in the record visible: 0x0A0B0C0D must
    // come out as 0D 0C 0B 0A.
    meter->dataId = 0x0A0B0C0D;
    meter->InitSetting(Json::Value());
    host::clearCalls();

    // Registers run 1, 4, 7 up to 172 at k = 57: none is zero and no two agree, so a shifted or
    // missing register cannot pass. No rule values are set, hence the printed 0.
    EXPECT_EQ(printed([&] { completeRound(registerBlock([](int k) { return 3 * k + 1; })); }), "rvSize is 0\n");

    EXPECT_EQ(host::callNames(),
              (Strings{"RefreshStatus", "modbus_read_registers", "get_ttime", "SendSP", "Reset",
                       "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    EXPECT_EQ(host::calls()[1].args, (Strings{"25", "58"}));
    EXPECT_EQ(transport->requests(), (std::vector<std::pair<int, int>>{{25, 58}}));

    const Bytes image = lastCall("SendSP").bytes;
    // 4 id bytes + 58 registers of 2 bytes + 7 time bytes = 127. Fatal on mismatch, because the
    // slices below index into the image by these offsets.
    ASSERT_EQ(image.size(), 127u);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
    for (int k = 0; k < 58; ++k)
        EXPECT_EQ(registerInImage(image, k), 3 * k + 1) << "register " << k;
    // Year low byte first: 0xE4 + 0x07 * 256 = 228 + 1792 = 2020; then month, day, hour, minute
    // and second in one byte each.
    EXPECT_EQ(Bytes(image.begin() + 120, image.end()), (Bytes{0xE4, 0x07, 12, 31, 23, 59, 58}));
    EXPECT_TRUE(meter->dataReady);
    EXPECT_EQ(meter->currentCmd, 11) << "left as it was after a capture";
}

// RefreshStatus answers 1 here although nothing was read, so its result does not tell whether a
// reading exists; dataReady does.
TEST_F(MeterTest, PollAnswersOneEvenWhenTheReadFails)
{
    transport->silence();
    EXPECT_EQ(printed([&] { EXPECT_EQ(meter->RefreshStatus(), 1); }), "SPModbus get error\n");
    EXPECT_EQ(host::callNames(), (Strings{"RefreshStatus", "modbus_read_registers"}));
    EXPECT_EQ(meter->currentCmd, 11);
    EXPECT_FALSE(meter->dataReady);
}

TEST_F(MeterTest, CaptureTakesExactlyTheFirstFiftyEightRegisters)
{
    meter->dataId = 3;
    meter->InitSetting(Json::Value());
    // The poll is what makes process() accept a reply: with another currentCmd it returns 1, as
    // the IgnoredReply cases show.
    meter->RefreshStatus();  // no reply yet
    host::clearCalls();

    // A reply longer than the block, then a short one: the capture is always
    // the first 58 registers of the host's buffer, whatever the reply held.
    Bytes longer = wire(registerBlock([](int k) { return 100 + k; }));
    const Bytes extra = wire(std::vector<std::uint16_t>(60, 0xEEEE));
    longer.insert(longer.end(), extra.begin(), extra.end());
    testing::internal::CaptureStdout();
    EXPECT_EQ(meter->process(longer.data(), static_cast<unsigned>(longer.size())), 0);
    // Only registers 0 and 1 are overwritten in the buffer, so the second record must mix both
    // replies: 7, 7, then 102 to 157 from the first.
    Bytes shorter = wire({7, 7});
    EXPECT_EQ(meter->process(shorter.data(), static_cast<unsigned>(shorter.size())), 0)
        << "a further reply before the next poll is captured too";
    testing::internal::GetCapturedStdout();

    const Bytes image = lastCall("SendSP").bytes;
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(registerInImage(image, 0), 7);
    EXPECT_EQ(registerInImage(image, 1), 7);
    for (int k = 2; k < 58; ++k)
        EXPECT_EQ(registerInImage(image, k), 100 + k);
}

struct Interruption {
    const char* name;
    int code;  // a port-control code, or the host's own command
};

void PrintTo(const Interruption& c, std::ostream* out) { *out << c.name; }

class IgnoredReply : public MeterTest, public testing::WithParamInterface<Interruption> {};

TEST_P(IgnoredReply, IsNoReadingUntilTheNextPoll)
{
    meter->RefreshStatus();  // read outstanding, reply still on its way
    const int code = GetParam().code;
    // 310 and 320 arrive as the host sends them, through DeviceIoControl with a two-byte JSON
    // argument and no output buffer; 0 and 12 are set straight into currentCmd.
    if (code == 310 || code == 320) {
        const std::string argument = "{}";
        int size = 0;
        meter->DeviceIoControl(code, argument.data(), 2, nullptr, 0, size);
    } else {
        meter->currentCmd = code;
    }
    host::clearCalls();

    Bytes reply = wire(registerBlock([](int) { return 9; }));
    EXPECT_EQ(meter->process(reply.data(), static_cast<unsigned>(reply.size())), 1);
    EXPECT_TRUE(host::calls().empty()) << "no step of a round follows";
    EXPECT_FALSE(meter->dataReady);

    // The next poll reads again.
    printed([&] { completeRound(registerBlock([](int) { return 4; })); });
    EXPECT_TRUE(meter->dataReady);
    EXPECT_EQ(registerInImage(lastCall("SendSP").bytes, 0), 4);
}

INSTANTIATE_TEST_SUITE_P(Codes, IgnoredReply,
                         testing::Values(Interruption{"PortControl310", 310},
                                         Interruption{"PortControl320", 320},
                                         Interruption{"HostIdle", 0},
                                         Interruption{"HostOtherCommand", 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeterTest, ModeDoesNotChangeAReading)
{
    std::vector<Strings> sequences;
    for (const char* mode : {"0", "1", "2", "3", "7"}) {
        Json::Value config;
        config["appSetting"]["b_mode"] = mode;
        meter->InitSetting(config);
        host::clearCalls();
        printed([&] { completeRound(registerBlock([](int k) { return k; })); });
        sequences.push_back(host::callNames());
    }
    for (const Strings& sequence : sequences)
        EXPECT_EQ(sequence, sequences.front());
}

TEST_F(MeterTest, SettingsResultIsTheHostsAnswer)
{
    for (const bool accepted : {false, true}) {
        Json::Value handed;
        // The lambda refers to this pass's locals, so the script is set anew in each pass before
        // InitSetting runs.
        script.initSetting = [&](const Json::Value& config) {
            handed = config;
            return accepted;
        };
        applyScript();
        Json::Value config;
        config["appSetting"]["b_mode"] = 3;
        config["host"] = "own settings";
        // A different id per pass, so that one left over from the first pass would show in the
        // second record.
        meter->dataId = accepted ? 21 : 20;
        EXPECT_EQ(meter->InitSetting(config), accepted);
        EXPECT_EQ(handed, config) << "the whole configuration reaches the host";

        // The id is the device's whatever the host answered.
        printed([&] { completeRound(registerBlock([](int) { return 0; })); });
        const Bytes image = lastCall("SendSP").bytes;
        EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{static_cast<unsigned char>(accepted ? 21 : 20), 0, 0, 0}));
    }
}

// Turns the exception into its text, so a test can compare reasons. Only std::out_of_range is
// caught; another exception type would fail the calling test.
std::string valueQuery(const KvelSPDevice& meter, unsigned id = 0, const std::string& name = "Ua")
{
    try {
        meter.Get_Value(id, name);
    } catch (const std::out_of_range& error) {
        return error.what();
    }
    return "returned a value";
}

TEST_F(MeterTest, ValueQueryTellsWhyThereIsNoValue)
{
    fake_clock::freeze(kNewYearsEve);
    EXPECT_EQ(valueQuery(*meter), "数据未就绪");

    printed([&] { completeRound(registerBlock([](int k) { return k; })); });
    EXPECT_EQ(valueQuery(*meter), "不支持变量");
    EXPECT_EQ(valueQuery(*meter, 12345, ""), "不支持变量") << "the arguments are not read";
    // The limit is inclusive: at an age of 60 seconds the reading still counts as current and at
    // 61 it is out of date. Setting the clock back 3600 then gives 61 - 3600 = -3539, which passes
    // as not too old.
    fake_clock::advance(60);
    EXPECT_EQ(valueQuery(*meter), "不支持变量");
    fake_clock::advance(1);
    EXPECT_EQ(valueQuery(*meter), "数据已超时");
    fake_clock::advance(-3600);  // clock set back: the reading lies in the future
    EXPECT_EQ(valueQuery(*meter), "不支持变量");
}

TEST_F(MeterTest, ValueQueryAfterACacheReloadSeesAFreshReading)
{
    fake_clock::freeze(kNewYearsEve);
    // The image's own time bytes are all 1 (year 0x0101 = 257), so a fresh answer shows that age
    // is counted from the reload, not from the stored time.
    const Bytes image(127, 1);
    bool loaded = false;
    printed([&] { loaded = meter->LoadFromCache(image.data(), 127); });
    ASSERT_TRUE(loaded);
    EXPECT_EQ(valueQuery(*meter), "不支持变量");
}

}  // namespace
