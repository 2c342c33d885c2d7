#include "tests/tools/tool_fixture.h"

#include "tests/support/expected_signals.h"
#include "tests/support/sample_reading.h"
#include "tools/reading/time_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

pid_t parentOf(pid_t pid)
{
    // The command name in parentheses may hold spaces; the parent follows it.
    const std::string stat = fileContents("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis, since the name may hold one too: in "12 (a) b) S 7" the rest is "S 7"
    // and the parent is 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

bool startedByThisTest(pid_t pid)
{
    // The walk ends at process 1 or at a parent of 0, which parentOf gives when it finds none. The
    // limit of 64 ends it even if processes change between the reads.
    for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = parentOf(pid))
        if (pid == getpid())
            return true;
    return false;
}

}  // namespace

MeterSim::MeterSim(std::vector<std::string> args)
{
    args.insert(args.begin(), MPM_METER_SIM);
    sim = std::make_unique<Process>(args);
    // If this throws, the destructor does not run, but the member sim is already built and is
    // still destroyed.
    if (!sim->waitForLines(1, std::chrono::seconds(10)))
        throw std::runtime_error("meter-sim served no port: " + sim->err());
    path = linesOf(sim->out()).at(0);
}

MeterSim::~MeterSim()
{
    // Only while it serves: a number it gave up may be anyone's now.
    const bool serving = !sim->wait(std::chrono::milliseconds(0));
    for (const std::string& stranger : serving ? strangersHolding(path) : std::vector<std::string>{})
        ADD_FAILURE() << "another test's process holds this test's line " << path << ": " << stranger;
    // Asked to end, it removes its link before it gives up the line.
    sim->stop();
}

// Compares device numbers, not paths, so a link to the terminal counts as the terminal. An empty
// result means that no holder was found, which includes a path that is not a character device and
// a /proc that cannot be opened.
std::vector<std::string> strangersHolding(const std::string& device)
{
    struct stat target {};
    if (device.empty() || stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
        return {};
    std::vector<std::string> strangers;
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return {};
    while (const dirent* entry = readdir(processes)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || startedByThisTest(pid))
            continue;
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* descriptors = opendir(folder.c_str());
        // The process may have ended since, or belong to another user.
        if (descriptors == nullptr)
            continue;
        bool holds = false;
        while (const dirent* fd = readdir(descriptors)) {
            struct stat held {};
            if (fd->d_name[0] != '.' && stat((folder + "/" + fd->d_name).c_str(), &held) == 0 &&
                S_ISCHR(held.st_mode) && held.st_rdev == target.st_rdev)
                holds = true;
        }
        closedir(descriptors);
        if (holds) {
            std::string command = fileContents("/proc/" + std::to_string(pid) + "/cmdline");
            // The kernel separates the arguments with null bytes.
            std::replace(command.begin(), command.end(), '\0', ' ');
            strangers.push_back(std::to_string(pid) + " " + command);
        }
    }
    closedir(processes);
    return strangers;
}

std::vector<std::string> benchHost(std::vector<std::string> args)
{
    if (std::find(args.begin(), args.end(), "--plugin") == args.end())
        args.insert(args.begin(), {"--plugin", MPM_PLUGIN_PATH});
    // Inserted last so that it comes first: the program, then --plugin and its path if the caller
    // gave none, then the caller's arguments.
    args.insert(args.begin(), MPM_BENCH_HOST);
    return args;
}

// Keeps trying until limit has passed and returns null if the number never came free.
std::unique_ptr<PseudoTerminal> PseudoTerminal::numbered(const std::string& path,
                                                         std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // New numbers are the lowest free ones: hold each lower one until
        // the wanted number comes up or is passed.
        std::vector<int> lower;
        std::unique_ptr<PseudoTerminal> found;
        for (int tries = 0; tries < 256 && !found; ++tries) {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0)
                break;
            const char* name = ptsname(master);
            const int number = name == nullptr ? -1 : std::atoi(name + std::strlen("/dev/pts/"));
            if (name != nullptr && name == path && grantpt(master) == 0 && unlockpt(master) == 0) {
                // Its own slave end held open, so that what a stranger
                // writes stays readable after the stranger is gone.
                found.reset(new PseudoTerminal(master, open(path.c_str(), O_RDWR | O_NOCTTY)));
            } else {
                lower.push_back(master);
                // Past the wanted number, so somebody else holds it: give the lower ones back and
                // try again after a pause.
                if (number > std::atoi(path.c_str() + std::strlen("/dev/pts/")))
                    break;
            }
        }
        for (const int master : lower)
            close(master);
        if (found)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

PseudoTerminal::~PseudoTerminal()
{
    if (slave >= 0)
        close(slave);
    close(master);
}

bool PseudoTerminal::received() const
{
    // A timeout of 0 makes this a look without waiting, and the bytes stay unread.
    pollfd ready{master, POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

std::string registerFileText(const std::vector<std::uint16_t>& values)
{
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k)
        text += (k == 0 ? "" : ", ") + std::to_string(values[k]);
    return text + "]";
}

std::vector<std::uint16_t> unitValues(int unit) { return sampleRegisters(17 * unit); }

std::string perUnitRegisters(const std::vector<int>& units)
{
    std::string text = "{";
    for (std::size_t k = 0; k < units.size(); ++k)
        text += (k == 0 ? "\"" : ", \"") + std::to_string(units[k]) + "\": " + registerFileText(unitValues(units[k]));
    return text + "}";
}

std::vector<tools::history::StoredReading> storedRows(const std::string& history)
{
    std::vector<tools::history::StoredReading> rows;
    tools::history::HistoryStore::openForReading(history).forEach({}, [&](const tools::history::StoredReading& row) {
        rows.push_back(row);
        return true;
    });
    return rows;
}

std::vector<double> takenAt(const std::string& history)
{
    std::vector<double> times;
    for (const auto& row : storedRows(history))
        times.push_back(
            std::chrono::duration<double>(tools::reading::parseUtcMillis(row.savedAt)->time_since_epoch()).count());
    return times;
}

std::size_t storedReadings(const std::string& path)
{
    try {
        return static_cast<std::size_t>(tools::history::HistoryStore::openForReading(path).count());
    } catch (const tools::history::HistoryError&) {
        return 0;  // none yet, or none that can be read
    }
}

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

void expectValuesOf(const Json::Value& reading, const std::vector<std::uint16_t>& values, const std::string& who)
{
    for (const ExpectedSignal& signal : kExpectedSignals)
        EXPECT_EQ(reading[signal.name].asDouble(), expectedValue(values[signal.index], signal.thousandths))
            << who << ": " << signal.name;
}

// Takes the last summary for this meter, without its marker and line end, or "" if there is none.
// If the final line has no line end, the length runs past the text and substr stops at its end.
std::string summaryOf(const std::string& err, const std::string& meter)
{
    const std::string marker = "bench-host: " + meter + ": ";
    const auto at = err.rfind(marker);
    if (at == std::string::npos)
        return "";
    const auto end = err.find('\n', at);
    return err.substr(at + marker.size(), end - at - marker.size());
}
