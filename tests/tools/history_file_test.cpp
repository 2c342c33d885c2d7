// What happens to a history file on a small box that keeps it for months:
// moved, removed or damaged, on a medium gone read-only, held by another
// program, under a clock that NTP steps, and across a restart.
#include "tests/support/json_text.h"
#include "tests/support/sample_reading.h"
#include "tests/tools/tool_fixture.h"
#include "tests/tools/web_fixture.h"
#include "tools/history/history_store.h"
#include "tools/reading/time_text.h"

#include <glob.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// A history of `readings` readings a second apart, many pages long.
void storeReadings(const std::string& path, int readings)
{
    auto store = tools::history::HistoryStore::openForAppend(path);
    std::vector<std::string> images;
    // The index becomes a time of day: k = 2999 gives 0 h, 49 min, 59 s. Hours stay valid up to k
    // = 86399. The index also selects the register values.
    for (int k = 0; k < readings; ++k)
        images.push_back(imageText(recordWith(7, sampleRegisters(k), TTime{2026, 12, 18, static_cast<std::uint8_t>(k / 3600),
                                                                           static_cast<std::uint8_t>(k / 60 % 60),
                                                                           static_cast<std::uint8_t>(k % 60)})));
    // The rows point into the strings of images instead of owning bytes, so they are built only
    // after that vector has stopped growing, and it must live until append returns.
    std::vector<tools::history::NewRow> rows;
    for (const std::string& image : images)
        rows.push_back({{"mirovantpowermeter", "/dev/ttyUSB0", 7}, reinterpret_cast<const unsigned char*>(image.data()),
                        image.size(), std::chrono::system_clock::now()});
    store.append(rows);
}

struct Fate {
    const char* name;
    std::function<void(const std::string& folder)> befall;  // folder holds d/h.db
    const char* message;
    const char* foundAt;  // where every printed reading is then, below the folder; null: nowhere
    const char* leftAs = nullptr;  // the file the history's path is left byte for byte as, if any
};

void PrintTo(const Fate& fate, std::ostream* out) { *out << fate.name; }

class WhileWritten : public ::testing::TestWithParam<Fate> {};

TEST_P(WhileWritten, TheRunStopsWithWhatItPrintedWhereTheUserFindsIt)
{
    const TempFolder folder;
    std::filesystem::create_directory(folder.path() + "/d");
    const std::string path = folder.path() + "/d/h.db";
    Process host(benchHost({"--interval", "0.1", "--device-output", "off", "--history", path}));
    ASSERT_TRUE(host.waitForLines(5)) << host.err();
    GetParam().befall(folder.path());
    ASSERT_EQ(host.wait(20s), 1) << host.err();
    EXPECT_NE(host.err().find(path + GetParam().message), std::string::npos) << host.err();
    // No log of the file written is left at its old path, to be taken for
    // the log of whatever stands there next.
    struct stat log {};
    EXPECT_NE(stat((path + "-wal").c_str(), &log), 0) << "a log left at " << path;
    if (GetParam().leftAs != nullptr) {
        EXPECT_TRUE(fileContents(path) == fileContents(folder.path() + "/" + GetParam().leftAs))
            << "left as the copy made it";
    }
    if (GetParam().foundAt == nullptr)
        return;
    const std::string found = folder.path() + "/" + GetParam().foundAt;
    EXPECT_GE(storedReadings(found), linesOf(host.out()).size()) << "every printed reading is in " << found;
}

