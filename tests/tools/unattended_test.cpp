// bench-host left to run on its own: an adapter not plugged in yet, the
// signals a service manager sends, a reader that goes away, the port given
// back as it was found, a terminal it draws its board on, and output that
// does not flood the journal.
#include "tests/support/json_text.h"
#include "tests/tools/tool_fixture.h"


#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Tests start bench-host as a child process and judge it by its exit code, its captured output and
// what it leaves in the history file or on the port. Where a test interferes with a run, it first
// waits for printed output, so that the signal, the rewritten site file or the closed pipe meets a
// host that is already polling. The Quietness rows run one fixed command with different options
// against a meter that falls silent for a while, and list the text standard error must and must
// not hold. Terminal runs the host inside tmux, where its screen can be read back as text.
TEST(Unattended, AnAdapterNotThereAtStartIsWaitedForAndTheOtherLinePollsOn)
{
    // Only a name so far: the device appears when the second MeterSim links to it, so the host's
    // first attempt to open it must fail.
    const TempPath later(".tty");
    MeterSim present({"--unit", "7"});
    const TempFile site(R"({"lines": [
        {"port": ")" + later.path() + R"(", "timeout": 0.2, "meters": [{"unit": 1, "dataId": 101}]},
        {"port": ")" + present.port() + R"(", "timeout": 0.2, "meters": [{"unit": 7, "dataId": 201}]}]})",
                        ".json");
    // Twelve polls a quarter of a second apart give the run about three seconds, in which the late
    // adapter has to appear and answer at least once.
    Process host(benchHost({"--config", site.path(), "--polls", "12", "--interval", "0.25"}));
    // Only unit 7 can have printed by now, so two lines show that the missing adapter does not
    // hold up the other line.
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    // Plugged in during the run.
    MeterSim plugged({"--link", later.path()});
    ASSERT_EQ(host.wait(), 0) << host.err();
    const std::string err = host.err();
    EXPECT_NE(err.find(later.path() + ": cannot open the port: No such file or directory; tried again at every cycle"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(later.path() + " unit 1: port error since "), std::string::npos) << err;
    EXPECT_NE(err.find(later.path() + " unit 1: reading again after "), std::string::npos) << err;
    std::size_t fromLater = 0, fromPresent = 0;
    for (const std::string& line : linesOf(host.out()))
        (parseJson(line)["dataId"] == 101 ? fromLater : fromPresent)++;
    // The present meter owes one reading a poll, so its count is exact; the late one's depends on
    // when its link appeared, so one is enough.
    EXPECT_EQ(fromPresent, 12u) << "the other line polled every cycle";
    EXPECT_GE(fromLater, 1u) << "readings from the adapter once it was there";
    // Refused, as before, when asked to be strict.
    Process strict(benchHost({"--port", "/no/such/adapter", "--polls", "1", "--strict-ports"}));
    EXPECT_EQ(strict.wait(), 2);
}

// The readings of a meter among a run's enveloped ones.
std::size_t readingsOf(const std::string& out, int dataId)
{
    // The closing comma keeps one id from matching a longer one: a search for 1 does not count
    // "dataId":12.
    return countOf(out, "\"dataId\":" + std::to_string(dataId) + ",");
}

