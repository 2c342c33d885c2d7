// What a night held: the meters' changes of state kept beside their
// readings, and the outages told from them.
#include "tests/support/sample_reading.h"
#include "tests/tools/tool_fixture.h"
#include "tools/history/history_store.h"
#include "tools/history/outages.h"
#include "tools/reading/time_text.h"

#include <optional>
#include <sstream>

namespace {

using tools::history::HistoryFilter;
using tools::history::HistoryStore;
using tools::history::NewChange;
using tools::history::NewRow;

// Times of a night, by minute and second after 03:00 local time.
struct At {
    int minute;
    int second;
    std::int64_t epoch() const
    {
        return *tools::reading::parseLocalTime("2026-12-18 03:00:00") + 60 * minute + second;
    }
};

// A row of the history: a reading (no state), a change of state, or what
// a run stores of itself: its start ("begin run", at `at` on both clocks),
// that it is alive ("alive", `failedPolls` a failing meter's failed polls
// so far, when given), its end ("end run"), and a step of the wall clock
// ("clock step", by `failedPolls` seconds at `at`). `steady`, where given,
// is the run's clock of time passed; else it keeps pace with `at`.
struct Stored {
    std::int32_t dataId;
    At at;
    const char* state;  // nullptr: a reading
    const char* kind = "";
    int failedPolls = 0;
    double steady = -1;
    double fraction = 0;  // of a second, added to `at`
};

struct OutageCase {
    const char* name;
    std::vector<Stored> rows;
    HistoryFilter filter;
    std::vector<std::string> expected;  // the CSV's lines after its header
};

void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name; }

void store(const std::string& path, const std::vector<Stored>& rows)
{
    auto history = HistoryStore::openForAppend(path);
    double runStart = 0;
    for (const Stored& row : rows) {
        const auto time = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(row.at.epoch())) +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double>(row.fraction));
        const double steady = row.steady >= 0 ? row.steady : static_cast<double>(row.at.epoch()) + row.fraction - runStart;
        const std::string port = "/dev/ttyUSB0";
        const int unit = static_cast<int>(row.dataId);
        const std::string state = row.state == nullptr ? "" : row.state;
        if (state == "begin run") {
            runStart = static_cast<double>(row.at.epoch());
            history.beginRun(time, {{1, port, 1}, {2, port, 2}});
            continue;
        }
        if (state == "alive" || state == "end run" || state == "clock step") {
            tools::history::Commit commit;
            commit.aliveAt = time;
            commit.aliveSteady = steady;
            commit.runEnded = state == "end run";
            if (state == "alive" && row.failedPolls != 0)
                commit.failedSoFar.emplace_back(row.dataId, row.failedPolls);
            if (state == "clock step")
                commit.clockSteps.push_back({0, std::chrono::duration<double>(time.time_since_epoch()).count(), steady,
                                             static_cast<double>(row.failedPolls)});
            history.commit(commit);
            continue;
        }
        if (row.state == nullptr) {
            const TTime local{2026, 12, 18, 3, static_cast<std::uint8_t>(row.at.minute), static_cast<std::uint8_t>(row.at.second)};
            const std::string image = imageText(recordWith(row.dataId, sampleRegisters(), local));
            history.append({NewRow{{"mirovantpowermeter", port, unit},
                                   reinterpret_cast<const unsigned char*>(image.data()), image.size(), time}});
        } else {
            history.append({}, {NewChange{row.dataId, port, unit, time, row.state, row.kind, row.failedPolls, steady}});
        }
    }
}

std::vector<std::string> outageLines(const std::string& path, const HistoryFilter& filter)
{
    std::ostringstream csv;
    tools::history::writeOutagesCsv(tools::history::outagesOf(HistoryStore::openForReading(path), filter), csv);
    auto lines = linesOf(csv.str());
    EXPECT_EQ(lines.at(0), "port,unit,data_id,from,to,duration_s,kind,failed_polls,end,clock_step_s");
    lines.erase(lines.begin());
    return lines;
}

class Outages : public ::testing::TestWithParam<OutageCase> {};

