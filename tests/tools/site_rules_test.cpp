// What the bench host takes as input, checked in-process: sites and device
// configurations, the line fields, and local times as a person types them.
#include "tests/support/temp_files.h"
#include "tests/tools/tool_fixture.h"
#include "tools/bench_host/site.h"
#include "tools/line/line_fields.h"
#include "tools/line/line_scan.h"
#include "tools/reading/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace {

using tools::bench::SiteError;

// The command line's line options, as bench-host would have parsed them.
struct CommandLine {
    explicit CommandLine(std::vector<std::string> args)
    {
        options.add(app, tools::serial::LineSettings{});
        app.add_option("--unit", units)->delimiter(',');
        std::reverse(args.begin(), args.end());
        app.parse(args);
    }
    CLI::App app;
    tools::line::LineOptions options;
    std::vector<int> units;
};

// Goes the whole way from text to site: the JSON is written to a temporary file, args are parsed
// as line options, and the file is loaded and built. A SiteError from either step passes through
// to the caller, so a test sees the refusal without having to know which step made it.
tools::bench::Site siteOf(const std::string& text, const std::vector<std::string>& args = {})
{
    const TempFile file(text, ".json");
    CommandLine given(args);
    tools::bench::SiteRequest request;
    request.configFile = file.path();
    // A pointer into given, which therefore has to live until buildSite has returned.
    request.line = &given.options;
    request.units = given.units;
    return tools::bench::buildSite(tools::bench::loadConfiguration(file.path()), request);
}

