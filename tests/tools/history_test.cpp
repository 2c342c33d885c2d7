// Readings kept: bench-host --history, its export, replay by meter-sim, and
// the scan for the meter's unit id.
#include "tests/support/expected_signals.h"
#include "tests/support/json_text.h"
#include "tests/tools/tool_fixture.h"
#include "framework/kvel_device.h"
#include "tests/support/sample_reading.h"
#include "tools/history/history_store.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An SQLite file the test reads directly, as any other program would.
class Database {
public:
    // The create flag lets a test plant a database where no file exists yet, and the read-write
    // mode lets SQLite recover a journal left behind by a killed writer.
    explicit Database(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    // A temporary such as Database(path).exec(...) closes at the end of its statement, so the
    // connection is gone before the next process opens the file or its bytes are compared.
    ~Database() { sqlite3_close_v2(db); }

    // Throws SQLite's own message, so a fixture that could not be planted ends the test there
    // instead of failing later for a misleading reason.
    void exec(const std::string& sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite allocated the message: it is copied first, because sqlite3_free takes the
            // buffer away before the throw.
            const std::string message = error;
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
    }

    // The first column of each row, as text.
    std::vector<std::string> column(const std::string& sql)
    {
        // Values are read as blobs, so an image keeps its zero bytes, while a number comes back as
        // its decimal text: count(*) over three rows gives "3".
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        // SQL that does not prepare leaves the statement null and the result empty, so a caller
        // comparing it with an expected list fails, and one calling at(0) throws.
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            // The blob is asked for before its length: this call may convert a number to text, and
            // the byte count is then that of the converted value.
            const void* blob = sqlite3_column_blob(statement, 0);
            values.emplace_back(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return values;
    }

private:
    sqlite3* db = nullptr;
};

std::vector<std::uint16_t> servedValues(int offset) { return sampleRegisters(offset); }

std::uint16_t storedRegister(const std::string& image, int k)
{
    return imageRegister(reinterpret_cast<const unsigned char*>(image.data()), k);
}

TEST(History, StoresEachReadingAndAppendsAcrossRuns)
{
    const auto values = servedValues(0);
    const TempFile registers(registerFileText(values), ".json");
    MeterSim sim({"--registers", registers.path()});
    const TempPath history(".db");

    Process first(benchHost({"--port", sim.port(), "--count", "3", "--interval", "0", "--history", history.path()}));
    ASSERT_EQ(first.wait(), 0) << first.err();
    {
        Database db(history.path());
        EXPECT_EQ(db.column("PRAGMA user_version"), std::vector<std::string>{"7"});
        EXPECT_EQ(db.column("SELECT count(*) FROM meter_event"), std::vector<std::string>{"0"})
            << "a meter that always answered changed no state";
        const auto images = db.column("SELECT image FROM reading ORDER BY id");
        ASSERT_EQ(images.size(), 3u);
        for (const std::string& image : images) {
            ASSERT_EQ(image.size(), 127u);
            for (int k = 0; k < 58; ++k)
                EXPECT_EQ(storedRegister(image, k), values[k]) << "register " << k;
        }
        EXPECT_EQ(db.column("SELECT DISTINCT device_type || ' ' || data_id || ' ' || port || ' ' || unit FROM reading"),
                  std::vector<std::string>{"mirovantpowermeter 1 " + sim.port() + " 1"});
    }
    Process second(benchHost({"--port", sim.port(), "--count", "2", "--interval", "0", "--history", history.path()}));
    ASSERT_EQ(second.wait(), 0) << second.err();
    EXPECT_EQ(storedReadings(history.path()), 5u);
}

// SIGKILL cannot be caught, so the host gets no chance to flush or close: what the file holds
// afterwards is what had been committed.
TEST(History, KeepsEveryCommittedReadingWhenKilled)
{
    MeterSim sim;
    const TempPath history(".db");
    // No count is given, so the host keeps polling until it is killed; the short interval makes it
    // likely that the kill lands close to a write.
    Process host(benchHost({"--port", sim.port(), "--interval", "0.02", "--history", history.path()}));
    ASSERT_TRUE(host.waitForLines(5)) << host.err();
    host.signal(SIGKILL);
    // A negative status means death by that signal; an ordinary exit code here would mean the host
    // had stopped by itself before the kill.
    ASSERT_EQ(host.wait(), -SIGKILL);
    // A reading is printed only once it is stored.
    const std::size_t printed = linesOf(host.out()).size();
    Database db(history.path());
    EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::size_t rows = std::stoul(db.column("SELECT count(*) FROM reading").at(0));
    // Rows may lead the printed lines but never trail them, since storing comes first. With 5
    // lines out, 5 or 6 rows pass; 4 would be a reading shown and lost, and 7 would mean storing
    // ran ahead of printing.
    EXPECT_GE(rows, printed);
    EXPECT_LE(rows, printed + 1) << "at most the reading being printed at the kill";
}

// A copy of a history file that bench-host wrote before lines were named
// (schema 1), to be migrated.
class Version1History {
public:
    // Works on a copy because the tests migrate or alter the file, and the fixture must stay at
    // schema 1 for the next run. The stream is a temporary, closed at the end of the statement, so
    // the copy is complete before anyone opens it.
    Version1History() : copy(".db")
    {
        std::ofstream(copy.path(), std::ios::binary) << fileContents(std::string(MPM_TEST_DATA) + "/history-v1.db");
    }
    const std::string& path() const { return copy.path(); }

private:
    TempPath copy;
};

TEST(History, MigratesAVersion1FileInPlaceKeepingEveryReading)
{
    const Version1History history;
    const auto before = Database(history.path()).column("SELECT image FROM reading ORDER BY id");
    ASSERT_EQ(before.size(), 3u) << "the fixture holds three readings of data id 7";
    MeterSim sim({"--unit", "4"});
    Process host(benchHost({"--port", sim.port(), "--unit", "4", "--count", "2", "--interval", "0", "--history",
                            history.path()}));
    ASSERT_EQ(host.wait(), 0) << host.err();

    Database db(history.path());
    EXPECT_EQ(db.column("PRAGMA user_version"), std::vector<std::string>{"7"});
    EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(db.column("SELECT count(*) FROM meter_event"), std::vector<std::string>{"0"});
    // The old readings' hours are long closed: the run packs them.
    std::vector<std::string> images, sources;
    for (const auto& row : storedRows(history.path())) {
        images.emplace_back(row.image.begin(), row.image.end());
        sources.push_back(std::to_string(row.dataId) + "|" + row.port + "|" +
                          (row.unit ? std::to_string(*row.unit) : ""));
    }
    ASSERT_EQ(images.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(images.begin(), images.begin() + 3), before) << "kept byte for byte";
    EXPECT_EQ(sources,
              (std::vector<std::string>{"7||", "7||", "7||", "4|" + sim.port() + "|4", "4|" + sim.port() + "|4"}));

    Process old(benchHost({"history", history.path(), "--data-id", "7"}));
    ASSERT_EQ(old.wait(), 0) << old.err();
    const auto rows = linesOf(old.out());
    ASSERT_EQ(rows.size(), 4u) << old.out();
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_EQ(rows[k].substr(19, 5), ",7,,,") << "no port and no unit: " << rows[k];
    Process fresh(benchHost({"history", history.path(), "--data-id", "4", "--jsonl"}));
    ASSERT_EQ(fresh.wait(), 0) << fresh.err();
    for (const std::string& line : linesOf(fresh.out())) {
        EXPECT_EQ(parseJson(line)["port"], sim.port());
        EXPECT_EQ(parseJson(line)["unit"], 4);
    }
    EXPECT_EQ(linesOf(fresh.out()).size(), 2u);
}

TEST(History, MigratesAVersion2FileInPlaceGivingItsMetersChanges)
{
    const TempPath history(".db");
    MeterSim sim({"--unit", "4"});
    const auto run = [&](const char* count) {
        Process host(benchHost({"--port", sim.port(), "--unit", "4", "--count", count, "--interval", "0",
                                "--history", history.path()}));
        ASSERT_EQ(host.wait(), 0) << host.err();
    };
    run("2");
    // Schema 2 is schema 7 without the table of changes, the runs, the
    // profiles, the blocks, the identity and the index of a meter's rows.
    Database(history.path())
        .exec("DROP INDEX meter_event_by_data_id; DROP TABLE meter_event; DROP INDEX run_meter_by_data_id; "
              "DROP TABLE run; DROP TABLE run_meter; DROP TABLE clock_step; DROP INDEX reading_by_data_id_row; "
              "DROP TABLE profile; ALTER TABLE reading DROP COLUMN profile; DROP TABLE block; DROP TABLE identity; "
              "ALTER TABLE reading DROP COLUMN checksum; PRAGMA user_version = 2;");
    const auto before = Database(history.path()).column("SELECT image FROM reading ORDER BY id");
    ASSERT_EQ(before.size(), 2u);
    run("1");

    Database db(history.path());
    EXPECT_EQ(db.column("PRAGMA user_version"), std::vector<std::string>{"7"});
    EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE tbl_name = 'meter_event' ORDER BY name"),
              (std::vector<std::string>{"meter_event", "meter_event_by_data_id", "meter_event_by_run",
                                        "meter_event_by_run_steady"}));
    const auto images = db.column("SELECT image FROM reading ORDER BY id");
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(images.begin(), images.begin() + 2), before) << "kept byte for byte";
    Process outages(benchHost({"history", history.path(), "--outages"}));
    ASSERT_EQ(outages.wait(), 0) << outages.err();
    EXPECT_EQ(linesOf(outages.out()).size(), 1u) << "its head, and no outage: " << outages.out();
}

