// Construction and settings of the meter, checked on its own members.
#include "framework/uni_data_device.h"
#include "host/harness.h"
#include "tests/whitebox/meter_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <type_traits>

namespace {

TEST(MeterConstruction, StartsWithAZeroRecordAndNoSnapshot)
{
    const MeterProbe meter;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&meter.record);
    // A record shorter than 127 bytes cannot reach this count, so the check covers size as well as
    // content.
    EXPECT_EQ(std::count(bytes, bytes + sizeof meter.record, 0), 127);
    EXPECT_EQ(meter.mode, 1);
    EXPECT_EQ(meter.controlValue, -1);
    EXPECT_TRUE(meter.snapshot.isNull());
    EXPECT_TRUE(meter.snapshotTime.is_not_a_date_time());
}

// A device that keeps the interface's default value query.
struct [[gnu::packed]] PlainRecord {
    std::int32_t id;
    TTime time;
};

// Overriding process_payload is enough to make the template concrete, which leaves Get_Value as
// inherited for the test below.
struct PlainDevice : UniDataDevice<PlainRecord, SPModbus, 1> {
    int process_payload(tab_type, unsigned int) override { return 0; }
};

TEST(UniformDataDevice, IsAbstractAndKeepsTheDefaultValueQuery)
{
    static_assert(std::is_abstract<UniDataDevice<PlainRecord, SPModbus, 1>>::value,
                  "each device supplies its own payload handling");
    const PlainDevice device;
    for (const char* name : {"", "A相相电压", "anything"}) {
        for (unsigned id : {0u, 7u}) {
            try {
                device.Get_Value(id, name);
                // Reached only when nothing was thrown; the failure is recorded and the loop goes
                // on.
                ADD_FAILURE() << "Get_Value returned";
            } catch (const std::out_of_range& error) {
                EXPECT_STREQ(error.what(), "数据未就绪");
            }
        }
    }
}

TEST(UniformDataDevice, PassesTheHostsSettingsAnswerBack)
{
    for (const bool accepted : {false, true}) {
        PlainDevice device;
        device.dataId = 4;
        host::DeviceScript script;
        // The answer is captured by value, so the script does not depend on the loop variable.
        // Both answers are tried, so a fixed return value cannot pass.
        script.initSetting = [accepted](const Json::Value&) { return accepted; };
        host::script(device, script);
        EXPECT_EQ(device.InitSetting(Json::Value()), accepted);
    }
}

Json::Value settingsWithMode(const Json::Value& mode)
{
    Json::Value config;
    // Indexing a null value turns it into an object, so both levels come into being here.
    config["appSetting"]["b_mode"] = mode;
    return config;
}

struct ModeCase {
    const char* name;
    Json::Value config;
    int expected;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

// Recording is turned on before each case, since the test compares the list of host calls.
class ModeSetting : public testing::TestWithParam<ModeCase> {
    void SetUp() override { host::setRecording(true); }
};

TEST_P(ModeSetting, ComesFromAppSettingBMode)
{
    MeterProbe meter;
    meter.dataId = 17;
    // Calls made before this point are dropped, so the list compared below holds what InitSetting
    // alone caused.
    host::clearCalls();
    EXPECT_TRUE(meter.InitSetting(GetParam().config));
    EXPECT_EQ(meter.mode, GetParam().expected);
    EXPECT_EQ(meter.record.id, 17);
    // The host's own settings are read in every case.
    EXPECT_EQ(host::callNames(), std::vector<std::string>{"InitSetting"});
}

Json::Value parsed(const char* text)
{
    Json::Value value;
    // The stream operator throws on malformed JSON, so a mistyped case does not pass as an empty
    // value.
    std::istringstream(text) >> value;
    return value;
}

// Numbers and texts give the same result: 2.9 and "2.9" are both cut towards zero to 2, and "-1.5"
// to -1. Text that is no number, such as the "true" of a boolean, gives 0, while a missing or null
// value keeps the starting 1. 2147483647.9 is above the largest int but is cut to it, so a range
// check must accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSetting,
    testing::Values(ModeCase{"TextTwo", settingsWithMode("2"), 2},
                    ModeCase{"NumberTwo", settingsWithMode(2), 2},
                    ModeCase{"TextTwoPointNine", settingsWithMode("2.9"), 2},
                    ModeCase{"RealTwoPointNine", settingsWithMode(2.9), 2},
                    ModeCase{"TextMinusOnePointFive", settingsWithMode("-1.5"), -1},
                    ModeCase{"Letters", settingsWithMode("abc"), 0},
                    ModeCase{"BooleanText", settingsWithMode(true), 0},
                    ModeCase{"NoAppSetting", parsed(R"({"other": 1})"), 1},
                    ModeCase{"EmptyConfig", Json::Value(), 1},
                    ModeCase{"AppSettingNotObject", parsed(R"({"appSetting": [3]})"), 1},
                    ModeCase{"AppSettingNull", parsed(R"({"appSetting": null})"), 1},
                    ModeCase{"ModeMissing", parsed(R"({"appSetting": {"x": 3}})"), 1},
                    ModeCase{"ModeNull", parsed(R"({"appSetting": {"b_mode": null}})"), 1},
                    // Out of int's range: ignored rather than truncated.
                    ModeCase{"Huge", settingsWithMode("1e30"), 1},
                    ModeCase{"HugeNegative", settingsWithMode(-3e9), 1},
                    ModeCase{"Infinity", settingsWithMode("inf"), 1},
                    ModeCase{"NotANumber", settingsWithMode("nan"), 1},
                    ModeCase{"LargestInt", settingsWithMode("2147483647.9"), 2147483647}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModeSetting, ValueWithoutTextFormLeavesModeButSetsTheId)
{
    MeterProbe meter;
    meter.dataId = 5;
    // A plain TEST does not run the ModeSetting fixture's SetUp, so recording is turned on here.
    host::setRecording(true);
    host::clearCalls();
    for (const char* text : {R"({"appSetting": {"b_mode": [2]}})", R"({"appSetting": {"b_mode": {"v": 2}}})"}) {
        // An array or object cannot be converted to a string and throws. The checks around this
        // call fix the order in InitSetting: the record's id is set first, then the mode is read,
        // and the host is called last.
        EXPECT_THROW(meter.InitSetting(parsed(text)), Json::LogicError);
        EXPECT_EQ(meter.mode, 1);
        EXPECT_EQ(meter.record.id, 5);
    }
    EXPECT_TRUE(host::calls().empty()) << "the host's settings are not reached";
}

}  // namespace