// Input that is refused, and the words that say where and why.
struct Refused {
    // Becomes the last part of the test's name in GoogleTest, so it has to be unique among the
    // rows and hold no spaces or punctuation.
    const char* name;
    std::string text;
    // Given to CommandLine beside the file; empty where the file alone is enough to be refused.
    std::vector<std::string> args;
    // Looked for inside the error's text, not compared with all of it, so a row may stop in
    // mid-sentence, as baudNotStandard does after "(110, 300,".
    const char* message;
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// Refused. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

// Holds no state; it only carries the row. The rows run as the suite Sites/SiteRules, so they do
// not clash with the plain TEST cases below, whose suite is SiteRules and whose fixture is another
// class.
class SiteRules : public ::testing::TestWithParam<Refused> {};

// Passes only if a SiteError comes out and holds the row's words. FAIL returns from the test
// without throwing, so the handler never sees it, and an exception of another type is left for
// GoogleTest to report as a failure.
TEST_P(SiteRules, RefuseWithThePlaceNamed)
{
    try {
        siteOf(GetParam().text, GetParam().args);
        FAIL() << "accepted";
    } catch (const SiteError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }
}

// bench-host check reads a site as a run does: each of these it refuses
// with the same place named, and exit code 2, polling nothing.
TEST_P(SiteRules, AreRefusedByCheckAsByARun)
{
    const TempFile file(GetParam().text, ".json");
    std::vector<std::string> args{"check", "--config", file.path()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Process check(benchHost(args));
    EXPECT_EQ(check.wait(), 2) << check.err();
    EXPECT_NE(check.err().find(GetParam().message), std::string::npos) << check.err();
    EXPECT_EQ(check.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sites, SiteRules,
    ::testing::Values(
        Refused{"unitTwiceOnALine", R"({"lines": [{"meters": [{"unit": 1}, {"unit": 2}, {"unit": 1}]}]})", {},
                "lines[0].meters[2].unit: unit 1 is also lines[0].meters[0]'s"},
        Refused{"dataIdTwiceInTheSite",
                R"({"lines": [{"meters": [{"unit": 1, "dataId": 9}]}, {"meters": [{"unit": 2, "dataId": 9}]}]})", {},
                "lines[1].meters[0].dataId: 9 is also lines[0].meters[0]'s"},
        Refused{"portTwice",
                R"({"lines": [{"port": "/dev/null", "meters": [{"unit": 1}]},
                              {"port": "/dev/null", "meters": [{"unit": 2}]}]})", {},
                "lines[1].port: /dev/null is also lines[0]'s port"},
        Refused{"unitOutOfRange", R"({"lines": [{"meters": [{"unit": 1}]}, {"meters": [{"unit": 248}]}]})", {},
                "lines[1].meters[0].unit must be a whole number from 1 to 247, not the number 248"},
        Refused{"unitMissing", R"({"lines": [{"meters": [{"dataId": 4}]}]})", {},
                "lines[0].meters[0]: the meter has no \"unit\""},
        Refused{"lineWithoutMeters", R"({"lines": [{"meters": [{"unit": 1}]}, {"baud": 9600, "meters": []}]})", {},
                "lines[1].meters: a line needs at least one meter"},
        Refused{"unknownLineKey", R"({"lines": [{"speed": 9600, "meters": [{"unit": 1}]}]})", {},
                "lines[0]: unknown key \"speed\" (the keys here: port, baud,"},
        Refused{"unknownSiteKey", R"({"lines": [{"meters": [{"unit": 1}]}], "dataId": 3})", {},
                ": unknown key \"dataId\" (the keys here: lines, keep)"},
        Refused{"keepNoDays", R"({"lines": [{"meters": [{"unit": 1}]}], "keep": 0})", {},
                "keep must be a whole number of days from 1 to 36500"},
        Refused{"keepAsAString", R"({"lines": [{"meters": [{"unit": 1}]}], "keep": "30"})", {},
                "keep must be a whole number of days from 1 to 36500"},
        Refused{"linesInCapitals", R"({"Lines": [{"meters": [{"unit": 1}]}]})", {},
                "unknown key \"Lines\" (did you mean \"lines\"?)"},
        Refused{"aKeyMisspelt", R"({"lines": [{"meters": [{"unit": 1, "dataid": 101}]}]})", {},
                "lines[0].meters[0]: unknown key \"dataid\" (did you mean \"dataId\"?)"},
        Refused{"appSettingsForAppSetting", R"({"appSettings": {"b_mode": 1}})", {},
                "unknown key \"appSettings\" (did you mean \"appSetting\"?)"},
        Refused{"unknownAppSetting", R"({"lines": [{"meters": [{"unit": 1, "appSetting": {"bmode": 1}}]}]})", {},
                "lines[0].meters[0].appSetting: unknown key \"bmode\" (did you mean \"b_mode\"?)"},
        Refused{"badLineSetting", R"({"lines": [{"parity": "X", "meters": [{"unit": 1}]}]})", {},
                "lines[0].parity must be \"N\", \"E\" or \"O\", not the string \"X\""},
        Refused{"baudAsAString", R"({"lines": [{"baud": "9600", "meters": [{"unit": 1}]}]})", {},
                "lines[0].baud must be a number, not the string \"9600\""},
        Refused{"baudNotStandard", R"({"lines": [{"baud": 1234, "meters": [{"unit": 1}]}]})", {},
                "lines[0].baud must be a standard line speed (110, 300,"},
        Refused{"lineOptionsForSeveralLines", R"({"lines": [{"meters": [{"unit": 1}]}, {"meters": [{"unit": 2}]}]})",
                {"--baud", "19200"}, "cannot apply to a site of 2 lines"},
        Refused{"unitsForASite", R"({"lines": [{"meters": [{"unit": 1}]}]})", {"--unit", "1,2"},
                "--unit: the site file"},
        Refused{"oneDataIdForSeveralUnits", R"({"dataId": 7})", {"--unit", "1,2"}, "dataId 7 would be every meter's"},
        Refused{"notJson", "{not json", {}, "not strict JSON"},
        // A comment anywhere, even where jsoncpp's strict mode lets one by.
        Refused{"aComment", "// the site\n{\"lines\": [{\"meters\": [{\"unit\": 1}]}]}", {}, "not strict JSON"},
        Refused{"aCommentAfterAValue", "{\"lines\": [{\"meters\": [{\"unit\": 1} // the incomer\n]}]}", {},
                "line 1, column 36: a comment"},
        Refused{"aBlockCommentHidingAKey", "{\"lines\": [{\"meters\": [{\"unit\": 1 /* , \"dataId\": 5 */}]}]}", {},
                "line 1, column 35: a comment"},
        Refused{"aCommentAtTheEnd", "{\"lines\": [{\"meters\": [{\"unit\": 1}]}]}\n/* done */\n", {},
                "line 2, column 1: a comment"},
        Refused{"aCommentOnALaterLine", "{\"lines\": [\n  {\"meters\": [{\"unit\": 1}]} // one line\n]}", {},
                "line 2, column 29: a comment"},
        Refused{"aTrailingComma", R"({"lines": [{"meters": [{"unit": 1},]}]})", {}, "not strict JSON"},
        Refused{"aKeyTwice", R"({"lines": [{"meters": [{"unit": 1, "unit": 2}]}]})", {}, "not strict JSON"},
        Refused{"notAnObject", "[1, 2]", {}, "must be a JSON object, not an array"},
        Refused{"dataIdNotANumber", R"({"dataId": "seven"})", {},
                "dataId must be a whole number that fits 32 bits, not the string \"seven\""},
        Refused{"appSettingNotAnObject", R"({"appSetting": 3})", {}, "appSetting must be an object, not the number 3"},
        Refused{"deviceLineBaud", R"({"line": {"baud": 1234}})", {}, "line.baud must be a standard line speed"},
        Refused{"deviceLineUnit", R"({"line": {"unit": 300}})", {},
                "line.unit must be a whole number from 1 to 247, not the number 300"},
        Refused{"deviceLineUnknown", R"({"line": {"speed": 9600}})", {}, "line: unknown key \"speed\""},
        // Profiles: each quantity by a name the device or the tools give
        // it, a unit of its kind, a scale above 0.
        Refused{"profileUnknownQuantity", R"({"profile": {"A相电压": {"unit": "V", "scale": 0.1}}})", {},
                "profile: unknown key \"A相电压\""},
        Refused{"profileUnitOfAnotherKind", R"({"profile": {"频率测量": {"unit": "V", "scale": 0.01}}})", {},
                "profile[\"频率测量\"].unit must be Hz, kHz or mHz (a frequency), not the string \"V\""},
        Refused{"profileUnitMissing", R"({"profile": {"phase_voltage_a": {"scale": 0.1}}})", {},
                "profile[\"phase_voltage_a\"].unit must be V or kV (a voltage)"},
        Refused{"profileScaleZero", R"({"lines": [{"meters": [{"unit": 1, "profile": {"frequency": {"unit": "Hz", "scale": 0}}}]}]})",
                {}, "lines[0].meters[0].profile[\"frequency\"].scale must be a number above 0"},
        Refused{"profilePrecisionTooLarge", R"({"profile": {"frequency": {"unit": "Hz", "precision": 12}}})", {},
                "profile[\"frequency\"].precision must be a whole number of decimals from 0 to 9"},
        Refused{"profileUnknownEntryKey", R"({"profile": {"frequency": {"unit": "Hz", "factor": 0.01}}})", {},
                "unknown key \"factor\""},
        Refused{"profileNotAnObject", R"({"lines": [{"profile": 7, "meters": [{"unit": 1}]}]})", {},
                "lines[0].profile must be a profile"},
        Refused{"profileFileMissing", R"({"profile": "no-such.profile.json"})", {},
                "no-such.profile.json: cannot be read: No such file or directory"},
        // Names and texts in UTF-8, or the place that is not.
        Refused{"nameNotUtf8", "{\"lines\": [{\"meters\": [{\"unit\": 1, \"name\": \"\xe4\xb8\"}]}]}", {},
                "lines[0].meters[0].name: not UTF-8 (byte 1 of the text is 0xE4): save the file as UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the rows above, these messages are compared whole: each starts with the path and nothing
// may follow the reason. The second path exists but is a folder, which gets words of its own
// instead of a system error.
TEST(SiteRules, AFileThatCannotBeReadSaysTheSystemsReason)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/no/such/site.json", "/no/such/site.json: cannot be read: No such file or directory"},
        {P_tmpdir, std::string(P_tmpdir) + ": is a folder, not a file"},
    };
    for (const auto& [path, message] : cases) {
        try {
            tools::bench::loadConfiguration(path);
            // ADD_FAILURE does not leave the test as FAIL would, so the other path is still tried.
            ADD_FAILURE() << path << " was read";
        } catch (const SiteError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(SiteRules, ASiteGivesEachLineItsSettingsAndEachMeterItsIdentity)
{
    const auto site = siteOf(R"({"lines": [
        {"port": "/dev/ttyUSB0", "parity": "E", "timeout": 0.5, "rts": "down",
         "meters": [{"unit": 1, "dataId": 101, "name": "incomer // north /* wall */ \"A\""}, {"unit": 2}]},
        {"baud": 19200, "meters": [{"unit": 7, "appSetting": {"b_mode": 2}}]}]})",
                             {"--debug"});
    ASSERT_EQ(site.lines.size(), 2u);
    const auto& first = site.lines[0];
    EXPECT_EQ(tools::serial::describe(first.settings), "/dev/ttyUSB0 at 9600 baud 8E1");
    EXPECT_EQ(first.settings.timeout, 0.5);
    EXPECT_EQ(first.settings.rts, tools::serial::Rts::Down);
    EXPECT_TRUE(first.settings.debug) << "--debug is every line's";
    ASSERT_EQ(first.meters.size(), 2u);
    EXPECT_EQ(first.meters[0].dataId, 101);
    EXPECT_EQ(first.meters[0].name, "incomer // north /* wall */ \"A\"") << "no comment inside a string";
    EXPECT_EQ(first.meters[1].dataId, 2) << "a meter's dataId is its unit unless given";
    EXPECT_EQ(site.lines[1].settings.port, "") << "a line without a port gets its own meter-sim";
    EXPECT_EQ(site.lines[1].settings.baud, 19200);
    EXPECT_EQ(site.lines[1].meters[0].config["appSetting"]["b_mode"], 2) << "handed whole to the device";

    // One device's configuration: the command line over its line.
    const auto device = siteOf(R"({"dataId": 42, "line": {"port": "/dev/ttyS1", "unit": 3, "parity": "E"}})",
                               {"--unit", "9", "--parity", "O"});
    ASSERT_EQ(device.lines.size(), 1u);
    EXPECT_EQ(tools::serial::describe(device.lines[0].settings), "/dev/ttyS1 at 9600 baud 8O1");
    ASSERT_EQ(device.lines[0].meters.size(), 1u);
    EXPECT_EQ(device.lines[0].meters[0].unit, 9);
    EXPECT_EQ(device.lines[0].meters[0].dataId, 42);
}

// Follows a profile from three places: a file shared by a line's meters, one meter's own entries
// laid over it, and a line that has none. The files are written by hand instead of through siteOf
// because the profile has to lie beside the site file that names it.
TEST(SiteRules, AProfileGivesUnitsFromItsFileOrTheSiteAndAMetersOwnGoesOverItsLines)
{
    const TempFolder folder;
    const std::string shared = folder.path() + "/meters.profile.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(shared) << R"({"A相相电压": {"unit": "V", "scale": 0.1}, "active_energy": {"unit": "kWh"}})";
    std::ofstream(folder.path() + "/site.json") << R"({"lines": [{"profile": "meters.profile.json", "meters": [
        {"unit": 1}, {"unit": 2, "profile": {"phase_voltage_a": {"unit": "kV", "scale": 0.0001, "precision": 2}}}]},
        {"meters": [{"unit": 3}]}]})";
    CommandLine given({});
    tools::bench::SiteRequest request;
    request.configFile = folder.path() + "/site.json";
    request.line = &given.options;
    const auto site = tools::bench::buildSite(tools::bench::loadConfiguration(request.configFile), request);
    const auto& first = *site.lines[0].meters[0].profile;
    // A row is empty when no profile gives that quantity, so this is asserted before the row is
    // dereferenced below.
    ASSERT_TRUE(first.rows[signalRow("A相相电压")]);
    EXPECT_STREQ(first.rows[signalRow("A相相电压")]->unit->symbol, "V");
    EXPECT_EQ(first.rows[signalRow("A相相电压")]->scale, 0.1);
    // No precision was given, so it follows from the scale: 0.1 needs one decimal.
    EXPECT_EQ(first.rows[signalRow("A相相电压")]->precision, 1);
    // The device gives energy in thousandths: a kWh keeps them.
    EXPECT_EQ(first.rows[signalRow("有功电能测量")]->precision, 3);
    EXPECT_FALSE(first.rows[signalRow("频率测量")]) << "no unit that nobody gave";
    // The site names the file without a folder, and it is found in the site file's folder, not in
    // the working directory.
    EXPECT_EQ(first.source, shared);
    const auto& second = *site.lines[0].meters[1].profile;
    // The line's entry is keyed by the device's name and the meter's by phase_voltage_a, yet both
    // land in the same row. That is why the meter's kV replaces the line's V instead of standing
    // beside it.
    EXPECT_STREQ(second.rows[signalRow("A相相电压")]->unit->symbol, "kV");
    // The precision given in the entry holds, although a scale of 0.0001 has four decimals.
    EXPECT_EQ(second.rows[signalRow("A相相电压")]->precision, 2);
    EXPECT_STREQ(second.rows[signalRow("有功电能测量")]->unit->symbol, "kWh") << "the line's, where the meter's says nothing";
    // A meter without any profile has a null pointer, not an empty profile, so users have to test
    // it before reading rows.
    EXPECT_EQ(site.lines[1].meters[0].profile, nullptr);
}