// A service manager's reload: the site file read again, what it adds
// polled, what it keeps going on untouched; a file with a fault is refused
// with its place, and the running site goes on.
TEST(Unattended, SighupReadsTheSiteAgainAndAFaultyFileLeavesTheRunningSite)
{
    const char* oneLine = R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]}]})";
    const char* twoLines = R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]},
                                         {"meters": [{"unit": 1, "dataId": 2}]}]})";
    const TempFile site(oneLine, ".json");
    // No --polls, so the run lasts until SIGTERM. The envelope puts a dataId on each line even
    // while the site has a single meter, and readingsOf counts by it.
    Process host(benchHost({"--config", site.path(), "--interval", "0.1", "--envelope"}));
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    // The stream is a temporary, flushed and closed at the end of this statement, so the signal
    // below finds the whole file in place.
    std::ofstream(site.path(), std::ios::trunc) << twoLines;
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForSaying("the site was read again: 1 line kept, 1 started, 0 stopped")) << host.err();
    // Taken after the reload, so the growth checked at the end can only come from polling that
    // went on past it.
    const std::size_t before = readingsOf(host.out(), 1);
    // Up to 400 waits of 25 ms, about ten seconds, for the new line to give two readings.
    for (int tries = 0; tries < 400 && readingsOf(host.out(), 2) < 2; ++tries)
        std::this_thread::sleep_for(25ms);
    EXPECT_GE(readingsOf(host.out(), 2), 2u) << "the meter added is polled";

    // Valid JSON whose only fault is the case of one key. It also leaves out dataId 2, so that
    // meter's later readings show the refused file changed nothing.
    std::ofstream(site.path(), std::ios::trunc) << R"({"lines": [{"meters": [{"unit": 1, "dataid": 3}]}]})";
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForSaying("the site was not read again: " + site.path() +
                                   ": lines[0].meters[0]: unknown key \"dataid\" (did you mean \"dataId\"?); the "
                                   "running site goes on"))
        << host.err();
    // An offset into the output: only what is printed past it counts below, not the readings from
    // before the refusal.
    const std::size_t both = host.out().size();
    ASSERT_TRUE(host.waitForLines(linesOf(host.out()).size() + 4)) << host.err();
    EXPECT_GT(readingsOf(host.out().substr(both), 2), 0u) << "both lines poll on";
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(10s), 0) << host.err();
    EXPECT_GT(readingsOf(host.out(), 1), before) << "the line kept went on polling";
    EXPECT_EQ(host.err().find("no longer polled"), std::string::npos) << "nothing dropped: " << host.err();
}

// A service's first start, before its site is described: a file of no
// line touches no port, says what to do, and polls once it is read again.
TEST(Unattended, ASiteOfNoLineWaitsForItsFileAndPollsOnceItIsReadAgain)
{
    const TempFile site(R"({"lines": []})", ".json");
    Process host(benchHost({"--config", site.path(), "--interval", "0.2", "--quiet"}));
    ASSERT_TRUE(host.waitForSaying(site.path() + " names no line yet: describe the site's lines and meters there"))
        << host.err();
    std::ofstream(site.path(), std::ios::trunc) << R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]}]})";
    host.signal(SIGHUP);
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
    std::ofstream(site.path(), std::ios::trunc) << R"({"lines": []})";
    Process refused(benchHost({"--config", site.path(), "--count", "1"}));
    EXPECT_EQ(refused.wait(), 2) << "nothing would end it: " << refused.err();
}

// An edit checked before the service reads it again: as a run reads it,
// the outputs' settings too, and without a word to any meter.
TEST(Unattended, CheckSaysWhatARunWouldPollAndTouchesNoPortNorOutput)
{
    MeterSim sim({"--verbose"});
    const TempFile site(R"({"lines": [{"port": ")" + sim.port() + R"(", "parity": "E",
                           "meters": [{"unit": 1, "dataId": 11, "name": "incomer"}, {"unit": 2, "dataId": 12}]}]})",
                        ".json");
    const TempPath history(".db");
    Process check(benchHost({"check", "--config", site.path(), "--history", history.path(), "--http", "0"}));
    ASSERT_EQ(check.wait(), 0) << check.err();
    EXPECT_EQ(check.out(), sim.port() + " at 9600 baud 8E1: unit 1 (dataId 11, incomer), unit 2 (dataId 12)\n"
                           "the history " + history.path() + ", made at the first reading\n"
                           "the live page at 127.0.0.1:0\n");
    EXPECT_EQ(sim.process().err().find("request"), std::string::npos) << "a meter was asked: " << sim.process().err();
    EXPECT_NE(access(history.path().c_str(), F_OK), 0) << "the history was made";
    for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--history", "/no/such/folder/h.db"}, "--history: /no/such/folder/h.db cannot be made"},
             {{"--http", "127.0.0.1:99999"}, "99999"},
             {{"--mqtt", "http://broker"}, "no mqtt:// or mqtts:// scheme"},
             {{"--http", "0", "--http-auth", "/no/such/users"}, "/no/such/users"}}) {
        std::vector<std::string> full{"check", "--config", site.path()};
        full.insert(full.end(), args.begin(), args.end());
        Process refused(benchHost(full));
        EXPECT_EQ(refused.wait(), 2) << refused.err();
        EXPECT_NE(refused.err().find(said), std::string::npos) << refused.err();
    }
}

