// Three-phase meters on a serial line: a Modbus RTU slave (libmodbus)
// serving holding registers 25 to 82 for one unit or several, for trying the
// driver without a meter.
//
// Without --port it makes a pseudo-terminal pair and prints, as its first
// line on standard output, the device a master should open. With --listen
// it is a gateway instead, serving the meters over TCP, one master's
// connection at a time, and prints the gateway's URL. For the fault
// tests it can misbehave on request (--fault), and SIGUSR1 turns silence on
// and off, like a meter unplugged and plugged back.
#include "tools/serial/serial_line.h"
#include "tools/line/command_line.h"
#include "tools/line/line_fields.h"
#include "tools/meter_sim/bus.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace meter_sim {

namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t silenceToggled = 0;

extern "C" void onStop(int) { stopRequested = 1; }
extern "C" void onToggle(int) { silenceToggled = !silenceToggled; }

// Input that keeps meter-sim from starting: exit code 2.
struct BadInput : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct Options {
    tools::line::LineOptions line;
    tools::serial::LineSettings settings;
    std::vector<int> units{1};
    std::string registersFile;
    std::string replayFile;
    std::optional<std::int64_t> replayDataId;
    std::vector<std::string> faultTexts;
    BusOptions bus;
    bool exitWithParent = false;
    std::string link;
    std::string listen;
};

void addOptions(CLI::App& app, Options& options)
{
    options.line.add(app, options.settings, {"port", "baud", "parity", "dataBits", "stopBits", "debug"});
    app.get_option("--port")->description(
        "serve this serial device; without it, a new pseudo-terminal whose path is printed on standard output");
    app.add_option("--unit", options.units, "Modbus unit ids to answer for, each from 1 to 247, e.g. 1,2,5 (default 1)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(tools::line::unitId())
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
    app.add_option("--data-id", options.replayDataId,
                   "with --replay: only the readings of this meter of the history (its dataId), as a site's history "
                   "holds several")
        ->needs("--replay")
        ->check(tools::line::wholeNumber(-2147483648L, 2147483647L))
        ->type_name("N");
    app.add_option("--fault", options.faultTexts, std::string("misbehave: ") + kFaultForm)
        ->allow_extra_args(false)
        ->type_name("FAULT");
    app.add_option("--late-by", options.bus.lateBy, "seconds a late reply waits, from 0 to 60 (default 2)")
        ->check(tools::line::seconds(0, 60))
        ->type_name("SECONDS");
    app.add_option("--exception-code", options.bus.exceptionCode,
                   "code of the exception replies, a whole number from 1 to 255 (default 4)")
        ->check(tools::line::wholeNumber(1, 255))
        ->type_name("N");
    app.add_flag("--pace", options.bus.pace,
                 "make each exchange take the time a real line needs at the line's speed and framing");
    app.add_option("--link", options.link,
                   "with a pseudo-terminal: also make this symbolic link to it (a later meter-sim with the "
                   "same link is the meter plugged back in)")
        ->excludes("--port")
        ->type_name("PATH");
    app.add_option("--listen", options.listen,
                   "be a gateway instead: serve the meters at tcp://ADDR:PORT (Modbus TCP) or "
                   "rtu-over-tcp://ADDR:PORT (RTU frames over TCP); port 0 takes a free one, and the URL served is "
                   "printed")
        ->excludes("--port")
        ->excludes("--link")
        ->type_name("URL");
    app.add_flag("--verbose", options.bus.verbose, "a line on standard error per request");
    app.add_flag("--exit-with-parent", options.exitWithParent, "end when the starting process ends")->group("");
}

// The faults of the command line, each aimed at a served unit. Throws BadInput.
std::vector<Fault> faultsOf(const Options& options)
{
    std::vector<Fault> faults;
    for (const std::string& text : options.faultTexts) {
        try {
            Fault fault = parseFault(text);
            if (fault.unit && std::find(options.units.begin(), options.units.end(), *fault.unit) == options.units.end())
                throw std::invalid_argument("a unit not served");
            faults.push_back(fault);
        } catch (const std::exception& error) {
            throw BadInput("--fault " + text + ": " + error.what() + "; expected " + kFaultForm +
                           ", UNIT among --unit");
        }
    }
    return faults;
}

// Each served unit with its values: a file's, a history's, or its own
// drifting ones. Throws BadInput.
std::vector<ServedUnit> servedUnits(const Options& options)
{
    if (std::set<int>(options.units.begin(), options.units.end()).size() != options.units.size())
        throw BadInput("--unit names a unit twice");
    try {
        std::optional<RegisterFile> file;
        if (!options.registersFile.empty())
            file = loadRegisterFile(options.registersFile);
        std::optional<std::vector<RegisterBlock>> replay;
        if (!options.replayFile.empty())
            replay = loadReplay(options.replayFile, options.replayDataId);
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
                    throw std::invalid_argument(options.registersFile + ": holds no block for unit " +
                                                std::to_string(unit));
                entry.source = std::make_unique<FixedRegisters>(found->second);
            } else {
                entry.source = std::make_unique<SiteMeter>(static_cast<int>(position), unit);
            }
            served.push_back(std::move(entry));
        }
        return served;
    } catch (const BadInput&) {
        throw;
    } catch (const std::invalid_argument& error) {
        throw BadInput(error.what());
    }
}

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