TEST(LineFields, EachFieldIsCheckedAlikeFromAFileOrTheCommandLine)
{
    struct Case {
        const char* member;
        const char* text;
        bool good;
    };
    const std::vector<Case> cases{
        {"baud", "19200", true},   {"baud", "1234", false},   {"baud", "fast", false},   {"parity", "e", true},
        {"parity", "X", false},    {"dataBits", "7", true},   {"dataBits", "9", false},  {"dataBits", "7.5", false},
        {"stopBits", "2", true},   {"stopBits", "0", false},  {"timeout", "0.25", true}, {"timeout", "0", false},
        {"timeout", "61", false},  {"timeout", "1s", false},  {"rts", "up", true},       {"rts", "sideways", false},
        {"port", "/dev/ttyS0", true},
    };
    for (const Case& c : cases) {
        tools::serial::LineSettings line;
        const auto problem = tools::line::applyLineField(*tools::line::findLineField(c.member), std::string(c.text), line);
        EXPECT_EQ(!problem, c.good) << c.member << " " << c.text << ": " << problem.value_or("accepted");
    }
}

TEST(LineFields, RenderTheCommandLineThatGivesALineItsSettings)
{
    tools::serial::LineSettings line;
    line.port = "/dev/tty USB0";
    line.baud = 19200;
    line.parity = tools::serial::Parity::Even;
    line.rts = tools::serial::Rts::Up;
    line.debug = true;
    EXPECT_EQ(tools::line::argumentsFor(line, {"baud", "parity", "dataBits", "stopBits", "rts", "debug"}),
              (std::vector<std::string>{"--baud", "19200", "--parity", "E", "--data-bits", "8", "--stop-bits", "1",
                                        "--rts", "up", "--debug"}));
    EXPECT_EQ(tools::line::argumentsFor(line, {"port", "baud", "parity", "dataBits", "stopBits"}, true),
              (std::vector<std::string>{"--port", "/dev/tty USB0", "--baud", "19200", "--parity", "E"}));
    // The scan's suggestion, quoted for the shell.
    const std::vector<tools::line::ScanAnswer> answers{{1, {}}, {5, {}}, {7, {tools::serial::LineError::Exception, 2, ""}}};
    EXPECT_EQ(tools::line::pollCommand(line, answers),
              "bench-host --port '/dev/tty USB0' --baud 19200 --parity E --rts up --unit 1,5");
}