TEST(History, AMigrationThatCannotFinishLeavesTheFileAsItWas)
{
    const Version1History history;
    // An index of the name the migration makes: its last step fails.
    Database(history.path()).exec("CREATE INDEX reading_by_data_id ON reading(id)");
    const std::string before = fileContents(history.path());
    Process host(benchHost({"--polls", "1", "--history", history.path()}));
    ASSERT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find("cannot bring the history to schema 7; it is left as it was"), std::string::npos)
        << host.err();
    EXPECT_EQ(fileContents(history.path()), before);
    EXPECT_EQ(Database(history.path()).column("PRAGMA user_version"), std::vector<std::string>{"1"});
}

// One file that must be turned away: make writes it at the given path, and message is a part of
// the error expected on standard error.
struct Refused {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures instead
// of the struct's bytes.
void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

class HistoryRefuses : public ::testing::TestWithParam<Refused> {};

// The file is given both to the recording run and to the history command. Each must exit with 2
// and leave the bytes alone, since a wrong path may name somebody else's data.
TEST_P(HistoryRefuses, AFileItMustNotTouch)
{
    const TempPath history(".db");
    GetParam().make(history.path());
    const std::string before = fileContents(history.path());
    Process host(benchHost({"--polls", "1", "--history", history.path()}));
    ASSERT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find(GetParam().message), std::string::npos) << host.err();
    EXPECT_EQ(fileContents(history.path()), before) << "left byte for byte as it was";
    // Nothing on standard output means that the refusal came before any reading was published.
    EXPECT_EQ(host.out(), "");
    Process reader(benchHost({"history", history.path()}));
    EXPECT_EQ(reader.wait(), 2) << reader.err();
    EXPECT_EQ(fileContents(history.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HistoryRefuses,
    ::testing::Values(
        Refused{"NotADatabase", [](const std::string& p) { std::ofstream(p) << "time,value\n1,2\n"; },
                "is not an SQLite database"},
        Refused{"ANewerSchema",
                [](const std::string& p) { Database(p).exec("CREATE TABLE reading(x); PRAGMA user_version = 8;"); },
                "was written by a newer bench-host (history schema 8)"},
        Refused{"OurSchemaNumberWithoutItsTable",
                [](const std::string& p) { Database(p).exec("CREATE TABLE reading(x); PRAGMA user_version = 2;"); },
                "but its tables are not that schema's"},
        Refused{"AnotherProgramsDatabase",
                [](const std::string& p) { Database(p).exec("CREATE TABLE invoices(amount);"); },
                "of another kind"}),
    [](const auto& info) { return std::string(info.param.name); });

// SQLite can create a missing file but not a missing folder, so the open itself fails, and the
// error must name the path.
TEST(History, RefusesAFileThatCannotBeCreated)
{
    Process host(benchHost({"--polls", "1", "--history", "/no/such/folder/meter.db"}));
    ASSERT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find("/no/such/folder/meter.db: cannot open or create it"), std::string::npos) << host.err();
}

std::string image(std::int32_t id, const std::vector<std::uint16_t>& registers, const TTime& time)
{
    return imageText(recordWith(id, registers, time));
}

// The expected text is jsoncpp's own rendering of the double, so the export has to match it
// character for character and not just in value.
std::string csvValue(double value) { return Json::valueToString(value); }

TEST(History, ExportsAKnownDatabaseAsCsvAndJsonLines)
{
    const TempPath path(".db");
    {
        // Written through the store and not by a run, so that times and registers are known
        // exactly. The scope ends the store before the export processes open the file.
        auto store = tools::history::HistoryStore::openForAppend(path.path());
        const auto add = [&](const std::string& bytes) {
            store.append({"mirovantpowermeter", "/dev/ttyUSB0", 3}, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size());
        };
        add(image(7, servedValues(0), TTime{2021, 3, 5, 7, 4, 9}));
        // One byte short of the 127 of a record. It still takes row 2, so the export must step
        // over it, name it in a warning and carry on to rows 3 and 4 with exit code 0.
        add(std::string(126, '\x01'));  // not a record
        add(image(8, servedValues(1), TTime{2021, 3, 5, 8, 0, 0}));
        add(image(9, servedValues(2), TTime{2021, 3, 6, 0, 0, 0}));
    }
    // Builds a row from the registers that were put in, in the order of kExpectedSignals; the
    // header below follows the same order, so a swapped column fails as surely as a wrong value.
    const auto expectedRow = [](const char* time, int id, int offset) {
        std::string row = std::string(time) + "," + std::to_string(id) + ",/dev/ttyUSB0,3";
        const auto values = servedValues(offset);
        for (const ExpectedSignal& signal : kExpectedSignals)
            row += "," + csvValue(expectedValue(values[signal.index], signal.thousandths));
        return row;
    };
    std::string header = "time,data_id,port,unit";
    for (const ExpectedSignal& signal : kExpectedSignals)
        header += std::string(",") + signal.name;

    Process csv(benchHost({"history", path.path()}));
    ASSERT_EQ(csv.wait(), 0) << csv.err();
    EXPECT_EQ(linesOf(csv.out()), (std::vector<std::string>{header, expectedRow("2021-03-05 07:04:09", 7, 0),
                                                             expectedRow("2021-03-05 08:00:00", 8, 1),
                                                             expectedRow("2021-03-06 00:00:00", 9, 2)}));
    EXPECT_NE(csv.err().find("row 2: an image of 126 bytes is not a meter record"), std::string::npos) << csv.err();

    // The bounds cut on both sides: 07:04:09 falls before 07:30, and midnight of the 6th falls
    // after 23:59:59, which leaves the reading of 08:00. The first bound also shows that seconds
    // may be left out.
    Process range(benchHost({"history", path.path(), "--since", "2021-03-05 07:30", "--until", "2021-03-05 23:59:59"}));
    ASSERT_EQ(range.wait(), 0) << range.err();
    EXPECT_EQ(linesOf(range.out()), (std::vector<std::string>{header, expectedRow("2021-03-05 08:00:00", 8, 1)}));

    // A date alone stands for its midnight, and the bound is inclusive: the reading at exactly
    // 2021-03-06 00:00:00 is kept.
    Process jsonl(benchHost({"history", path.path(), "--jsonl", "--since", "2021-03-06"}));
    ASSERT_EQ(jsonl.wait(), 0) << jsonl.err();
    const auto lines = linesOf(jsonl.out());
    ASSERT_EQ(lines.size(), 1u);
    const Json::Value reading = parseJson(lines[0]);
    EXPECT_EQ(reading["dataId"], 9);
    EXPECT_EQ(reading["port"], "/dev/ttyUSB0");
    EXPECT_EQ(reading["unit"], 3);
    // The time in JSON is written without leading zeros, unlike the padded time column of the CSV.
    EXPECT_EQ(reading["更新时间"], "2021-3-6 0:0:0");
    for (const ExpectedSignal& signal : kExpectedSignals)
        EXPECT_EQ(reading[signal.name].asDouble(), expectedValue(servedValues(2)[signal.index], signal.thousandths));

    Process bad(benchHost({"history", path.path(), "--since", "March"}));
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.err().find("--since takes a local time"), std::string::npos) << bad.err();