TEST_P(Outages, AreToldFromTheChangesOfState)
{
    const TempPath path(".db");
    store(path.path(), GetParam().rows);
    EXPECT_EQ(outageLines(path.path(), GetParam().filter), GetParam().expected);
}

HistoryFilter since(At at)
{
    HistoryFilter filter;
    filter.since = at.epoch();
    return filter;
}

HistoryFilter until(At at)
{
    HistoryFilter filter;
    filter.until = at.epoch();
    return filter;
}

HistoryFilter meter(std::int64_t dataId)
{
    HistoryFilter filter;
    filter.dataId = dataId;
    return filter;
}

const std::vector<Stored> kTwoMetersOneNight{
    {1, {0, 0}, nullptr},
    {2, {0, 0}, nullptr},
    {1, {0, 2}, "silent", "time-out", 1},
    {1, {0, 10}, "backing off", "time-out", 3},
    {2, {1, 0}, "port error", "port error", 1},
    {2, {1, 30}, "reading", "", 4},
    {1, {2, 2}, "reading", "", 7},
    {1, {2, 2}, nullptr},
};

const char* const kMeter1 = "/dev/ttyUSB0,1,1,2026-12-18 03:00:02,2026-12-18 03:02:02,120.0,time-out,7,reading again,";
const char* const kMeter2 = "/dev/ttyUSB0,2,2,2026-12-18 03:01:00,2026-12-18 03:01:30,30.0,port error,4,reading again,";