// A service manager's end of the notify protocol: a datagram socket of
// the test's own, whose path a child finds in NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket() : path(folder.path() + "/notify")
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() { close(socket); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // A message heard so far holding `text`, else the next, within `limit`.
    std::optional<std::string> heardOrNext(const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        for (const std::string& message : heard)
            if (message.find(text) != std::string::npos)
                return message;
        return next(text, limit);
    }

    // The next message holding `text`, within `limit`; what came before it
    // is kept in `heard`.
    std::optional<std::string> next(const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{socket, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char message[4096];
            const ssize_t got = recv(socket, message, sizeof message, 0);
            if (got <= 0)
                continue;
            heard.emplace_back(message, static_cast<std::size_t>(got));
            if (heard.back().find(text) != std::string::npos)
                return heard.back();
        }
    }

    TempFolder folder;
    const std::string path;
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<std::string> heard;
};

// Run as a service manager runs it: it hears the truth. Ready once the
// lines are open, with the site's state; reloading and ready again around a
// reload, the refusal of a file at fault said; a watchdog fed meanwhile.
TEST(Unattended, AServiceManagerHearsReadyReloadingStatusAndTheWatchdog)
{
    NotifySocket manager;
    const TempFile site(R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}, {"unit": 2, "dataId": 2}]}]})", ".json");
    std::vector<std::string> args = benchHost({"--config", site.path(), "--interval", "0.2", "--quiet", "--stdout", "off"});
    args.insert(args.begin(), {"/usr/bin/env", "NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=600000"});
    Process host(args);
    const auto ready = manager.next("READY=1");
    ASSERT_TRUE(ready) << host.err();
    EXPECT_NE(ready->find("STATUS=2 meters"), std::string::npos) << *ready;
    EXPECT_TRUE(manager.next("WATCHDOG=1")) << host.err();
    // Both meters read, before the watchdog's first message or after it;
    // on a loaded machine under a sanitizer a poll may time out first, so
    // the bound is generous.
    EXPECT_TRUE(manager.heardOrNext("STATUS=2 meters: 2 reading", 60s))
        << "heard: " << testing::PrintToString(manager.heard) << "\n" << host.err();

    std::ofstream(site.path(), std::ios::trunc) << R"({"lines": [{"meters": [{"unit": 1, "dataId": 1}]}]})";
    host.signal(SIGHUP);
    EXPECT_TRUE(manager.next("RELOADING=1")) << host.err();
    const auto reloaded = manager.next("READY=1");
    ASSERT_TRUE(reloaded) << host.err();
    EXPECT_NE(reloaded->find("STATUS=1 meter"), std::string::npos) << *reloaded;

    std::ofstream(site.path(), std::ios::trunc) << R"({"lines": [{"meters": [{"unit": 1, "dataid": 1}]}]})";
    host.signal(SIGHUP);
    EXPECT_TRUE(manager.next("RELOADING=1")) << host.err();
    const auto refused = manager.next("READY=1");
    ASSERT_TRUE(refused) << host.err();
    EXPECT_NE(refused->find("STATUS=the site was not read again: " + site.path()), std::string::npos) << *refused;
    EXPECT_TRUE(manager.next("WATCHDOG=1")) << "fed still: " << host.err();
    host.signal(SIGTERM);
    EXPECT_TRUE(manager.next("STOPPING=1")) << host.err();
    EXPECT_EQ(host.wait(), 0) << host.err();
}

