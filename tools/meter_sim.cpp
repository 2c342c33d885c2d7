// A three-phase meter on a serial line: a Modbus RTU slave (libmodbus)
// serving holding registers 25 to 82, for trying the driver without a meter.
//
// Without --port it makes a pseudo-terminal pair and prints, as its first
// line on standard output, the device a master should open. For the fault
// tests it can misbehave on request (--fault), and SIGUSR1 turns silence on
// and off, like a meter unplugged and plugged back.
#include "tools/line_options.h"
#include "tools/simulated_meter.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handlers only set these two flags, as little else is allowed inside a signal handler; serve
// reads them between requests.
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t silenceToggled = 0;

extern "C" void onStop(int) { stopRequested = 1; }
// Each signal flips the flag between 0 and 1, so a second SIGUSR1 brings the meter back.
extern "C" void onToggle(int) { silenceToggled = !silenceToggled; }

// A misbehaviour for a run of requests, counted from 1.
struct Fault {
    enum Kind { None, Silent, Late, Exception, Crc, WrongUnit, Short } kind;
    unsigned long first;
    unsigned long count;

    // Subtracting after the first test keeps the sum first + count from overflowing. With first 3
    // and count 2, requests 3 and 4 are covered: 4 - 3 is 1, below 2, while 5 - 3 is not. A count
    // of 0 covers nothing.
    bool covers(unsigned long request) const { return request >= first && request - first < count; }
};

// Reads KIND[:FIRST[:COUNT]]; without numbers the fault hits the first request alone. "crc:3:2"
// splits into the name "crc" and the range "3:2", giving first 3 and count 2. Whatever it throws,
// main reports as bad usage.
Fault parseFault(const std::string& text)
{
    static const std::vector<std::pair<std::string, Fault::Kind>> kinds{
        {"silent", Fault::Silent},   {"late", Fault::Late},
        {"exception", Fault::Exception}, {"crc", Fault::Crc},
        {"wrong-unit", Fault::WrongUnit}, {"short", Fault::Short}};
    const auto colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text as the name.
    const std::string name = text.substr(0, colon);
    for (const auto& [kindName, kind] : kinds) {
        if (name != kindName)
            continue;
        Fault fault{kind, 1, 1};
        if (colon != std::string::npos) {
            const std::string range = text.substr(colon + 1);
            const auto second = range.find(':');
            std::size_t used = 0;
            fault.first = std::stoul(range.substr(0, second), &used);
            // stoul stops quietly at the first character that is no digit, so the count of
            // characters used must match the whole piece: "3x" uses 1 of 2 and is refused. An
            // empty piece makes stoul itself throw.
            if (used != range.substr(0, second).size() || fault.first == 0)
                throw std::invalid_argument("bad first request");
            if (second != std::string::npos)
                fault.count = std::stoul(range.substr(second + 1), &used);
            if (second != std::string::npos && used != range.size() - second - 1)
                throw std::invalid_argument("bad count");
        }
        return fault;
    }
    throw std::invalid_argument("unknown fault");
}

// The slave's libmodbus context on a descriptor it does not own.
class SlaveContext {
public:
    // Keeps its own copy of the settings, since renew needs them again for each new context. The
    // descriptor must stay open as long as this object serves on it.
    SlaveContext(const host::LineSettings& line, int descriptor) : line(line), descriptor(descriptor)
    {
        renew();
    }
    // For a serial context modbus_free releases memory only; the descriptor stays open for whoever
    // opened it.
    ~SlaveContext() { modbus_free(context); }
    SlaveContext(const SlaveContext&) = delete;
    SlaveContext& operator=(const SlaveContext&) = delete;

    // libmodbus takes the frame after a request for another unit to be that
    // unit's reply and swallows it; a meter on a real bus does not, so after
    // such a request the context starts afresh.
    void renew()
    {
        if (context != nullptr)
            modbus_free(context);
        // This only stores the settings and opens nothing; the line comes from modbus_set_socket
        // below, so modbus_connect is not called here. A new context has none of the old one's
        // state, hence unit, debug, recovery and descriptor are all set again.
        context = modbus_new_rtu(line.port.c_str(), line.baud, line.parity, line.dataBits, line.stopBits);
        if (context == nullptr)
            throw std::runtime_error(std::string("line settings refused: ") + modbus_strerror(errno));
        modbus_set_slave(context, line.unit);
        modbus_set_debug(context, line.debug ? TRUE : FALSE);
        // After a garbled frame libmodbus waits and flushes the input, so the rest of that frame
        // is not taken for the start of the next request.
        modbus_set_error_recovery(context, MODBUS_ERROR_RECOVERY_PROTOCOL);
        modbus_set_socket(context, descriptor);
    }