INSTANTIATE_TEST_SUITE_P(
    Histories, Outages,
    ::testing::Values(
        OutageCase{"EachFromItsFirstFailedPollToReadingAgain", kTwoMetersOneNight, {}, {kMeter1, kMeter2}},
        OutageCase{"OfOneMeter", kTwoMetersOneNight, meter(2), {kMeter2}},
        OutageCase{"ThatEndAfterSinceOrBeginBeforeUntil", kTwoMetersOneNight, since({1, 45}), {kMeter1}},
        OutageCase{"NotThoseAfterUntil", kTwoMetersOneNight, until({0, 59}), {kMeter1}},
        OutageCase{"EndedByTheRunStopping",
                   {{1, {0, 5}, "silent", "exception 04", 1}, {1, {0, 35}, "stopped", "", 4}},
                   {},
                   {"/dev/ttyUSB0,1,1,2026-12-18 03:00:05,2026-12-18 03:00:35,30.0,exception 04,4,run stopped,"}},
        OutageCase{"StillOpenToTheLatestTimeTheFileKnows",
                   {{1, {0, 5}, "silent", "time-out", 1}, {2, {1, 0}, nullptr}},
                   {},
                   {"/dev/ttyUSB0,1,1,2026-12-18 03:00:05,2026-12-18 03:01:00,55.0,time-out,1,still open,"}},
        // A power cut stores no end; the next run's first reading is one.
        OutageCase{"EndedByALaterRunsReading",
                   {{1, {0, 5}, "silent", "time-out", 2},
                    {1, {1, 0}, nullptr},
                    {1, {2, 0}, "silent", "crc error", 1},
                    {1, {2, 30}, "reading", "", 3}},
                   {},
                   {"/dev/ttyUSB0,1,1,2026-12-18 03:00:05,2026-12-18 03:01:00,55.0,time-out,2,reading again,",
                    "/dev/ttyUSB0,1,1,2026-12-18 03:02:00,2026-12-18 03:02:30,30.0,crc error,3,reading again,"}},
        OutageCase{"NoneWhereNoMeterFailed", {{1, {0, 0}, nullptr}, {1, {0, 1}, nullptr}}, {}, {}},
        // A run killed while its meter failed: the outage ends at the
        // run's last commit, to the fraction of a second, with the failed
        // polls it had counted by then; the next run's reading is no end.
        OutageCase{"CutShortWithItsRunAtItsLastCommit",
                   {{1, {0, 0}, "begin run"},
                    {1, {0, 5}, "silent", "time-out", 1},
                    {1, {0, 9}, "alive", "", 7, -1, 0.3},
                    {1, {1, 0}, "begin run"},
                    {1, {1, 0}, nullptr}},
                   {},
                   {"/dev/ttyUSB0,1,1,2026-12-18 03:00:05,2026-12-18 03:00:09,4.3,time-out,7,run cut short,"}},
        OutageCase{"StillOpenInTheRunThatWrites",
                   {{1, {0, 0}, "begin run"}, {1, {0, 5}, "silent", "time-out", 1}, {1, {0, 20}, "alive", "", 9}},
                   {},
                   {"/dev/ttyUSB0,1,1,2026-12-18 03:00:05,2026-12-18 03:00:20,15.0,time-out,9,still open,"}},
        OutageCase{"EndedAsTheRunStopped",
                   {{1, {0, 0}, "begin run"},
                    {1, {0, 5}, "silent", "time-out", 1},
                    {1, {0, 8}, "stopped", "", 4},
                    {1, {0, 8}, "end run"}},
                   {},
                   {"/dev/ttyUSB0,1,1,2026-12-18 03:00:05,2026-12-18 03:00:08,3.0,time-out,4,run stopped,"}},
        // The clock set back an hour, then forward two, during an outage
        // that lasted 8 s: 8 s it is, with the clock's net step beside it.
        OutageCase{"AsLongAsItLastedWhateverTheClockDid",
                   {{1, {0, 0}, "begin run"},
                    {1, {0, 2}, "silent", "time-out", 1, 2},
                    {1, {-60, 4}, "clock step", "", -3600, 4},
                    {1, {60, 6}, "clock step", "", 7200, 6},
                    {1, {60, 10}, "reading", "", 8, 10}},
                   {},
                   {"/dev/ttyUSB0,1,1,2026-12-18 03:00:02,2026-12-18 04:00:10,8.0,time-out,8,reading again,3600.0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Outages, OfARunAreStoredAsItsMeterChangesState)
{
    // Polls 3 to 6 go unanswered, then the meter is back.
    MeterSim sim({"--fault", "silent:3:4"});
    const TempPath history(".db");
    Process host(benchHost({"--port", sim.port(), "--polls", "8", "--interval", "0", "--timeout", "0.2", "--history",
                            history.path()}));
    ASSERT_EQ(host.wait(), 0) << host.err();

    Process outages(benchHost({"history", history.path(), "--outages"}));
    ASSERT_EQ(outages.wait(), 0) << outages.err();
    const auto lines = linesOf(outages.out());
    ASSERT_EQ(lines.size(), 2u) << outages.out();
    const std::string prefix = sim.port() + ",1,1,";
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix) << lines[1];
    EXPECT_NE(lines[1].find(",time-out,4,reading again,"), std::string::npos)
        << "four polls unanswered, then reading again: " << lines[1];

    Process other(benchHost({"history", history.path(), "--outages", "--data-id", "2"}));
    ASSERT_EQ(other.wait(), 0) << other.err();
    EXPECT_EQ(linesOf(other.out()).size(), 1u) << "the header only: " << other.out();
}

TEST(Outages, OfAMeterStillDownEndWithTheRun)
{
    MeterSim sim({"--fault", "silent:3:0"});
    const TempPath history(".db");
    Process host(benchHost({"--port", sim.port(), "--polls", "5", "--interval", "0", "--timeout", "0.2",
                            "--history", history.path()}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    Process outages(benchHost({"history", history.path(), "--outages"}));
    ASSERT_EQ(outages.wait(), 0) << outages.err();
    const auto lines = linesOf(outages.out());
    ASSERT_EQ(lines.size(), 2u) << outages.out();
    EXPECT_EQ(lines[1].substr(lines[1].size() - 15), ",3,run stopped,") << lines[1];
}

// A period's outages are read from the changes around it, not from every
// change of its runs: they must be exactly the whole history's outages
// that overlap it, whatever the period, in a long run, a run whose clock
// was stepped back over a stretch it had stored, and a run cut short.
TEST(Outages, OfAPeriodAreTheWholeHistorysThatOverlapIt)
{
    std::vector<Stored> rows{{0, {0, 0}, "begin run"}};
    const auto at = [](int seconds) { return At{seconds / 60, seconds % 60}; };
    for (int t = 5; t < 6000; t += 97) {
        rows.push_back({1, at(t), "silent", "time-out", 1});
        rows.push_back({1, at(t + 10), "backing off", "time-out", 3});
        rows.push_back({1, at(t + 20 + t % 30), "reading", "", 5});
        if (t % 211 < 97)
            rows.push_back({2, at(t + 3), "port error", "port error", 1});
        if (t % 211 >= 97 && t % 211 < 194)
            rows.push_back({2, at(t + 4), "reading", "", 2});
    }
    rows.push_back({0, at(6010), "end run"});
    // A second run, its clock stepped back a minute at 60 s in: the stretch
    // from 6620 s to 6680 s on the wall clock is stored twice.
    rows.push_back({0, at(6600), "begin run"});
    rows.push_back({1, at(6610), "silent", "time-out", 1, 10});
    rows.push_back({1, at(6640), "reading", "", 4, 40});
    rows.push_back({0, at(6600), "clock step", "", -60, 60});
    rows.push_back({1, at(6620), "silent", "time-out", 1, 80});
    rows.push_back({1, at(6650), "reading", "", 4, 110});
    rows.push_back({2, at(6690), "port error", "port error", 1, 150});
    rows.push_back({0, at(6700), "alive", "", 0, 160});
    // A third, stepped back a minute in the middle of an outage, which a
    // later change ends on a wall clock before the outage began.
    rows.push_back({0, at(7000), "begin run"});
    rows.push_back({1, at(7100), "silent", "time-out", 1, 100});
    rows.push_back({0, at(7060), "clock step", "", -60, 120});
    rows.push_back({1, at(7070), "reading", "", 3, 130});
    rows.push_back({1, at(7080), "silent", "time-out", 1, 140});
    rows.push_back({1, at(7090), "reading", "", 2, 150});
    rows.push_back({0, at(7200), "alive", "", 0, 260});
    // A fourth, stepped forward five minutes in the middle of an outage:
    // the outage overlaps the minutes its wall clock jumped over.
    rows.push_back({0, at(7400), "begin run"});
    rows.push_back({1, at(7410), "silent", "time-out", 1, 10});
    rows.push_back({0, at(7720), "clock step", "", 300, 20});
    rows.push_back({1, at(7730), "reading", "", 3, 30});
    rows.push_back({1, at(7740), "silent", "time-out", 1, 40});
    rows.push_back({1, at(7750), "reading", "", 2, 50});
    rows.push_back({0, at(7800), "alive", "", 0, 100});
    const TempPath path(".db");
    store(path.path(), rows);
    const HistoryStore history = HistoryStore::openForReading(path.path());
    const auto csv = [](const std::vector<tools::history::Outage>& outages) {
        std::ostringstream out;
        tools::history::writeOutagesCsv(outages, out);
        return out.str();
    };
    const std::int64_t start = At{0, 0}.epoch();
    int periods = 0;
    for (const std::optional<std::int64_t> dataId : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1},
                                                     std::optional<std::int64_t>{2}}) {
        HistoryFilter whole;
        whole.dataId = dataId;
        const auto all = tools::history::outagesOf(history, whole);
        ASSERT_GT(all.size(), 20u) << "outages enough to cut periods from";
        std::vector<std::int64_t> starts{7105, 7500};
        for (std::int64_t from = -30; from < 7900; from += 131)
            starts.push_back(from);
        for (const std::int64_t from : starts)
            for (const std::int64_t span : {0, 5, 44, 600, -1, -2}) {
                HistoryFilter period = whole;
                if (span != -2)
                    period.since = start + from;
                if (span != -1)
                    period.until = start + from + std::max<std::int64_t>(span, 0);
                std::vector<tools::history::Outage> overlapping;
                for (const auto& outage : all)
                    if ((!period.since || outage.until() >= static_cast<double>(*period.since)) &&
                        (!period.until || outage.from < static_cast<double>(*period.until) + 1))
                        overlapping.push_back(outage);
                ASSERT_EQ(csv(tools::history::outagesOf(history, period)), csv(overlapping))
                    << "meter " << (dataId ? std::to_string(*dataId) : "all") << ", from " << from << " s, span "
                    << span;
                ++periods;
            }
    }
    EXPECT_GT(periods, 500);
}

}  // namespace