    // In units, with a site's profiles: a column in the first meter's unit,
    // another meter's converted to it; counts where a meter has none.
    const TempFile site(R"({"lines": [{"meters": [
        {"unit": 3, "dataId": 7, "profile": {"A相相电压": {"unit": "V", "scale": 0.1}, "有功电能测量": {"unit": "kWh"}}},
        {"unit": 4, "dataId": 8, "profile": {"A相相电压": {"unit": "kV", "scale": 0.0001}}}]}]})",
                        ".json");
    // The upper bound drops data id 9, for which the site gives no profile; the header and the
    // rows of meters 7 and 8 remain.
    Process units(benchHost({"history", path.path(), "--units", "--config", site.path(), "--until", "2021-03-05 23:59"}));
    ASSERT_EQ(units.wait(), 0) << units.err();
    const auto rows = linesOf(units.out());
    ASSERT_EQ(rows.size(), 3u);
    // A plain split on commas is enough, as no field in this output holds a comma or a quote.
    const auto fields = [](const std::string& line) {
        std::vector<std::string> all;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ',');)
            all.push_back(field);
        return all;
    };
    const auto head = fields(rows[0]);
    // Gives head.size() for a name that is absent, so each name is asserted to be below that size
    // before it is used as an index.
    const auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    ASSERT_LT(column("A相相电压 [V]"), head.size()) << rows[0];
    ASSERT_LT(column("有功电能测量 [counts]"), head.size()) << "meter 8 gives energy no unit: " << rows[0];
    // Neither profile mentions this quantity, so its column stays in counts.
    ASSERT_LT(column("B相相电压 [counts]"), head.size()) << rows[0];
    const int voltage = servedValues(0)[0], laterVoltage = servedValues(1)[0];
    char volts[32];
    // One decimal is what a scale of 0.1 can resolve: 2203 counts would be 220.3 V.
    std::snprintf(volts, sizeof volts, "%.1f", voltage * 0.1);
    EXPECT_EQ(fields(rows[1])[column("A相相电压 [V]")], volts);
    // Meter 8 counts in steps of 0.0001 kV, and the column is in volts, so its value is multiplied
    // by 1000: 2203 counts are 0.2203 kV, written as 220.3.
    std::snprintf(volts, sizeof volts, "%.1f", laterVoltage * 0.0001 * 1000);
    EXPECT_EQ(fields(rows[2])[column("A相相电压 [V]")], volts) << "meter 8's kV in V";
    Process usage(benchHost({"history", path.path(), "--units", "--jsonl"}));
    EXPECT_EQ(usage.wait(), 2) << "units are the CSV's";
}

