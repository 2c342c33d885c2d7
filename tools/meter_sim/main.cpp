// Three-phase meters on a serial line: a Modbus RTU slave (libmodbus)
// serving holding registers 25 to 82 for one unit or several, for trying the
// driver without a meter.
//
// Without --port it makes a pseudo-terminal pair and prints, as its first
// line on standard output, the device a master should open. For the fault
// tests it can misbehave on request (--fault), and SIGUSR1 turns silence on
// and off, like a meter unplugged and plugged back.
#include "tools/line/line_fields.h"
#include "tools/meter_sim/bus.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t silenceToggled = 0;

extern "C" void onStop(int) { stopRequested = 1; }
extern "C" void onToggle(int) { silenceToggled = !silenceToggled; }

struct Options {
    std::vector<int> units{1};
    std::string registersFile;
    std::string replayFile;
    std::vector<std::string> faults;
    BusOptions bus;
    bool exitWithParent = false;
    std::string link;
};

// A stable name for the pseudo-terminal, like the /dev/serial/by-id name
// of an adapter: a new meter-sim with the same link is the same meter
// plugged back in. The link goes through this process's own descriptor of
// the line, not the pseudo-terminal's number: a meter-sim that ends without
// removing its link (killed outright) leaves it leading nowhere, while the
// number is soon handed to someone else's line.
std::string linkTarget(int heldSlave)
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(heldSlave);
}

void linkPort(const std::string& link, const std::string& target)
{
    const std::string temporary = link + ".new";
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0)
        throw std::runtime_error(link + ": cannot link it to " + target + ": " + std::strerror(errno));
}

void unlinkPort(const std::string& link, const std::string& target)
{
    char pointsTo[4096];
    const ssize_t size = readlink(link.c_str(), pointsTo, sizeof pointsTo - 1);
    if (size > 0 && std::string(pointsTo, static_cast<std::size_t>(size)) == target)
        unlink(link.c_str());
}

// A new pseudo-terminal pair: the master's descriptor, and the slave's path
// (held open here too, raw, so that a master may close and reopen it).
int openPseudoTerminal(std::string& path, int& heldSlave)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
    path = ptsname(master);
    heldSlave = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    if (heldSlave < 0 || tcgetattr(heldSlave, &raw) != 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    cfmakeraw(&raw);
    tcsetattr(heldSlave, TCSANOW, &raw);
    return master;
}