// The line served: a pseudo-terminal of its own, or a serial port opened
// and locked as the bench host opens one. Whatever it holds is let go when
// it goes.
class ServedLine {
public:
    explicit ServedLine(const Options& options) : settings(options.settings), link(options.link)
    {
        if (options.line.given("port")) {
            port = tools::serial::openPort(settings);
            descriptor = modbus_get_socket(port);
            return;
        }
        openPseudoTerminal();
        if (!link.empty()) {
            const std::string temporary = link + ".new";
            unlink(temporary.c_str());
            if (symlink(linkTarget(heldSlave).c_str(), temporary.c_str()) != 0 ||
                rename(temporary.c_str(), link.c_str()) != 0)
                throw std::runtime_error(link + ": cannot link it to " + linkTarget(heldSlave) + ": " +
                                         std::strerror(errno));
        }
    }
    ~ServedLine()
    {
        if (port != nullptr) {
            tools::serial::closePort(port);
            return;
        }
        char pointsTo[4096];
        const ssize_t size = link.empty() ? -1 : readlink(link.c_str(), pointsTo, sizeof pointsTo - 1);
        if (size > 0 && std::string(pointsTo, static_cast<std::size_t>(size)) == linkTarget(heldSlave))
            unlink(link.c_str());
        if (heldSlave >= 0)
            close(heldSlave);
        if (descriptor >= 0)
            close(descriptor);
    }
    ServedLine(const ServedLine&) = delete;
    ServedLine& operator=(const ServedLine&) = delete;

    tools::serial::LineSettings settings;
    int descriptor = -1;

private:
    // A new pseudo-terminal pair: the master's descriptor, and the slave's
    // path (held open here too, raw, so that a master may close and reopen
    // it).
    void openPseudoTerminal()
    {
        descriptor = posix_openpt(O_RDWR | O_NOCTTY);
        if (descriptor < 0 || grantpt(descriptor) != 0 || unlockpt(descriptor) != 0)
            throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
        settings.port = ptsname(descriptor);
        heldSlave = open(settings.port.c_str(), O_RDWR | O_NOCTTY);
        termios raw{};
        if (heldSlave < 0 || tcgetattr(heldSlave, &raw) != 0)
            throw std::runtime_error(settings.port + ": " + std::strerror(errno));
        cfmakeraw(&raw);
        tcsetattr(heldSlave, TCSANOW, &raw);
    }

    std::string link;
    modbus_t* port = nullptr;
    int heldSlave = -1;
};

void takeSignals(bool exitWithParent)
{
    if (exitWithParent) {
        const pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            stopRequested = 1;
    }
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction toggle {};
    toggle.sa_handler = onToggle;
    sigaction(SIGUSR1, &toggle, nullptr);
    // A master that hangs up is the next accept's business, not an end.
    signal(SIGPIPE, SIG_IGN);
}

// The gateway --listen names; throws BadInput.
tools::serial::Gateway listenedGateway(const std::string& url)
{
    try {
        return tools::serial::parseGateway(url, true);
    } catch (const std::invalid_argument& error) {
        throw BadInput(std::string("--listen ") + error.what());
    }
}

// The next master's connection, or -1 once a stop is signalled.
int nextConnection(int listening)
{
    while (stopRequested == 0) {
        pollfd ready{listening, POLLIN, 0};
        if (poll(&ready, 1, 200) <= 0)
            continue;
        const int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // A master whose box went away without closing is found by the
        // keep-alives within half a minute, if no other master comes first.
        const int on = 1, idle = 10, interval = 5, probes = 3;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(connection, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(connection, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(connection, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(connection, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        return connection;
    }
    return -1;
}

// Serves each master that connects, one after another, until a stop.
int serveGateway(Options& options, std::vector<ServedUnit> units)
{
    tools::serial::Gateway gateway = listenedGateway(options.listen);
    options.bus.framing = gateway.framing;
    int bound = 0;
    const int listening = tools::serial::listenGateway(gateway, bound);
    gateway.port = bound;
    std::cout << tools::serial::urlOf(gateway) << std::endl;
    Bus bus(options.settings, -1, std::move(units), options.bus);
    for (int connection; (connection = nextConnection(listening)) >= 0;) {
        bus.attach(connection);
        try {
            bus.serve(BusSignals{&stopRequested, &silenceToggled}, listening);
        } catch (const LineGone& gone) {
            if (options.bus.verbose)
                std::cerr << "meter-sim: the master is gone: " << gone.what() << "\n";
        }
        bus.attach(-1);
        close(connection);
    }
    close(listening);
    return 0;
}

int serve(Options& options)
{
    options.line.applyTo(options.settings);
    options.bus.faults = faultsOf(options);
    std::vector<ServedUnit> units = servedUnits(options);
    takeSignals(options.exitWithParent);
    if (stopRequested != 0)
        return 0;
    if (!options.listen.empty())
        return serveGateway(options, std::move(units));
    const ServedLine line(options);
    std::cout << line.settings.port << std::endl;
    Bus bus(line.settings, line.descriptor, std::move(units), options.bus);
    bus.serve(BusSignals{&stopRequested, &silenceToggled});
    return 0;
}

}  // namespace

}  // namespace meter_sim

int main(int argc, char** argv)
{
    CLI::App app{"Simulated three-phase meters: a Modbus RTU slave serving holding registers 25 to 82 for one "
                 "unit or several on one line, or behind a Modbus TCP or RTU-over-TCP gateway.",
                 "meter-sim"};
    app.set_version_flag("--version", std::string("meter-sim ") + tools::line::kVersion);
    meter_sim::Options options;
    meter_sim::addOptions(app, options);
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    return tools::line::withExitCode<meter_sim::BadInput, tools::serial::PortError>(
        "meter-sim", [&] { return meter_sim::serve(options); });
}