TEST(Unattended, AReaderThatGoesAwayEndsTheRunAtOnceWithEveryPrintedReadingStored)
{
    const TempPath history(".db");
    // With pipes the test itself holds the reading ends, so it can close standard output under the
    // running host.
    Process host(benchHost({"--interval", "0.05", "--history", history.path()}), Process::Capture::Pipes);
    char buffer[4096];
    std::size_t got = 0;
    // A read may return any part of what is waiting, so sizes are added up until 2000 bytes have
    // come; 0 would mean the host ended early.
    while (got < 2000) {
        const ssize_t size = read(host.outPipe(), buffer, sizeof buffer);
        ASSERT_GT(size, 0);
        got += static_cast<std::size_t>(size);
    }
    // The host's next write meets a pipe without a reader, which raises SIGPIPE or fails with
    // EPIPE; the run must still end with exit code 1.
    host.closeOutPipe();
    ASSERT_EQ(host.wait(10s), 1) << "ended, as a failure";
    std::string err;
    // The host has exited, so its end of the pipe is closed and read returns 0 once the remaining
    // text is taken.
    for (ssize_t size; (size = read(host.errPipe(), buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(size));
    EXPECT_NE(err.find("stopped: standard output was closed"), std::string::npos) << err;
    EXPECT_GE(storedReadings(history.path()), 1u);
}

TEST(Unattended, ThePortIsGivenBackWithTheSettingsItWasFoundWith)
{
    MeterSim sim({"--baud", "19200", "--parity", "E", "--data-bits", "7", "--stop-bits", "2"});
    // Opens and closes the port on each call, so the test holds no descriptor on it while the host
    // runs. O_NOCTTY keeps it from becoming the test's controlling terminal.
    const auto settings = [&] {
        const int port = open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios found{};
        tcgetattr(port, &found);
        close(port);
        return found;
    };
    const termios before = settings();
    Process host(benchHost({"--port", sim.port(), "--baud", "19200", "--parity", "E", "--data-bits", "7",
                            "--stop-bits", "2", "--interval", "0.1"}));
    // Two readings prove the host has opened and set up the port; a signal before that would leave
    // nothing to restore.
    ASSERT_TRUE(host.waitForLines(2)) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();
    const termios after = settings();
    // Compared a field at a time, so a failure shows which group of settings was left changed.
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// The run's standard error with the options of a case.
struct Quietness {
    // Also the suffix of the generated test's name, so it must be unique and made of characters
    // GoogleTest accepts there.
    const char* name;
    std::vector<std::string> args;
    // Substrings of standard error, not whole lines; a text ending in a newline also pins where
    // its line ends.
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// without it a failing case prints as raw bytes.
void PrintTo(const Quietness& quietness, std::ostream* out) { *out << quietness.name; }

// Instantiated under the prefix Output, so its cases register as Output/Unattended, apart from the
// plain Unattended tests.
class Unattended : public ::testing::TestWithParam<Quietness> {};

TEST_P(Unattended, SaysWhatItIsAskedToAndNoMore)
{
    // The silence begins and ends within the four polls, which is why one run yields both "no
    // reading since" and "reading again after", and 2 readings in 4 polls.
    MeterSim sim({"--fault", "silent:2:2"});
    std::vector<std::string> args{"--port", sim.port(), "--polls", "4", "--interval", "0", "--timeout", "0.2"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Process host(benchHost(args));
    ASSERT_EQ(host.wait(), 0) << host.err();
    for (const std::string& text : GetParam().present)
        EXPECT_NE(host.err().find(text), std::string::npos) << text << " in:\n" << host.err();
    for (const std::string& text : GetParam().absent)
        EXPECT_EQ(host.err().find(text), std::string::npos) << text << " in:\n" << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Output, Unattended,
    ::testing::Values(
        // A line a change of state, none a poll.
        Quietness{"byDefault", {}, {"mirovantpowermeter, unit 1 on", "no reading since ", "reading again after "},
                  {"rvSize", "SPModbus get error"}},
        // And the devices' own lines, whole and tagged with their meter.
        Quietness{"verbose", {"--verbose"}, {"unit 1: rvSize is 0\n", "unit 1: SPModbus get error\n", "mirovantpowermeter, unit 1 on"}, {}},
        Quietness{"deviceOutputStderr", {"--device-output", "stderr"}, {"unit 1: rvSize is 0\n", "unit 1: SPModbus get error\n"},
                  {}},
        Quietness{"deviceOutputOff", {"--device-output", "off"}, {"no reading since ", "2 readings in 4 polls"},
                  {"rvSize", "SPModbus get error"}},
        // Only what went wrong, and the summary.
        Quietness{"quiet", {"--quiet"}, {"no reading since ", "reading again after ", "2 readings in 4 polls"},
                  {"rvSize", "mirovantpowermeter, unit 1 on"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unattended, OneMeterInItsEnvelopeIsShapedAsSeveral)
{
    MeterSim sim;
    Process host(benchHost({"--port", sim.port(), "--count", "2", "--interval", "0", "--envelope"}));
    ASSERT_EQ(host.wait(), 0) << host.err();
    for (const std::string& line : linesOf(host.out())) {
        const Json::Value envelope = parseJson(line);
        EXPECT_EQ(envelope["port"], sim.port());
        EXPECT_EQ(envelope["unit"], 1);
        // The 30 signals sit under their own key, not beside port and unit.
        EXPECT_EQ(envelope["reading"].size(), 30u);
    }
}

// A tmux server of the test's own, a terminal for bench-host to draw on.
class Terminal {
public:
    // The process id and a random number name a socket of its own, so no other tmux server is
    // touched, and -f /dev/null keeps the user's settings out. The sleep holds the session open
    // after the command ends; otherwise the final screen would be gone before it could be read.
    explicit Terminal(const std::string& command)
        : socket("mpm-" + std::to_string(getpid()) + "-" + std::to_string(std::rand()))
    {
        Process started({"/usr/bin/tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y",
                         "30", command + "; sleep 60"});
        started.wait(10s);
        // The tmux server detaches itself and is no child of this test, so its process id has to
        // be asked for.
        Process asked({"/usr/bin/tmux", "-L", socket, "display-message", "-p", "#{pid}"});
        asked.wait(10s);
        server = std::atoi(asked.out().c_str());
    }
    ~Terminal()
    {
        // atoi gives 0 if tmux printed no number, and kill with 0 would signal the test's whole
        // process group.
        if (server > 0)
            kill(server, SIGTERM);
    }
    // Everything the terminal shows and has scrolled away, a line a row.
    std::string screen() const
    {
        // Starts up to 2000 lines back in the scrollback, as twelve readings are far taller than
        // the 30 rows shown.
        Process captured({"/usr/bin/tmux", "-L", socket, "capture-pane", "-p", "-S", "-2000"});
        captured.wait(10s);
        return captured.out();
    }

private:
    std::string socket;
    pid_t server = -1;
};

TEST(Unattended, TheBoardNeverCoversOrJoinsAReading)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "no tmux";
    MeterSim sim({"--unit", "1,2"});
    std::string command;
    // The command goes through a shell; single quotes keep each argument whole, so none may
    // contain a single quote itself.
    for (const std::string& arg : benchHost({"--port", sim.port(), "--unit", "1,2", "--count", "6", "--interval", "0.3"}))
        command += "'" + arg + "' ";
    const Terminal terminal(command);
    std::string screen;
    // The summary's "readings in" marks the end of the run. The assignment inside the condition
    // leaves the last capture in screen for the checks below.
    for (int tries = 0; tries < 200 && (screen = terminal.screen()).find("readings in") == std::string::npos; ++tries)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(screen.find("readings in"), std::string::npos) << screen;
    // Each reading indented, as on a terminal, whole: it opens and closes
    // on lines of its own, and no line of it holds the board's text.
    std::size_t opened = 0, closed = 0;
    for (const std::string& line : linesOf(screen)) {
        // Only a reading's outermost braces stand alone at the left edge; nested ones are indented
        // or follow a key, so they are not counted.
        opened += line == "{" ? 1 : 0;
        closed += line == "}" ? 1 : 0;
        const bool json = line.find('"') != std::string::npos || line.find('{') != std::string::npos ||
                          line.find('}') != std::string::npos;
        EXPECT_FALSE(json && line.find("readings,") != std::string::npos) << "a line of the board in a reading: " << line;
    }
    // Two units with --count 6 make 12 readings.
    EXPECT_GE(opened, 12u) << screen;
    EXPECT_EQ(closed, opened) << screen;
}

}  // namespace