// Each served unit with its values: a file's, a history's, or its own
// drifting ones. Throws std::invalid_argument.
std::vector<ServedUnit> servedUnits(const Options& options)
{
    std::optional<RegisterFile> file;
    if (!options.registersFile.empty())
        file = loadRegisterFile(options.registersFile);
    std::optional<std::vector<RegisterBlock>> replay;
    if (!options.replayFile.empty())
        replay = loadReplay(options.replayFile);
    std::vector<ServedUnit> served;
    for (std::size_t position = 0; position < options.units.size(); ++position) {
        const int unit = options.units[position];
        ServedUnit entry;
        entry.unit = unit;
        if (replay) {
            entry.source = std::make_unique<ReplayedRegisters>(*replay);
        } else if (file && file->everyUnit) {
            entry.source = std::make_unique<FixedRegisters>(*file->everyUnit);
        } else if (file) {
            const auto found = file->byUnit.find(unit);
            if (found == file->byUnit.end())
                throw std::invalid_argument(options.registersFile + ": holds no block for unit " + std::to_string(unit));
            entry.source = std::make_unique<FixedRegisters>(found->second);
        } else {
            entry.source = std::make_unique<DriftingMeter>(static_cast<int>(position), unit);
        }
        served.push_back(std::move(entry));
    }
    return served;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Simulated three-phase meters: a Modbus RTU slave serving holding registers 25 to 82 for one "
                 "unit or several on one line.",
                 "meter-sim"};
    Options options;
    tools::LineOptions line;
    host::LineSettings defaults;
    line.add(app, defaults, {"port", "baud", "parity", "dataBits", "stopBits"});
    app.get_option("--port")->description(
        "serve this serial device; without it, a new pseudo-terminal whose path is printed on standard output");
    app.add_option("--unit", options.units, "Modbus unit ids to answer for, e.g. 1,2,5 (default 1)")
        ->delimiter(',')
        ->check(CLI::Range(1, 247))
        ->type_name("N[,N...]");
    app.add_option("--registers", options.registersFile,
                   "serve these values: a JSON array of 58 numbers, an object from address to value, or an object "
                   "from unit id to either")
        ->check(CLI::ExistingFile)
        ->type_name("FILE");
    app.add_option("--replay", options.replayFile,
                   "serve the register blocks of a bench-host history file, one per read, in order, "
                   "then from the start again")
        ->check(CLI::ExistingFile)
        ->excludes("--registers")
        ->type_name("FILE");
    app.add_option("--fault", options.faults, std::string("misbehave: ") + kFaultForm)->type_name("FAULT");
    app.add_option("--late-by", options.bus.lateBy, "seconds a late reply waits")
        ->check(CLI::Range(0.0, 60.0))
        ->capture_default_str();
    app.add_option("--exception-code", options.bus.exceptionCode, "code of the exception replies")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    app.add_flag("--pace", options.bus.pace,
                 "make each exchange take the time a real line needs at the line's speed and framing");
    app.add_option("--link", options.link,
                   "with a pseudo-terminal: also make this symbolic link to it (a later meter-sim with the "
                   "same link is the meter plugged back in)")
        ->excludes("--port")
        ->type_name("PATH");
    bool debug = false;
    app.add_flag("--debug", debug, "print every frame");
    app.add_flag("--verbose", options.bus.verbose, "a line on standard error per request");
    app.add_flag("--exit-with-parent", options.exitWithParent, "end when the starting process ends")->group("");
    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    if (std::set<int>(options.units.begin(), options.units.end()).size() != options.units.size()) {
        std::cerr << "meter-sim: --unit names a unit twice\n";
        return 2;
    }
    for (const std::string& text : options.faults) {
        try {
            Fault fault = parseFault(text);
            if (fault.unit && std::find(options.units.begin(), options.units.end(), *fault.unit) == options.units.end())
                throw std::invalid_argument("a unit not served");
            options.bus.faults.push_back(fault);
        } catch (const std::exception& error) {
            std::cerr << "meter-sim: --fault " << text << ": " << error.what() << "; expected " << kFaultForm
                      << ", UNIT among --unit\n";
            return 2;
        }
    }
    host::LineSettings settings = defaults;
    line.applyTo(settings);
    settings.debug = debug;

    std::vector<ServedUnit> units;
    try {
        units = servedUnits(options);
    } catch (const std::invalid_argument& error) {
        std::cerr << "meter-sim: " << error.what() << "\n";
        return 2;
    }

    if (options.exitWithParent) {
        const pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            return 0;
    }
    struct sigaction stop{};
    stop.sa_handler = onStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction toggle{};
    toggle.sa_handler = onToggle;
    sigaction(SIGUSR1, &toggle, nullptr);

    try {
        int descriptor = -1;
        int heldSlave = -1;
        modbus_t* opened = nullptr;
        if (!line.given("port")) {
            descriptor = openPseudoTerminal(settings.port, heldSlave);
            if (!options.link.empty())
                linkPort(options.link, linkTarget(heldSlave));
        } else {
            opened = modbus_new_rtu(settings.port.c_str(), settings.baud, host::parityLetter(settings.parity),
                                    settings.dataBits, settings.stopBits);
            if (opened == nullptr || modbus_connect(opened) != 0) {
                std::cerr << "meter-sim: " << settings.port << ": cannot open the port: " << std::strerror(errno)
                          << "\n";
                return 2;
            }
            descriptor = modbus_get_socket(opened);
            if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
                std::cerr << "meter-sim: " << settings.port << ": the port is in use by another program\n";
                return 2;
            }
        }
        std::cout << settings.port << std::endl;
        {
            Bus bus(settings, descriptor, std::move(units), options.bus);
            bus.serve(BusSignals{&stopRequested, &silenceToggled});
        }
        if (opened != nullptr) {
            modbus_close(opened);
            modbus_free(opened);
        } else {
            if (!options.link.empty())
                unlinkPort(options.link, linkTarget(heldSlave));
            close(heldSlave);
            close(descriptor);
        }
    } catch (const std::exception& error) {
        std::cerr << "meter-sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