// Each reading keeps the profile it was taken under: a site file changed
// since (here a scale of 1 where it was 0.1) does not rewrite yesterday's
// readings, unless it is named to.
TEST(History, EachReadingIsWrittenInTheProfileItWasTakenUnder)
{
    MeterSim sim({"--unit", "3"});
    const TempPath history(".db");
    const auto siteWith = [&](double scale) {
        return std::make_unique<TempFile>(R"({"lines": [{"port": ")" + sim.port() +
                                              R"(", "meters": [{"unit": 3, "dataId": 7, "profile": {"A相相电压": {"unit": "V", "scale": )" +
                                              std::to_string(scale) + "}}}]}]}",
                                          ".json");
    };
    const auto tenths = siteWith(0.1), wrong = siteWith(1);
    for (const TempFile* site : {tenths.get(), wrong.get()}) {
        Process host(benchHost({"--config", site->path(), "--count", "2", "--interval", "0", "--history", history.path()}));
        ASSERT_EQ(host.wait(), 0) << host.err();
    }
    {
        Database db(history.path());
        EXPECT_EQ(db.column("SELECT text FROM profile ORDER BY id"),
                  (std::vector<std::string>{R"({"A相相电压":{"unit":"V","scale":0.10000000000000001,"precision":1}})",
                                            R"({"A相相电压":{"unit":"V","scale":1.0,"precision":0}})"}));
        EXPECT_EQ(db.column("SELECT profile FROM reading ORDER BY id"), (std::vector<std::string>{"1", "1", "2", "2"}));
    }
    // The device's values, and the voltage column of each CSV.
    Process values(benchHost({"history", history.path(), "--jsonl"}));
    ASSERT_EQ(values.wait(), 0) << values.err();
    std::vector<double> volts;
    for (const std::string& line : linesOf(values.out()))
        volts.push_back(parseJson(line)["A相相电压"].asDouble());
    ASSERT_EQ(volts.size(), 4u);
    const auto voltages = [&](const std::vector<std::string>& extra, std::string* err = nullptr) {
        std::vector<std::string> args{"history", history.path(), "--units"};
        args.insert(args.end(), extra.begin(), extra.end());
        Process csv(benchHost(args));
        EXPECT_EQ(csv.wait(), 0) << csv.err();
        if (err != nullptr)
            *err = csv.err();
        // The first quantity's column: after the time, dataId, port and unit.
        std::vector<std::string> column;
        for (const std::string& line : linesOf(csv.out())) {
            std::stringstream fields(line);
            std::string field;
            for (int k = 0; k < 5; ++k)
                std::getline(fields, field, ',');
            column.push_back(field);
        }
        return column;
    };
    const auto shown = [](double value, int decimals) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return std::string(text);
    };
    EXPECT_EQ(voltages({}), (std::vector<std::string>{"A相相电压 [V]", shown(volts[0] * 0.1, 1), shown(volts[1] * 0.1, 1),
                                                      shown(volts[2], 0), shown(volts[3], 0)}))
        << "each in its own";
    std::string said;
    EXPECT_EQ(voltages({"--config", wrong->path()}, &said),
              (std::vector<std::string>{"A相相电压 [V]", shown(volts[0], 0), shown(volts[1], 0), shown(volts[2], 0),
                                        shown(volts[3], 0)}))
        << "all in the site's, as asked";
    EXPECT_NE(said.find("dataId 7's readings were taken under another profile than the site gives it"), std::string::npos)
        << said;

    // A report draws a meter in one profile, its latest reading's, and says
    // so where its readings had more than one.
    const TempPath report(".html");
    Process drawn(benchHost({"history", history.path(), "--html", report.path()}));
    ASSERT_EQ(drawn.wait(), 0) << drawn.err();
    EXPECT_NE(drawn.err().find("dataId 7's readings were taken under more than one profile"), std::string::npos)
        << drawn.err();

    // Readings stored before profiles were kept (and their checksums) are
    // in counts, unless a site file is named for them.
    Database(history.path()).exec("UPDATE reading SET profile = NULL, checksum = NULL WHERE id <= 2");
    EXPECT_EQ(voltages({})[0], "A相相电压 [counts]");
    EXPECT_EQ(voltages({"--config", tenths->path()})[1], shown(volts[0] * 0.1, 1));
}

// The 29 quantities of a reading, without its time.
std::vector<double> quantities(const Json::Value& reading)
{
    std::vector<double> values;
    for (const ExpectedSignal& signal : kExpectedSignals)
        values.push_back(reading[signal.name].asDouble());
    return values;
}

// The same three readings are followed through four outputs: the live answer, the JSON lines, the
// CSV and a second live answer served from the file. Doubles are compared exactly, so no step may
// round.
TEST(History, ExportAndReplayGiveTheValuesThe801AnswerGave)
{
    // Readings a second apart, so that each 801 answer shows its own.
    const TempPath recorded(".db");
    // Declared outside the scope so that the answers outlive the simulator and host that gave
    // them.
    std::vector<std::string> published;
    {
        MeterSim sim;
        Process host(benchHost({"--port", sim.port(), "--count", "3", "--interval", "1.2", "--raw",
                                "--history", recorded.path()}));
        ASSERT_EQ(host.wait(), 0) << host.err();
        published = linesOf(host.out());
        ASSERT_EQ(published.size(), 3u);
    }
    Process jsonl(benchHost({"history", recorded.path(), "--jsonl"}));
    ASSERT_EQ(jsonl.wait(), 0) << jsonl.err();
    const auto exported = linesOf(jsonl.out());
    ASSERT_EQ(exported.size(), 3u);
    Process csv(benchHost({"history", recorded.path()}));
    ASSERT_EQ(csv.wait(), 0) << csv.err();
    const auto rows = linesOf(csv.out());
    ASSERT_EQ(rows.size(), 4u);
    // The CSV has a header and the JSON lines do not, so reading i is line i of the one and line i
    // + 1 of the other.
    for (std::size_t i = 0; i < 3; ++i) {
        const Json::Value answer = parseJson(published[i]);
        EXPECT_EQ(quantities(parseJson(exported[i])), quantities(answer)) << "reading " << i;
        EXPECT_EQ(parseJson(exported[i])["更新时间"], answer["更新时间"]);
        // The CSV's fields read back as the same doubles.
        std::vector<double> fields;
        std::istringstream row(rows[i + 1]);
        std::string field;
        // Columns 0 to 3 are time, data id, port and unit; the quantities start at column 4.
        for (int column = 0; std::getline(row, field, ','); ++column)
            if (column >= 4)
                fields.push_back(std::stod(field));
        EXPECT_EQ(fields, quantities(answer)) << "row " << i;
    }
    // Without this, a replay that served one row three times could pass the comparisons below.
    EXPECT_NE(quantities(parseJson(published[0])), quantities(parseJson(published[1])))
        << "the simulated meter drifts, so the readings differ";

    // The recorded night, served again by another meter-sim.
    MeterSim replay({"--replay", recorded.path()});
    // Polls at the interval of the recording, so that each poll meets the next recorded reading; a
    // different pace could repeat or skip one.
    Process again(benchHost({"--port", replay.port(), "--count", "3", "--interval", "1.2", "--raw"}));
    ASSERT_EQ(again.wait(), 0) << again.err();
    const auto replayed = linesOf(again.out());
    ASSERT_EQ(replayed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(quantities(parseJson(replayed[i])), quantities(parseJson(published[i]))) << "reading " << i;
}

TEST(Scan, FindsTheMeterAtItsUnitAndNoOther)
{
    MeterSim sim({"--unit", "5"});
    Process scan(benchHost({"scan", "--port", sim.port(), "--from", "1", "--to", "8", "--timeout", "0.05"}));
    ASSERT_EQ(scan.wait(), 0) << scan.err();
    EXPECT_EQ(scan.out(), "units 1 to 4: silent\nunit 5: full block of 58 registers\nunits 6 to 8: silent\n");
    EXPECT_NE(scan.err().find("1 of 8 unit ids answered on " + sim.port() + " at 9600 baud 8N1 (7 silent)"),
              std::string::npos)
        << scan.err();
    EXPECT_NE(scan.err().find("to poll the meters found: bench-host --port " + sim.port() + " --unit 5\n"),
              std::string::npos)
        << scan.err();

    Process elsewhere(benchHost({"scan", "--port", sim.port(), "--from", "6", "--to", "9", "--timeout", "0.05"}));
    EXPECT_EQ(elsewhere.wait(), 1) << "no meter answered";
    EXPECT_EQ(elsewhere.out(), "units 6 to 9: silent\n");
}

TEST(Scan, ListsUnitsThatAnswerWithoutTheBlock)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--unit", "3", "--fault", "exception:1:99", "--exception-code", "2"},
         "unit 2: silent\nunit 3: exception 02 (Illegal data address)\nunit 4: silent\n"},
        {{"--unit", "3", "--fault", "short:1:99"}, "unit 2: silent\nunit 3: wrong length or unit (Invalid data)\nunit 4: silent\n"},
    };
    for (const auto& [simArgs, listed] : cases) {
        MeterSim sim(simArgs);
        Process scan(benchHost({"scan", "--port", sim.port(), "--from", "2", "--to", "4", "--timeout", "0.05"}));
        EXPECT_EQ(scan.wait(), 1) << "answers, but no meter's block";
        EXPECT_EQ(scan.out(), listed);
    }
    Process backwards(benchHost({"scan", "--port", "/dev/null", "--from", "9", "--to", "3"}));
    EXPECT_EQ(backwards.wait(), 2);
}

