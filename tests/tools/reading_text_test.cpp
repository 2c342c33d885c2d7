// A reading as text: the device's 801 text with its names in plain UTF-8,
// the envelope that says which meter it is, and the numbers as the device
// writes them.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tools/reading/reading.h"
#include "tools/reading/reading_text.h"
#include "tools/text/host_port.h"
#include "tools/text/utf8.h"
#include "tools/text/whole_number.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace tools::reading;

// What jsoncpp writes back, in plain UTF-8, once it has read `text`.
std::string rewritten(const std::string& text)
{
    Json::StreamWriterBuilder writer;
    // Without this the writer would escape the characters beyond ASCII, and the result could not
    // serve as the plain form to compare with.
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

// Parsing and writing again with jsoncpp is the yardstick for compactText, which must give the
// same bytes. The last check is on withUtf8Names alone: half a surrogate pair, an escaped
// backslash before "u4e2d" and an escape for a plain ASCII letter all come out unchanged.
TEST(ReadingText, NamesInUtf8AreWhatJsoncppWritesBackAfterAParse)
{
    Json::Value snapshot;
    snapshot["A相相电压"] = 230.0;
    // The nearest float to 1.234, widened to double, so all its digits have to survive.
    snapshot["合相有功功率测量"] = 1.2339999675750732;
    snapshot["更新时间"] = "2026-12-18 7:4:9";
    snapshot["quote \" backslash \\ and \\u4e2d as text"] = "tab\tand\x1f control";
    // A character above U+FFFF is escaped as two surrogates, which have to be joined into one
    // character.
    snapshot["beyond the plane: \xF0\x9F\x98\x80"] = 1.0;
    const std::string text = compact(snapshot);
    // Makes sure the input really has escapes in it; without them the comparison below would prove
    // nothing about converting them.
    ASSERT_NE(text.find("\\u76f8"), std::string::npos) << "the compact writer escapes the names: " << text;
    EXPECT_EQ(compactText(text), rewritten(text));

    // An escape that is no character is left as it stands.
    EXPECT_EQ(withUtf8Names(R"({"\ud800x":1,"\\u4e2d":2,"\u0041":3})"), R"({"\ud800x":1,"\\u4e2d":2,"\u0041":3})");
}

TEST(ReadingText, BytesThatAreNotUtf8NeverBreakTheJson)
{
    // A stray byte, a sequence cut short, an overlong one, a surrogate.
    for (const std::string bad : {"a\xff b", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80", "ok \xe4\xb8\xad"}) {
        // Whatever the bytes, the result must parse as JSON and be valid UTF-8 throughout. The
        // last text in the list is well formed and goes through the same checks.
        const std::string written = jsonString(bad);
        Json::Value parsed;
        EXPECT_TRUE(Json::Reader().parse(written, parsed)) << written;
        EXPECT_EQ(tools::text::notUtf8At(written), std::nullopt) << written;
    }
    EXPECT_EQ(jsonString("中 \"q\""), "\"中 \\\"q\\\"\"") << "UTF-8 stays as it is";
}

TEST(ReadingText, TheEnvelopeSaysWhichMeterAndKeepsTheReading)
{
    Json::Value snapshot;
    snapshot["频率测量"] = 5000.0;
    const std::string text = compact(snapshot);
    // The quote in the port's name shows that the envelope escapes it rather than ending the
    // string early.
    const MeterIdentity meter{"/dev/ttyUSB\"0", 3, 103};
    EXPECT_EQ(envelope(meter, compactText(text)),
              "{\"port\":\"/dev/ttyUSB\\\"0\",\"unit\":3,\"dataId\":103,\"reading\":{\"频率测量\":5000.0}}");
    // Passed through jsonString, the reading sits in the envelope as one JSON string, so parsing
    // gives back the published text with its escapes intact.
    const Json::Value raw = parseJson(envelope(meter, jsonString(text)));
    EXPECT_EQ(raw["reading"].asString(), text) << "the 801 text, unchanged";
    // The last argument chooses the form: false nests the reading as an object, true keeps it as
    // the string of its text.
    const Json::Value indented = parseJson(indentedEnvelope(meter, text, false));
    EXPECT_EQ(indented["reading"], snapshot);
    EXPECT_EQ(indented["port"], meter.port);
    EXPECT_EQ(parseJson(indentedEnvelope(meter, text, true))["reading"].asString(), text);
}

TEST(ReadingText, NumbersAreWrittenAsTheDevicesJsoncppWritesThem)
{
    // Every value a register can publish, whole counts and thousandths,
    // and a spread of others: the same digits as jsoncpp's.
    std::vector<double> values{0.0, 1.0, -2.5, 1e21, 1e-7, 123456789012345678.0};
    // Steps of 7 from 0 cover the 16-bit range with 9363 raw counts, each tried whole and divided
    // by 1000.
    for (int raw = 0; raw <= 65535; raw += 7) {
        values.push_back(static_cast<double>(static_cast<float>(raw)));
        // The division is done in float and widened afterwards, so the float's rounding shows in
        // the digits: 1001 gives 1.00100004673 and so on, not 1.001.
        values.push_back(static_cast<double>(static_cast<float>(raw) / 1000.0f));
    }
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    for (int k = 0; k < 2000; ++k)
        values.push_back(any(random));
    for (const double value : values) {
        std::string text;
        // The number is added to the end of the string, which is why each value starts with an
        // empty one.
        appendNumber(text, value);
        ASSERT_EQ(text, Json::valueToString(value)) << value;
    }
}

TEST(ReadingText, AReadingIsDecodedOnceAndWrittenInEachForm)
{
    const MirovantPowerMeter_Data_t record = sampleRecord();
    Json::Value published;
    // The published text and the record passed to make() come from the same sample, so the forms
    // built from either can be compared exactly.
    fillSignals(published, record);
    const std::string text = compact(published);
    const auto meter = std::make_shared<const MeterIdentity>("/dev/ttyUSB0", 2, 102, "incomer");
    const ReadingPtr reading = Reading::make(meter, "mirovantpowermeter", std::chrono::system_clock::now(), record, text);
    EXPECT_EQ(reading->text, text);
    EXPECT_EQ(reading->answerLine(), rewritten(text));
    EXPECT_EQ(parseJson(reading->answerEnvelope())["reading"], published);
    EXPECT_EQ(parseJson(reading->answerEnvelope())["dataId"], 102);
    // Its own values, written from its record, are the device's answer to
    // the byte where that answer is of this reading.
    EXPECT_EQ(reading->valuesLine(), reading->answerLine());
    EXPECT_EQ(reading->valuesEnvelope(), reading->answerEnvelope());
    // The values stand in the order of kMeterSignals, so a row number finds both the value and its
    // name.
    for (std::size_t row = 0; row < kMeterSignals.size(); ++row)
        EXPECT_EQ(reading->values[row], published[kMeterSignals[row].key].asDouble()) << kMeterSignals[row].key;
}

}  // namespace

TEST(TextRules, AWholeNumberHasOneSpellingAndAHostItsPortAfterItsBrackets)
{
    // An empty optional means the text is refused: leading zeros, "-0", a plus sign, spaces,
    // trailing letters and no digits at all. The last two rows straddle the upper limit of
    // int64_t, where one more must be refused and not wrap round.
    const struct {
        const char* text;
        std::optional<std::int64_t> number;
    } numbers[] = {{"0", 0},           {"101", 101},         {"-7", -7},
                   {"0101", {}},        {"-0", {}},           {"+1", {}},
                   {" 1", {}},          {"1x", {}},           {"", {}},
                   {"9223372036854775807", INT64_MAX},        {"9223372036854775808", {}}};
    for (const auto& each : numbers)
        EXPECT_EQ(tools::text::wholeNumber(each.text), each.number) << "'" << each.text << "'";

    // An IPv6 host needs its brackets because its own colons look like the one before a port: in
    // "::1:502" the 502 could be either.
    const struct {
        const char* authority;
        const char* host;
        std::optional<std::string> port;
        const char* refused;  // words of the refusal, when it is one
    } hosts[] = {
        {"gateway.local", "gateway.local", {}, nullptr}, {"10.0.0.9:502", "10.0.0.9", "502", nullptr},
        {"[fd00::9]", "fd00::9", {}, nullptr},           {"[::1]:8080", "::1", "8080", nullptr},
        {"[::1", "", {}, "closing ]"},                   {"[::1]x", "", {}, "not :PORT"},
        {"::1:502", "", {}, "not in brackets"},          {"box:", "", {}, "without a port"},
    };
    for (const auto& each : hosts) {
        // A refusal is a std::invalid_argument whose message holds the row's words. Returning
        // normally is recorded as a failure, and there is then no host or port to compare.
        if (each.refused != nullptr) {
            try {
                tools::text::splitHostPort(each.authority);
                ADD_FAILURE() << each.authority << " taken";
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find(each.refused), std::string::npos) << error.what();
            }
            continue;
        }
        const auto split = tools::text::splitHostPort(each.authority);
        EXPECT_EQ(split.host, each.host) << each.authority;
        EXPECT_EQ(split.port, each.port) << each.authority;
    }
}