TEST(LocalTimes, AreTakenAsAPersonTypesThem)
{
    // The expected time is built with mktime from the same local zone the parser uses, so the test
    // holds in whatever zone it runs. Months count from 0, so 11 is December.
    std::tm fields{};
    fields.tm_year = 2026 - 1900;
    fields.tm_mon = 11;
    fields.tm_mday = 18;
    fields.tm_hour = 7;
    fields.tm_min = 30;
    // Lets mktime work out whether summer time applies; a fixed 0 or 1 could shift the result by
    // an hour.
    fields.tm_isdst = -1;
    const std::int64_t halfPastSeven = std::mktime(&fields);
    // A date alone means midnight, 27000 s before 07:30. The refusals matter as much: mktime would
    // quietly turn 30 February into 2 March and 24:00 into the next day, but here both give no
    // value, as do a one-digit hour and a trailing Z.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"2026-12-18 07:30", halfPastSeven},
        {"2026-12-18T07:30:00", halfPastSeven},
        {"2026-12-18 07:30:15", halfPastSeven + 15},
        {"2026-12-18", halfPastSeven - 7 * 3600 - 30 * 60},
        {"2026-12-18 7:30", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-12-18 24:00", std::nullopt},
        {"2026-12-18 07:30:00Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, epoch] : cases)
        EXPECT_EQ(tools::reading::parseLocalTime(text), epoch) << "'" << text << "'";
    // 252 s is 4 times 60 plus 12.
    EXPECT_EQ(tools::reading::durationText(std::chrono::seconds(252)), "4 min 12 s");
    EXPECT_EQ(tools::reading::durationText(std::chrono::seconds(42)), "42 s");
    // From an hour upwards the seconds are dropped: the 9 s do not appear.
    EXPECT_EQ(tools::reading::durationText(std::chrono::seconds(3 * 3600 + 5 * 60 + 9)), "3 h 5 min");
}

TEST(UtcTimes, AreWrittenToTheMillisecondAndReadBack)
{
    using Wall = std::chrono::system_clock;
    // Chosen at edges: the epoch itself, milliseconds that need leading zeros (007, 050), the last
    // millisecond before an hour turns, a leap day in a century year, and a year far beyond 32-bit
    // seconds.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "1970-01-01T00:00:00.000Z"},
        {1797580800007, "2026-12-18T08:00:00.007Z"},
        {1797627599999, "2026-12-18T20:59:59.999Z"},
        {951782400120, "2000-02-29T00:00:00.120Z"},
        {7258118399050, "2199-12-31T23:59:59.050Z"},
    };
    for (const auto& [millis, text] : cases) {
        const Wall::time_point at{std::chrono::duration_cast<Wall::duration>(std::chrono::milliseconds(millis))};
        EXPECT_EQ(tools::reading::utcMillis(at), text) << millis;
        // Equality can be exact because each time point was made from whole milliseconds, so the
        // text loses nothing.
        EXPECT_EQ(tools::reading::parseUtcMillis(text), at) << text;
    }
}

}  // namespace