// Whether a pipe that nobody reads filled within `limit`.
bool filledWithin(int reader, std::chrono::milliseconds limit)
{
    // A steady clock, so that setting the system time during the wait cannot stretch or cut the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    // FIONREAD gives the bytes written but not yet read; once they reach the pipe's capacity, the
    // writer's next write blocks. Polling this way takes nothing out of the pipe, which would let
    // the writer move on.
    for (int waiting = 0; ioctl(reader, FIONREAD, &waiting) == 0 && waiting < capacity;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(History, AnExportNobodyReadsNeverStopsTheRunThatRecords)
{
    const TempPath history(".db");
    {
        auto store = tools::history::HistoryStore::openForAppend(history.path());
        const std::string bytes = image(7, servedValues(0), TTime{2021, 3, 5, 7, 4, 9});
        for (int row = 0; row < 400; ++row)  // more than a pipe holds as CSV
            store.append({"mirovantpowermeter", "/dev/ttyUSB0", 3}, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size());
    }
    // An export into a pipe nobody reads: it blocks once the pipe is full.
    Process stuck(benchHost({"history", history.path()}), Process::Capture::OutputPipe);
    ASSERT_TRUE(filledWithin(stuck.outPipe(), 10s)) << "the export is writing";
    MeterSim sim;
    Process recorder(benchHost({"--port", sim.port(), "--count", "4", "--interval", "0.8", "--history",
                                history.path()}));
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();
    EXPECT_EQ(storedReadings(history.path()), 404u);
    // The run packed the 2021 hour meanwhile; the export, read on, gives
    // each reading once.
    EXPECT_NE(Database(history.path()).column("SELECT count(*) FROM block"), std::vector<std::string>{"0"});
    std::string exported;
    char buffer[65536];
    for (ssize_t got; (got = read(stuck.outPipe(), buffer, sizeof buffer)) > 0;)
        exported.append(buffer, static_cast<std::size_t>(got));
    ASSERT_EQ(stuck.wait(), 0);
    EXPECT_EQ(linesOf(exported).size(), 401u) << "its head and the 400 readings stored before it began";
}

}  // namespace