    modbus_t* get() const { return context; }
    int socket() const { return descriptor; }

private:
    host::LineSettings line;
    int descriptor;
    modbus_t* context = nullptr;
};

// What the command line asks for, gathered by main and then read by serve. The line member is
// replaced as a whole once parsing is done, and its port is filled in when the line is opened.
struct Options {
    host::LineSettings line;
    std::string registersFile;
    std::string replayFile;
    std::vector<Fault> faults;
    double lateBy = 2.0;
    int exceptionCode = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    bool exitWithParent = false;
    bool verbose = false;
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
    // The link is made under a second name and renamed over the old one in one step, so a master
    // looking for it finds either the former target or the new one. A leftover temporary must go
    // first, because symlink refuses an existing name.
    const std::string temporary = link + ".new";
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0)
        throw std::runtime_error(link + ": cannot link it to " + target + ": " + std::strerror(errno));
}

void unlinkPort(const std::string& link, const std::string& target)
{
    // readlink adds no terminating zero, so the length it returns bounds the string. The link is
    // removed only while it still points here: a later meter-sim may have put its own in its
    // place.
    char pointsTo[4096];
    const ssize_t size = readlink(link.c_str(), pointsTo, sizeof pointsTo - 1);
    if (size > 0 && std::string(pointsTo, static_cast<std::size_t>(size)) == target)
        unlink(link.c_str());
}