INSTANTIATE_TEST_SUITE_P(
    Fates, WhileWritten,
    ::testing::Values(
        Fate{"Moved", [](const std::string& f) { std::filesystem::rename(f + "/d/h.db", f + "/d/night1.db"); },
             " was moved to ", "d/night1.db"},
        Fate{"ItsFolderMoved", [](const std::string& f) { std::filesystem::rename(f + "/d", f + "/e"); },
             " was moved to ", "e/h.db"},
        Fate{"Removed", [](const std::string& f) { std::filesystem::remove(f + "/d/h.db"); },
             " was removed while the run wrote it: it was written again, with everything stored", "d/h.db"},
        Fate{"ItsLogRemoved", [](const std::string& f) { std::filesystem::remove(f + "/d/h.db-wal"); },
             "-wal, the log beside", "d/h.db"},
        Fate{"ItsFolderRemoved", [](const std::string& f) { std::filesystem::remove_all(f + "/d"); },
             " was removed with its folder while the run wrote it", nullptr},
        Fate{"Replaced",
             [](const std::string& f) {
                 std::ofstream(f + "/d/other.db") << "another file";
                 std::filesystem::rename(f + "/d/other.db", f + "/d/h.db");
             },
             " now names another file while the run wrote it: everything stored was written to ", "d/h.db.rescued"},
        Fate{"CutShort", [](const std::string& f) { std::filesystem::resize_file(f + "/d/h.db", 0); },
             " was cut short while the run wrote it", nullptr},
        // Another history, larger, copied over it where it is.
        Fate{"CopiedOverInPlace",
             [](const std::string& f) {
                 storeReadings(f + "/other.db", 3000);
                 std::filesystem::copy_file(f + "/other.db", f + "/d/h.db",
                                            std::filesystem::copy_options::overwrite_existing);
             },
             " was overwritten in place while the run wrote it", nullptr, "other.db"},
        Fate{"CutToHalf",
             [](const std::string& f) {
                 std::filesystem::resize_file(f + "/d/h.db", std::filesystem::file_size(f + "/d/h.db") / 2);
             },
             " was cut short while the run wrote it", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The store alone, as the last connection to the file: closing it after a
// copy over the file must not put its log into the copy.
TEST(HistoryFile, ACopyOverTheFileIsFoundAndLeftAsItWasMade)
{
    const TempFolder folder;
    const std::string path = folder.path() + "/h.db", other = folder.path() + "/other.db";
    storeReadings(other, 300);
    auto writing = tools::history::HistoryStore::openForAppend(path);
    const std::string image = imageText(recordWith(7, sampleRegisters(1), TTime{2026, 12, 18, 7, 0, 0}));
    for (int k = 0; k < 5; ++k)
        writing.append({"mirovantpowermeter", "/dev/ttyUSB0", 7}, reinterpret_cast<const unsigned char*>(image.data()),
                       image.size());
    ASSERT_EQ(writing.checkFile().kind, tools::history::FileCheck::Kind::Fine);
    std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
    const auto check = writing.checkFile();
    ASSERT_EQ(check.kind, tools::history::FileCheck::Kind::Overwritten);
    EXPECT_NE(writing.secure(check).find(path + " was overwritten in place while the run wrote it"), std::string::npos);
    EXPECT_TRUE(fileContents(path) == fileContents(other)) << "the copy left as it was made";
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// A file cut to nothing beside the log that holds a run's latest readings:
// SQLite would take it for a new file and delete the log. A reader and a
// run refuse it, and leave both as they were.
TEST(HistoryFile, AFileCutShortBesideItsLogIsRefusedAndNeitherIsTouched)
{
    const TempFolder folder;
    const std::string path = folder.path() + "/h.db", cut = folder.path() + "/cut.db";
    auto writing = tools::history::HistoryStore::openForAppend(path);
    const std::string image = imageText(recordWith(7, sampleRegisters(1), TTime{2026, 12, 18, 7, 0, 0}));
    writing.append({"mirovantpowermeter", "/dev/ttyUSB0", 7}, reinterpret_cast<const unsigned char*>(image.data()),
                   image.size());
    // As a copy taken while the run writes, cut as copytruncate cuts.
    std::filesystem::copy_file(path + "-wal", cut + "-wal");
    std::ofstream(cut, std::ios::binary | std::ios::trunc).close();
    const std::string log = fileContents(cut + "-wal");
    ASSERT_FALSE(log.empty());
    Process reader(benchHost({"history", cut}));
    EXPECT_EQ(reader.wait(), 2) << reader.err();
    Process run(benchHost({"--polls", "1", "--history", cut}));
    EXPECT_EQ(run.wait(), 2) << run.err();
    for (const Process* refused : {&reader, &run})
        EXPECT_NE(refused->err().find(cut + " is empty, but " + cut + "-wal beside it holds"), std::string::npos)
            << refused->err();
    EXPECT_EQ(fileContents(cut + "-wal"), log) << "the log kept byte for byte";
    EXPECT_EQ(fileContents(cut), "");
}

// However a run ends as asked, its log is put into the file and removed:
// a copy of the file alone holds every reading printed.
TEST(HistoryFile, ARunThatEndsAsAskedLeavesTheFileAlone)
{
    for (const char* end : {"--count", "--polls", "SIGTERM", "SIGINT"}) {
        SCOPED_TRACE(end);
        const TempFolder folder;
        const std::string path = folder.path() + "/h.db";
        std::vector<std::string> args{"--interval", "0.1", "--device-output", "off", "--history", path};
        const bool signalled = std::strncmp(end, "SIG", 3) == 0;
        if (!signalled)
            args.insert(args.end(), {end, "3"});
        Process host(benchHost(args));
        if (signalled) {
            ASSERT_TRUE(host.waitForLines(3)) << host.err();
            host.signal(std::strcmp(end, "SIGTERM") == 0 ? SIGTERM : SIGINT);
        }
        ASSERT_EQ(host.wait(20s), 0) << host.err();
        for (const char* beside : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(path + beside)) << path << beside << " left";
        const std::string copy = folder.path() + "/copy.db";
        std::filesystem::copy_file(path, copy);
        EXPECT_EQ(storedReadings(copy), linesOf(host.out()).size());
        EXPECT_GE(linesOf(host.out()).size(), 3u);
    }
}

TEST(HistoryFile, ASecondWriterIsRefusedWithTheFirstsName)
{
    const TempPath path(".db");
    Process first(benchHost({"--interval", "0.1", "--device-output", "off", "--history", path.path()}));
    ASSERT_TRUE(first.waitForLines(2)) << first.err();
    Process second(benchHost({"--polls", "1", "--history", path.path()}));
    EXPECT_EQ(second.wait(), 2) << second.err();
    EXPECT_NE(second.err().find(path.path() + " is being written by bench-host (pid " + std::to_string(first.id()) + ")"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.out(), "") << "nothing polled";
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();
    EXPECT_EQ(storedReadings(path.path()), linesOf(first.out()).size()) << "the first writer's readings, and no other";
}

TEST(HistoryFile, ADamagedPageIsRefusedAtTheStartAndTheFileLeftAsItWas)
{
    const TempPath path(".db");
    storeReadings(path.path(), 3000);
    std::string bytes = fileContents(path.path());
    ASSERT_GT(bytes.size(), 40u * 4096);
    // One page in the middle, overwritten.
    const std::size_t page = bytes.size() / 4096 / 2 * 4096;
    bytes.replace(page, 4096, std::string(4096, '\xA5'));
    std::ofstream(path.path(), std::ios::binary | std::ios::trunc) << bytes;
    Process host(benchHost({"--polls", "1", "--history", path.path()}));
    ASSERT_EQ(host.wait(), 2) << host.err();
    EXPECT_NE(host.err().find(path.path() + " is damaged"), std::string::npos) << host.err();
    EXPECT_NE(host.err().find("sqlite3 " + path.path() + " .recover"), std::string::npos) << host.err();
    EXPECT_EQ(fileContents(path.path()), bytes) << "not a byte changed";
    EXPECT_EQ(host.out(), "") << "nothing printed that was not stored";
}

// A folder that cannot be written: a read-only mount where this test may
// make one, else a folder without write permission (which root ignores).
class ReadOnlyFolder {
public:
    ReadOnlyFolder()
    {
        path = folder.path() + "/medium";
        std::filesystem::create_directory(path);
        // Root passes permission checks, so the folder's mode would not stop it. A mount of its
        // own can be made read-only instead; where mounting is refused, mounted stays false and
        // seal() gives the reason.
        if (geteuid() == 0)
            mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m") == 0;
    }
    ~ReadOnlyFolder()
    {
        // This body runs before the members are destroyed, so the mount is gone before the
        // temporary folder is cleared away. MNT_DETACH takes it off even if something still has it
        // open.
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
        // Gives the owner write permission back, without which the files inside could not be
        // deleted.
        chmod(path.c_str(), 0755);
    }
    // Empty: it can be made read-only; else why not.
    std::string seal()
    {
        // Call this after the files are copied in, since nothing can be added afterwards. A
        // remount changes only the flags of the existing mount, so it needs neither source nor
        // type.
        if (mounted)
            return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0
                       ? ""
                       : std::string("cannot remount the file system read-only: ") + std::strerror(errno);
        if (geteuid() == 0)
            return "running as root, which may not mount a file system here and ignores a folder's permissions";
        // Read and enter, but not write: existing files can be opened, while a log or journal
        // cannot be created beside them.
        chmod(path.c_str(), 0555);
        return "";
    }
    std::string path;

private:
    TempFolder folder;
    bool mounted = false;
};

// The output from the writable original is the yardstick: the same command on the sealed copy must
// print exactly the same, and the outage list and HTML report must work there too.
TEST(HistoryFile, OnAMediumThatCannotBeWrittenEveryReadingCommandReadsIt)
{
    const TempPath original(".db");
    storeReadings(original.path(), 50);
    Process expected(benchHost({"history", original.path()}));
    ASSERT_EQ(expected.wait(), 0) << expected.err();

    ReadOnlyFolder medium;
    const std::string copy = medium.path + "/h.db";
    std::filesystem::copy_file(original.path(), copy);
    if (const std::string why = medium.seal(); !why.empty())
        GTEST_SKIP() << why;
    // Confirms that the seal holds. Otherwise the commands below could pass on a folder they can
    // write to.
    ASSERT_NE(access(medium.path.c_str(), W_OK), 0) << "the folder can still be written";
    Process csv(benchHost({"history", copy}));
    ASSERT_EQ(csv.wait(), 0) << csv.err();
    EXPECT_EQ(csv.out(), expected.out());
    Process outages(benchHost({"history", copy, "--outages"}));
    ASSERT_EQ(outages.wait(), 0) << outages.err();
    const TempPath report(".html");
    Process html(benchHost({"history", copy, "--html", report.path()}));
    ASSERT_EQ(html.wait(), 0) << html.err();
    EXPECT_NE(html.err().find("50 readings of 1 meter"), std::string::npos) << html.err();
}

TEST(HistoryFile, ARollbackJournalLeftBesideItIsToldWithWhatToDo)
{
    const TempPath path(".db");
    // The script below turns the journal mode to DELETE and shrinks the cache to one page, so that
    // changed pages spill into the database before any commit. Killing it there leaves a file that
    // is half changed and a journal with the old pages.
    storeReadings(path.path(), 200);
    // A program killed in the middle of a change, in a rollback journal.
    Process killed({"/usr/bin/python3", "-c",
                    "import os, signal, sqlite3, sys\n"
                    "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                    "c.execute('PRAGMA journal_mode = DELETE')\n"
                    "c.execute('PRAGMA cache_size = 1')\n"
                    "c.execute('BEGIN')\n"
                    "c.execute('DELETE FROM reading')\n"
                    "os.kill(os.getpid(), signal.SIGKILL)\n",
                    path.path()});
    // A negative status stands for death by that signal, so this confirms that the script got as
    // far as its last line.
    ASSERT_EQ(killed.wait(), -SIGKILL) << killed.err();
    // An empty or missing journal would leave nothing to roll back, and the rest would test
    // nothing.
    ASSERT_GT(fileContents(path.path() + "-journal").size(), 0u);
    // Where nothing may be written, as a reader cannot roll it back.
    ReadOnlyFolder medium;
    std::filesystem::copy_file(path.path(), medium.path + "/h.db");
    std::filesystem::copy_file(path.path() + "-journal", medium.path + "/h.db-journal");
    std::vector<std::string> files{path.path()};
    // Where the folder cannot be sealed, the test goes on with the writable file alone instead of
    // being skipped.
    if (medium.seal().empty())
        files.push_back(medium.path + "/h.db");
    for (const std::string& file : files) {
        Process reader(benchHost({"history", file}));
        EXPECT_EQ(reader.wait(), 2) << reader.err();
        // SQLite's own wording must not reach the user; the message has to name the journal
        // instead.
        EXPECT_EQ(reader.err().find("readonly database"), std::string::npos) << reader.err();
        EXPECT_NE(reader.err().find(file + "-journal, which holds the file's state from before that change"),
                  std::string::npos)
            << reader.err();
    }
    // Opened once for writing, it is whole again, every reading there.
    Process run(benchHost({"--polls", "1", "--history", path.path()}));
    ASSERT_EQ(run.wait(), 0) << run.err();
    // The 200 readings stored at first, back after the rollback, and the one from this single
    // poll.
    EXPECT_EQ(storedReadings(path.path()), 201u);
}

TEST(HistoryFile, AnotherProgramsLockIsRiddenOutAndNothingIsLost)
{
    const TempPath path(".db");
    Process host(benchHost({"--interval", "0.25", "--device-output", "off", "--history", path.path()}));
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    const std::size_t before = linesOf(host.out()).size();
    // The sqlite3 shell's BEGIN EXCLUSIVE, or a backup, for 8 s.
    Process holder({"/usr/bin/python3", "-c",
                    "import sqlite3, sys, time\n"
                    "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                    "c.execute('BEGIN EXCLUSIVE')\n"
                    "print('held', flush=True)\n"
                    "time.sleep(float(sys.argv[2]))\n"
                    "c.execute('COMMIT')\n",
                    path.path(), "8"});
    ASSERT_TRUE(holder.waitForLines(1)) << holder.err();
    ASSERT_TRUE(host.waitForSaying("is held by another program")) << host.err();
    ASSERT_EQ(holder.wait(20s), 0) << holder.err();
    ASSERT_TRUE(host.waitForSaying("is free again")) << host.err();
    ASSERT_TRUE(host.waitForLines(before + 34)) << "the readings of the 8 s printed once stored: " << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(countOf(host.err(), "is held by another program"), 1u) << host.err();
    EXPECT_EQ(countOf(host.err(), "is free again"), 1u) << host.err();
    EXPECT_EQ(storedReadings(path.path()), linesOf(host.out()).size()) << "what was printed is stored, all of it";
    // The pace held: four readings a second, the lock or not.
    const std::vector<double> saved = takenAt(path.path());
    for (std::size_t k = 1; k < saved.size(); ++k)
        EXPECT_LT(saved[k] - saved[k - 1], 1.0) << "a gap in the readings after reading " << k;
}

// Another program's lock on the file, held for `seconds` once it says so.
std::unique_ptr<Process> holdLock(const std::string& path, const std::string& seconds)
{
    auto holder = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/python3", "-c",
        "import sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "print('held', flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n"
        "c.execute('COMMIT')\n",
        path, seconds});
    EXPECT_TRUE(holder->waitForLines(1)) << holder->err();
    return holder;
}

// Waits up to `limit` until /metrics says at least `count` readings and
// changes wait for the disk.
bool waitForQueued(const Served& served, std::uint64_t count, std::chrono::seconds limit = 30s)
{
    const std::string name = "\nbench_host_history_queued_entries ";
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        if (const auto metrics = served.client().Get("/metrics")) {
            const auto at = metrics->body.find(name);
            if (at != std::string::npos && std::stoull(metrics->body.substr(at + name.size())) >= count)
                return true;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// A hold longer than the ten seconds of readings a slow disk may keep
// waiting: the lines keep their pace throughout, the readings waiting in
// memory, and all are stored once it ends.
TEST(HistoryFile, ALockLongerThanTheDisksQueueLetsTheLinesPollOn)
{
    const TempPath path(".db");
    // Twenty readings a second: the slow disk's queue is 200 of them.
    Process host(benchHost({"--interval", "0.05", "--device-output", "off", "--history", path.path()}));
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    const auto holder = holdLock(path.path(), "15");
    ASSERT_TRUE(host.waitForSaying("is held by another program")) << host.err();
    ASSERT_EQ(holder->wait(40s), 0) << holder->err();
    ASSERT_TRUE(host.waitForSaying("is free again")) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(host.err().find("lines wait for it"), std::string::npos) << host.err();
    EXPECT_EQ(storedReadings(path.path()), linesOf(host.out()).size()) << "what was printed is stored, all of it";
    const std::vector<double> saved = takenAt(path.path());
    ASSERT_GT(saved.size(), 300u) << "the fifteen seconds' readings";
    for (std::size_t k = 1; k < saved.size(); ++k)
        EXPECT_LT(saved[k] - saved[k - 1], 1.0) << "a gap in the readings after reading " << k;
}

// A file another program holds when the run starts: the lines poll from
// the start all the same, and what they read while it was held is stored
// once it is free.
TEST(HistoryFile, ALockHeldAtTheStartIsWaitedOutWithTheLinesPolling)
{
    const TempPath path(".db");
    storeReadings(path.path(), 10);
    const auto holder = holdLock(path.path(), "60");
    Served served({"--interval", "0.1", "--device-output", "off", "--history", path.path()});
    Process& host = served.process();
    ASSERT_TRUE(host.waitForSaying("is held by another program")) << host.err();
    ASSERT_TRUE(waitForQueued(served, 20)) << "readings pile up behind the lock\n" << host.err();
    EXPECT_EQ(host.out(), "") << "nothing printed before it is stored";
    holder->stop();
    const auto released = std::chrono::system_clock::now();
    ASSERT_TRUE(host.waitForSaying("is free again")) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(storedReadings(path.path()), 10 + linesOf(host.out()).size()) << "what was printed is stored, all of it";
    std::size_t whileHeld = 0;
    tools::history::HistoryStore::openForReading(path.path()).forEach({}, [&](const auto& reading) {
        whileHeld += reading.row > 10 && *tools::reading::parseUtcMillis(reading.savedAt) < released ? 1 : 0;
        return true;
    });
    EXPECT_GE(whileHeld, 20u) << "the readings taken while the file was held";
}

// A run told to end while the file is held waits 5 s for it, then says how
// many readings it could not store: all that were taken and not stored.
TEST(HistoryFile, AStopDuringALockWaitsForItAndCountsWhatIsLost)
{
    const TempPath path(".db");
    Served served({"--interval", "0.1", "--device-output", "off", "--history", path.path()});
    Process& host = served.process();
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    const auto holder = holdLock(path.path(), "60");
    ASSERT_TRUE(host.waitForSaying("is held by another program")) << host.err();
    ASSERT_TRUE(waitForQueued(served, 25)) << "readings pile up behind the lock\n" << host.err();
    const auto told = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 1) << host.err();
    EXPECT_GE(std::chrono::steady_clock::now() - told, 4500ms) << "it waited for the lock";
    holder->stop();
    const std::string err = host.err();
    const auto lostAt = err.find(" readings could not be stored");
    ASSERT_NE(lostAt, std::string::npos) << err;
    const std::size_t number = err.find_last_of(' ', lostAt - 1) + 1;
    const std::size_t lost = std::stoul(err.substr(number, lostAt - number));
    const auto takenAt = err.find(" readings in ");
    ASSERT_NE(takenAt, std::string::npos) << err;
    const std::size_t from = err.find_last_of(' ', takenAt - 1) + 1;
    const std::size_t taken = std::stoul(err.substr(from, takenAt - from));
    EXPECT_GT(lost, 20u) << err;
    EXPECT_EQ(lost + storedReadings(path.path()), taken) << err;
}

// A disk that fills up, during the run or before it: polling keeps its
// pace, the readings wait in memory, /metrics says so, and once space is
// freed every one is stored; the run never stops for it.
enum class FullWhen { DuringTheRun, BeforeARunOfAFile, BeforeANewFile };

class FullDisk : public ::testing::TestWithParam<FullWhen> {};

TEST_P(FullDisk, HoldsTheReadingsInMemoryUntilThereIsRoom)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a small file system of its own needs root to mount";
    const TempFolder folder;
    const std::string medium = folder.path() + "/medium";
    std::filesystem::create_directory(medium);
    if (mount("tmpfs", medium.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{medium};
    const std::string path = medium + "/h.db";
    const auto fill = [&] {
        // Every byte left taken.
        std::ofstream filler(medium + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()))
            ;
    };
    std::size_t before = 0;
    if (GetParam() == FullWhen::BeforeARunOfAFile) {
        before = 3;
        Process first(benchHost({"--polls", "3", "--device-output", "off", "--history", path}));
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    if (GetParam() != FullWhen::DuringTheRun)
        fill();
    Served served({"--interval", "0.05", "--device-output", "off", "--history", path});
    Process& host = served.process();
    if (GetParam() == FullWhen::DuringTheRun) {
        ASSERT_TRUE(host.waitForLines(2)) << host.err();
        fill();
    }
    ASSERT_TRUE(host.waitForSaying("the disk is full: readings wait in memory", 30s)) << host.err();
    // What it takes, and what to do.
    const std::string said = host.err();
    const auto takes = said.find("the history takes ");
    const auto todo = said.find(" MB: free some space beside it, or keep readings as read for fewer days (--keep DAYS");
    ASSERT_TRUE(takes != std::string::npos && todo != std::string::npos && todo > takes) << said;
    const std::string size = said.substr(takes + 18, todo - takes - 18);
    EXPECT_TRUE(!size.empty() && size.find_first_not_of("0123456789.") == std::string::npos) << size;
    const auto metrics = served.client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nbench_host_history_disk_full 1\n"), std::string::npos);
    const std::size_t printed = linesOf(host.out()).size();
    ASSERT_TRUE(waitForQueued(served, 40)) << "readings pile up in memory\n" << host.err();
    EXPECT_LE(linesOf(host.out()).size(), printed + 1) << "nothing printed that is not stored";
    std::filesystem::remove(medium + "/filler");
    ASSERT_TRUE(host.waitForSaying("there is room on the disk again", 30s)) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(storedReadings(path), before + linesOf(host.out()).size()) << "what was printed is stored, all of it";
    const std::vector<double> saved = takenAt(path);
    for (std::size_t k = before + 1; k < saved.size(); ++k)
        EXPECT_LT(saved[k] - saved[k - 1], 1.0) << "a gap in the readings after reading " << k;
}

INSTANTIATE_TEST_SUITE_P(HistoryFile, FullDisk,
                         ::testing::Values(FullWhen::DuringTheRun, FullWhen::BeforeARunOfAFile, FullWhen::BeforeANewFile),
                         [](const auto& info) {
                             switch (info.param) {
                             case FullWhen::DuringTheRun:
                                 return "DuringTheRun";
                             case FullWhen::BeforeARunOfAFile:
                                 return "BeforeARunOfAFile";
                             default:
                                 return "BeforeANewFile";
                             }
                         });

// libfaketime, which this test needs to step a program's clock.
std::string fakeTime()
{
    // Zeroed first so that globfree is harmless even if glob finds nothing. The wildcard stands
    // for the folder named after the machine's architecture, and an empty result tells the caller
    // to skip.
    glob_t found{};
    std::string library;
    if (glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        library = found.gl_pathv[0];
    globfree(&found);
    return library;
}

// The duration of an outage must come from a clock that steps do not touch. The test measures the
// same span itself with steady_clock, outside the faked process, and compares.
TEST(HistoryFile, AnOutageLastsAsLongAsItDidWhenTheClockIsSteppedBackAndForward)
{
    const std::string library = fakeTime();
    if (library.empty())
        GTEST_SKIP() << "libfaketime is not installed (Debian: libfaketime)";
    MeterSim sim;
    const TempPath path(".db");
    const TempFile clock("+0\n");
    const double interval = 0.25;
    // Preloaded before a sanitizer's runtime, which would refuse to run.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Started through env because the variables are for this program alone. Without caching, a new
    // offset in the file counts at the next look at the clock; the monotonic clock is left real so
    // that durations can be measured.
    Process host({"/usr/bin/env", "LD_PRELOAD=" + library,
                  "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
                  "FAKETIME_TIMESTAMP_FILE=" + clock.path(), "FAKETIME_NO_CACHE=1",
                  "FAKETIME_DONT_FAKE_MONOTONIC=1", MPM_BENCH_HOST, "--plugin", MPM_PLUGIN_PATH, "--port", sim.port(),
                  "--interval", "0.25", "--timeout", "0.2", "--device-output", "off", "--history", path.path()});
    ASSERT_TRUE(host.waitForLines(3)) << host.err();
    const auto set = [&](const char* offset) { std::ofstream(clock.path(), std::ios::trunc) << offset << "\n"; };
    // The same signal switches the simulator both ways: this one silences it, and the second one
    // further down makes it answer again.
    sim.process().signal(SIGUSR1);
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.waitForSaying("no reading since")) << host.err();
    set("-3600");
    ASSERT_TRUE(host.waitForSaying("the system clock was stepped back by 1 h 0 min")) << host.err();
    set("+3600");
    // From one hour behind to one hour ahead is a step of 7200 s, hence 2 h. Together with the
    // first step of -3600 s, the net is +3600 s, the figure checked in the last field.
    ASSERT_TRUE(host.waitForSaying("the system clock was stepped forward by 2 h 0 min")) << host.err();
    sim.process().signal(SIGUSR1);
    const auto answering = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.waitForSaying("reading again after")) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();
    const double truth = std::chrono::duration<double>(answering - silent).count();

    Process outages(benchHost({"history", path.path(), "--outages"}));
    ASSERT_EQ(outages.wait(), 0) << outages.err();
    const auto rows = linesOf(outages.out());
    ASSERT_EQ(rows.size(), 2u) << outages.out();
    std::vector<std::string> fields;
    std::istringstream row(rows[1]);
    for (std::string field; std::getline(row, field, ',');)
        fields.push_back(field);
    // Plain splitting at commas works as long as no field contains one; the count guards the fixed
    // positions used below. Field 5 is the duration in seconds, 8 how the outage ended and 9 the
    // clock's net step.
    ASSERT_EQ(fields.size(), 10u) << rows[1];
    // Begun at the first poll after the meter fell silent, ended by the
    // first after it answered again, which may wait out a time-out.
    EXPECT_NEAR(std::stod(fields[5]), truth, interval + 0.2 + 0.3) << rows[1];
    EXPECT_EQ(fields[8], "reading again");
    EXPECT_EQ(fields[9], "3600.0") << "the clock's net step: " << rows[1];
    // 20 is the length of the phrase searched for, so the text begins at the number that follows
    // it.
    const std::string said = host.err().substr(host.err().find("reading again after ") + 20);
    EXPECT_LT(std::stoi(said), 60) << "no hour in the message: " << said;
}

// Two runs share one history file and one port name. The first records the meter falling silent,
// and the second, to which it never answers, must take its last reading and the start of its
// outage from the file.
TEST(HistoryFile, ARestartRemembersADeadMetersLatestReadingAndSinceWhenItIsDown)
{
    // A fixed link name, so that both runs give the meter's port the same name and the second
    // finds the first one's rows.
    const TempPath link("");
    MeterSim sim({"--link", link.path(), "--fault", "silent:3:0"});
    const TempPath path(".db");
    Process first(benchHost({"--port", link.path(), "--polls", "5", "--interval", "0.2", "--timeout", "0.2",
                             "--device-output", "off", "--history", path.path()}));
    ASSERT_EQ(first.wait(), 0) << first.err();
    Process outages(benchHost({"history", path.path(), "--outages"}));
    ASSERT_EQ(outages.wait(), 0) << outages.err();
    const auto rows = linesOf(outages.out());
    ASSERT_EQ(rows.size(), 2u) << outages.out();
    // Five characters, ",1,1,", lie between the port and the start time, and a time such as
    // 2026-12-18 08:30:00 is 19 characters long.
    const std::string from = rows[1].substr(link.path().size() + 5, 19);  // PORT,1,1,FROM
    Process latest(benchHost({"history", path.path(), "--jsonl"}));
    ASSERT_EQ(latest.wait(), 0) << latest.err();
    const Json::Value stored = parseJson(linesOf(latest.out()).back());

    Served second({"--port", link.path(), "--interval", "0.2", "--timeout", "0.2", "--device-output", "off",
                   "--history", path.path()});
    ASSERT_TRUE(second.process().waitForSaying("no reading since")) << second.process().err();
    const Json::Value meter = parseJson(second.client().Get("/api/meters")->body)[0];
    EXPECT_EQ(meter["state"], "silent");
    EXPECT_EQ(meter["since"], from) << "since its first failed poll, before the restart";
    EXPECT_EQ(meter["sinceBeforeRestart"], true);
    // Compared as text, which orders times correctly because they run from year down to second in
    // fixed widths.
    EXPECT_LE(meter["latestAt"].asString(), from) << "its latest reading, from before the outage";
    EXPECT_EQ(meter["latest"]["A相相电压"], stored["A相相电压"]) << "the latest reading is the stored one";
    EXPECT_EQ(meter["latest"]["更新时间"], stored["更新时间"]);
    // Skips the 11 characters of the date and its separator, leaving the time of day that the
    // message shows.
    EXPECT_NE(second.process().err().find("no reading since " + from.substr(11) + " (before the restart)"),
              std::string::npos)
        << second.process().err();
    const std::string metrics = second.client().Get("/metrics")->body;
    EXPECT_NE(metrics.find("state=\"silent\"} 1"), std::string::npos) << metrics;
}

}  // namespace
