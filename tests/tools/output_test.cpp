// How the bench host writes a reading: the device's 801 text with its names
// in plain UTF-8, and the envelope that says which meter it is.
#include "tests/support/json_text.h"
#include "tools/bench_host/output.h"

#include <gtest/gtest.h>

namespace {

// What jsoncpp writes back, in plain UTF-8, once it has read `text`.
std::string rewritten(const std::string& text)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    writer["indentation"] = "";
    return Json::writeString(writer, parseJson(text));
}

std::string compact(const Json::Value& value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Json::FastWriter().write(value);
#pragma GCC diagnostic pop
}

TEST(ReadingOutput, NamesInUtf8AreWhatJsoncppWritesBackAfterAParse)
{
    Json::Value snapshot;
    snapshot["A相相电压"] = 230.0;
    snapshot["合相有功功率测量"] = 1.2339999675750732;
    snapshot["更新时间"] = "2026-12-18 7:4:9";
    snapshot["quote \" backslash \\ and \\u4e2d as text"] = "tab\tand\x1f control";
    snapshot["beyond the plane: \xF0\x9F\x98\x80"] = 1.0;
    const std::string text = compact(snapshot);
    ASSERT_NE(text.find("\\u76f8"), std::string::npos) << "the compact writer escapes the names: " << text;
    std::string expected = rewritten(text);
    std::string line = tools::withUtf8Names(text);
    line.pop_back();  // the compact writer's line feed
    EXPECT_EQ(line, expected);
    EXPECT_EQ(tools::formatSnapshot(text, false), expected + "\n");

    // An escape that is no character is left as it stands.
    EXPECT_EQ(tools::withUtf8Names(R"({"\ud800x":1,"\\u4e2d":2,"\u0041":3})"), R"({"\ud800x":1,"\\u4e2d":2,"\u0041":3})");
}

TEST(ReadingOutput, TheEnvelopeSaysWhichMeterAndKeepsTheReading)
{
    Json::Value snapshot;
    snapshot["频率测量"] = 5000.0;
    const std::string text = compact(snapshot);
    const tools::MeterIdentity meter{"/dev/ttyUSB\"0", 3, 103};
    const std::string line = tools::envelope(meter, text, false);
    EXPECT_EQ(line, "{\"port\":\"/dev/ttyUSB\\\"0\",\"unit\":3,\"dataId\":103,\"reading\":{\"频率测量\":5000.0}}\n");
    const Json::Value raw = parseJson(tools::envelope(meter, text, true));
    EXPECT_EQ(raw["reading"].asString(), text) << "the 801 text, unchanged";
    const Json::Value indented = parseJson(tools::envelope(meter, text, false, true));
    EXPECT_EQ(indented["reading"], snapshot);
    EXPECT_EQ(indented["port"], meter.port);
}

}  // namespace