// A new pseudo-terminal pair: the master's descriptor, and the slave's path
// (held open here too, raw, so that a master may close and reopen it).
int openPseudoTerminal(std::string& path, int& heldSlave)
{
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. The slave
    // side cannot be opened until grantpt and unlockpt have succeeded.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
    path = ptsname(master);
    // While no one holds the slave side, reads on the master fail with EIO, which serve takes for
    // a lost line. This descriptor prevents that between two masters.
    heldSlave = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    if (heldSlave < 0 || tcgetattr(heldSlave, &raw) != 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    // A terminal's usual settings would echo bytes and turn 0x0D into 0x0A, which would ruin
    // binary frames.
    cfmakeraw(&raw);
    tcsetattr(heldSlave, TCSANOW, &raw);
    return master;
}

// Writes a reply libmodbus framed, with its last CRC byte spoilt.
void replyWithBadCrc(SlaveContext& slave, const std::uint8_t* query, int length, modbus_mapping_t* map)
{
    // The pipe stands in for the line while libmodbus writes, so the finished frame can be changed
    // before it goes out. A frame is far smaller than a pipe's buffer, so the write does not
    // block.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return;
    modbus_set_socket(slave.get(), pipeEnds[1]);
    const int written = modbus_reply(slave.get(), query, length, map);
    modbus_set_socket(slave.get(), slave.socket());
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    // Read only if something was written: the write end is still open here, so reading an empty
    // pipe would wait forever.
    const ssize_t size = written > 0 ? read(pipeEnds[0], frame, sizeof frame) : 0;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    if (size <= 0)
        return;
    // The CRC is the frame's last two bytes. Flipping every bit of the last one, such as 0x3C to
    // 0xC3, guarantees a mismatch.
    frame[size - 1] ^= 0xFF;
    if (write(slave.socket(), frame, static_cast<std::size_t>(size)) < 0)
        std::cerr << "meter-sim: write: " << std::strerror(errno) << "\n";
}

// Answers requests one at a time until a stop is requested, and throws when the line fails. Each
// request is received, counted, matched to a fault, and then answered, spoilt or dropped.
void serve(SlaveContext& slave, RegisterSource& source, const Options& options)
{
    // Only holding registers exist in this map. Its start address makes tab_registers[0] the
    // register kSimFirstAddress, so a block is copied in without an offset.
    modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, kSimFirstAddress, kSimRegisters, 0, 0);
    if (map == nullptr)
        throw std::runtime_error("out of memory");
    const std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t*)> owned(map, modbus_mapping_free);
    unsigned long requests = 0;
    const int header = modbus_get_header_length(slave.get());

    while (stopRequested == 0) {
        pollfd ready{slave.socket(), POLLIN, 0};
        // The 200 ms limit bounds how long a stop goes unnoticed if the signal lands between the
        // loop's test and this call. A signal during the wait gives EINTR, which just leads back
        // to the test.
        const int polled = poll(&ready, 1, 200);
        if (polled < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (polled <= 0)
            continue;
        if ((ready.revents & (POLLERR | POLLNVAL)) != 0)
            throw std::runtime_error("the line went away");
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        const int length = modbus_receive(slave.get(), query);
        if (length == 0) {
            slave.renew();  // a request for another unit: silence, as on a bus
            continue;
        }
        if (length < 0) {
            if (errno == EIO || errno == EBADF)
                throw std::runtime_error(std::string("the line went away: ") + std::strerror(errno));
            continue;  // a garbled request gets no answer
        }
        // Only intact requests for this unit are counted, including those then left unanswered, so
        // a fault's FIRST and COUNT refer to these.
        ++requests;
        const int function = query[header];
        // Both numbers arrive high byte first: the bytes 0x00 0x19 give address 25, and 0x00 0x3A
        // give count 58.
        const int address = query[header + 1] << 8 | query[header + 2];
        const int count = query[header + 3] << 8 | query[header + 4];
        // Where several faults cover the same request, the last one on the command line wins. The
        // silence switched on by SIGUSR1 overrides them all.
        Fault::Kind fault = Fault::None;
        for (const Fault& f : options.faults)
            if (f.covers(requests))
                fault = f.kind;
        if (silenceToggled != 0)
            fault = Fault::Silent;
        if (options.verbose)
            std::cerr << "meter-sim: request " << requests << ": function " << function << ", "
                      << count << " from " << address << (fault == Fault::Silent ? ", silent" : "")
                      << "\n";
        if (fault == Fault::Silent)
            continue;
        // This comes before the faults below, so with any other function only silence has an
        // effect.
        if (function != MODBUS_FC_READ_HOLDING_REGISTERS) {
            modbus_reply_exception(slave.get(), query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
            continue;
        }
        // The source moves on only for a read that lies wholly inside the block: from 25, 58
        // registers end exactly at the limit of 83, and 59 do not fit. For a read outside it,
        // modbus_reply answers with an exception by itself. Replies spoilt below still use up a
        // block, silent ones do not.
        if (address >= kSimFirstAddress && address + count <= kSimFirstAddress + kSimRegisters) {
            const RegisterBlock values = source.next();
            std::copy(values.begin(), values.end(), map->tab_registers);
        }
        // libmodbus builds its reply from the request it is handed, so changing this copy changes
        // the reply's unit or length without a hand-made frame.
        std::vector<std::uint8_t> reply(query, query + length);
        switch (fault) {
        case Fault::Late:
            // The wait holds up the whole loop: requests arriving meanwhile stay in the line's
            // buffer.
            std::this_thread::sleep_for(std::chrono::duration<double>(options.lateBy));
            break;
        case Fault::Exception:
            modbus_reply_exception(slave.get(), query, static_cast<unsigned>(options.exceptionCode));
            continue;
        case Fault::Crc:
            replyWithBadCrc(slave, query, length, map);
            continue;
        case Fault::WrongUnit:
            // The next unit id, kept within 1 to 247: 1 becomes 2, and 247 becomes 1.
            reply[header - 1] = static_cast<std::uint8_t>(options.line.unit % 247 + 1);
            break;
        case Fault::Short:
            // One register fewer than asked for.
            if (count > 1) {
                // A request for 58 is answered as if for 57, with a valid CRC. A request for a
                // single register is left as it is, since zero registers would be no valid read.
                reply[header + 3] = static_cast<std::uint8_t>((count - 1) >> 8);
                reply[header + 4] = static_cast<std::uint8_t>((count - 1) & 0xFF);
            }
            break;
        default:
            break;
        }
        modbus_reply(slave.get(), reply.data(), length, map);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"A simulated three-phase meter: a Modbus RTU slave serving holding registers 25 to 82.",
                 "meter-sim"};
    Options options;
    tools::LineOptions line;
    std::string port;
    std::vector<std::string> faults;
    app.add_option("--port", port, "serve this serial device; without it, a new pseudo-terminal "
                                   "whose path is printed on standard output")
        ->type_name("DEV");
    line.add(app);
    app.add_option("--registers", options.registersFile,
                   "serve these values: a JSON array of 58 numbers, or an object from address to value")
        ->check(CLI::ExistingFile)
        ->type_name("FILE");
    app.add_option("--replay", options.replayFile,
                   "serve the register blocks of a bench-host history file, one per read, in order, "
                   "then from the start again")
        ->check(CLI::ExistingFile)
        ->excludes("--registers")
        ->type_name("FILE");
    app.add_option("--fault", faults,
                   "misbehave: KIND[:FIRST[:COUNT]], KIND one of silent, late, exception, crc, "
                   "wrong-unit, short; requests counted from 1")
        ->type_name("SPEC");
    app.add_option("--late-by", options.lateBy, "seconds a late reply waits")
        ->check(CLI::Range(0.0, 60.0))
        ->capture_default_str();
    app.add_option("--exception-code", options.exceptionCode, "code of the exception replies")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    app.add_option("--link", options.link,
                   "with a pseudo-terminal: also make this symbolic link to it (a later meter-sim with the "
                   "same link is the meter plugged back in)")
        ->excludes("--port")
        ->type_name("PATH");
    app.add_flag("--debug", options.line.debug, "print every frame");
    app.add_flag("--verbose", options.verbose, "a line on standard error per request");
    app.add_flag("--exit-with-parent", options.exitWithParent, "end when the starting process ends")
        ->group("");
    // A negative result means that parsing succeeded and the program goes on.
    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    for (const std::string& text : faults) {
        try {
            options.faults.push_back(parseFault(text));
        } catch (const std::exception&) {
            std::cerr << "meter-sim: --fault " << text << ": expected KIND[:FIRST[:COUNT]] with KIND one of "
                         "silent, late, exception, crc, wrong-unit, short and FIRST from 1\n";
            return 2;
        }
    }
    // resolve returns settings built from the other option object, which knows nothing of --debug,
    // so the flag is carried across the assignment.
    const bool debug = options.line.debug;
    options.line = line.resolve(9600);
    options.line.debug = debug;

    // The files are loaded before any port is opened, so bad contents end the program with code 2
    // and no device touched.
    std::unique_ptr<RegisterSource> source;
    try {
        if (!options.replayFile.empty())
            source = std::make_unique<ReplayedRegisters>(loadReplay(options.replayFile));
        else if (!options.registersFile.empty())
            source = std::make_unique<FixedRegisters>(loadRegisterFile(options.registersFile));
        else
            source = std::make_unique<DriftingMeter>();
    } catch (const std::invalid_argument& error) {
        std::cerr << "meter-sim: " << error.what() << "\n";
        return 2;
    }

    if (options.exitWithParent) {
        // The death signal covers only a parent that ends after prctl. If the parent ended just
        // before it, the process has a new parent by now, and the second getppid shows it.
        const pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            return 0;
    }
    // The zeroed structure leaves SA_RESTART unset, so a signal interrupts a waiting call instead
    // of letting it resume.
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
        if (port.empty()) {
            descriptor = openPseudoTerminal(options.line.port, heldSlave);
            if (!options.link.empty())
                linkPort(options.link, linkTarget(heldSlave));
        } else {
            options.line.port = port;
            // This context opens and configures the device and then only holds it open. Serving
            // uses a separate SlaveContext on the same descriptor, which can be renewed without
            // closing the port.
            opened = modbus_new_rtu(port.c_str(), options.line.baud, options.line.parity,
                                    options.line.dataBits, options.line.stopBits);
            if (opened == nullptr || modbus_connect(opened) != 0) {
                std::cerr << "meter-sim: " << port << ": cannot open the port: " << std::strerror(errno) << "\n";
                return 2;
            }
            descriptor = modbus_get_socket(opened);
            // Fails at once rather than waiting. The lock is advisory: it keeps out only programs
            // that also ask for it.
            if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
                std::cerr << "meter-sim: " << port << ": the port is in use by another program\n";
                return 2;
            }
        }
        // endl flushes, so a program reading this through a pipe gets the path before serving
        // begins. Any link already exists by then.
        std::cout << options.line.port << std::endl;
        SlaveContext slave(options.line, descriptor);
        serve(slave, *source, options);
        if (opened != nullptr) {
            modbus_close(opened);
            modbus_free(opened);
        } else {
            // The target is worked out again from the same process and descriptor numbers, so it
            // matches the text linkPort stored. The link goes before the descriptor it leads
            // through is closed.
            if (!options.link.empty())
                unlinkPort(options.link, linkTarget(heldSlave));
            close(heldSlave);
            close(descriptor);
        }
    } catch (const std::exception& error) {
        std::cerr << "meter-sim: " << error.what() << "\n";
        // Code 1 marks a failure while setting up or serving the line; bad usage and a port that
        // cannot be opened or locked give 2.
        return 1;
    }
    return 0;
}
