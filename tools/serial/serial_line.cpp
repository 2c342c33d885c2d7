#include "tools/serial/serial_line.h"

#include "tools/serial/gateway_exchange.h"

#include <modbus/modbus.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tools::serial {

namespace {

// libmodbus prints a frame piece by piece: lines printing at once would mix
// their frames, so with --debug whole exchanges take turns.
std::mutex debugOutput;

}  // namespace

std::string deviceOf(const std::string& port)
{
    char* resolved = realpath(port.c_str(), nullptr);
    if (resolved == nullptr)
        return port;
    const std::string device = resolved;
    std::free(resolved);
    return device;
}

LineError classifyLineError(int errnum)
{
    if (errnum == ETIMEDOUT)
        return LineError::Timeout;
    if (errnum == EMBBADCRC)
        return LineError::Crc;
    if (errnum > MODBUS_ENOBASE && errnum <= EMBXGTAR)
        return LineError::Exception;
    // A reply of the wrong length, function or unit, or an exception code
    // the protocol does not know.
    if (errnum == EMBBADDATA || errnum == EMBBADEXC || errnum == EMBUNKEXC ||
        errnum == EMBMDATA || errnum == EMBBADSLAVE)
        return LineError::BadReply;
    return LineError::Port;
}

namespace {

std::optional<Gateway> gatewayOf(const std::string& port)
{
    if (!namesGateway(port))
        return std::nullopt;
    try {
        return parseGateway(port);
    } catch (const std::invalid_argument& error) {
        throw PortError(error.what());
    }
}

constexpr std::chrono::seconds kFirstDialGap{1};
constexpr std::chrono::seconds kLongestDialGap{30};

}  // namespace

SerialLine::SerialLine(LineSettings settings, bool mayBeAway) : line(std::move(settings)), gateway(gatewayOf(line.port))
{
    try {
        open();
    } catch (const PortError& error) {
        if (!mayBeAway || !error.passes())
            throw;
        awayBecause = error.what();
    }
}

SerialLine::SerialLine(LineSettings settings, Later)
    : line(std::move(settings)), gateway(gatewayOf(line.port)), awayBecause(line.port + ": not opened yet")
{
}

SerialLine::~SerialLine() { close(); }

PortError::Kind portErrorKind(int errnum)
{
    switch (errnum) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return PortError::Kind::Absent;
    case EBUSY:
    case EWOULDBLOCK:
        return PortError::Kind::Busy;
    case EACCES:
    case EPERM:
        return PortError::Kind::Denied;
    default:
        return PortError::Kind::Unusable;
    }
}

_modbus* openPort(const LineSettings& line)
{
    const std::string& port = line.port;
    modbus_t* context =
        modbus_new_rtu(port.c_str(), line.baud, parityLetter(line.parity), line.dataBits, line.stopBits);
    if (context == nullptr)
        throw PortError(port + ": line settings refused: " + modbus_strerror(errno));
    const auto give_up = [&](const std::string& what) {
        const int reason = errno;
        closePort(context);
        std::string message = port + ": " + what + ": " + std::strerror(reason);
        if (reason == EACCES)
            message += " (the port's group, usually dialout, must include this user: join it, or, for the service, "
                       "its unit's SupplementaryGroups)";
        else if (reason == EPERM)
            message += " (a service's device policy keeps it out: allow it with a DeviceAllow= drop-in for the unit, "
                       "as the service's documentation shows)";
        else if (reason == EBUSY)
            message += " (another program has it open for itself alone; stop that program or choose another port)";
        else if (reason == ENOTTY)
            message += " (not a serial port)";
        throw PortError(message, portErrorKind(reason));
    };
    modbus_set_debug(context, line.debug ? TRUE : FALSE);
    if (modbus_connect(context) != 0)
        give_up("cannot open the port");
    // Two masters on one line garble each other's frames.
    if (flock(modbus_get_socket(context), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            closePort(context);
            throw PortError(port + ": the port is in use by another program; stop it or choose another port",
                            PortError::Kind::Busy);
        }
        give_up("cannot lock the port");
    }
    if (line.rts != Rts::None) {
        const int level = line.rts == Rts::Up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN;
        if (modbus_rtu_set_serial_mode(context, MODBUS_RTU_RS485) != 0 || modbus_rtu_set_rts(context, level) != 0)
            give_up("RTS direction control not available");
    }
    return context;
}

void closePort(_modbus* context)
{
    if (context == nullptr)
        return;
    // libmodbus puts back the settings the port had before it was opened.
    modbus_close(context);
    modbus_free(context);
}

void SerialLine::open()
{
    triedAt = Clock::now();
    if (gateway) {
        // A connection takes longer than a reply may: a scan asks for 0.1 s.
        link = std::make_unique<GatewayConnection>(gateway->framing,
                                                   connectGateway(*gateway, std::max(line.timeout, 1.0)));
        answeredSinceDial = false;
    } else {
        context = openPort(line);
        // After a garbled reply libmodbus waits for the line to fall quiet and
        // flushes it. Its link recovery is left off: it retries a failed write
        // for ever, so a port that went away would hang the poll.
        modbus_set_error_recovery(context, MODBUS_ERROR_RECOVERY_PROTOCOL);
        const double whole = std::floor(line.timeout);
        modbus_set_response_timeout(context, static_cast<std::uint32_t>(whole),
                                    static_cast<std::uint32_t>((line.timeout - whole) * 1e6));
    }
    awayBecause.clear();
}

void SerialLine::close()
{
    link.reset();
    closePort(context);
    context = nullptr;
}

bool SerialLine::reopen()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return reopenLocked();
}

bool SerialLine::reopenLocked()
{
    if (context != nullptr || link)
        return true;
    // A gateway that is off refuses at once, but one that is unreachable
    // holds each try for the time-out.
    if (gateway && !redialFirst && Clock::now() < dialAt)
        return false;
    redialFirst = false;
    try {
        open();
    } catch (const PortError& error) {
        awayBecause = error.what();
        dialGap = std::min<Clock::duration>(std::max<Clock::duration>(dialGap * 2, kFirstDialGap), kLongestDialGap);
        dialAt = Clock::now() + dialGap;
        return false;
    }
    // A gateway's pace of tries is kept until it answers on the connection
    // (overGateway()): one that accepts and drops every connection is tried
    // as slowly as one that refuses.
    return true;
}

bool SerialLine::isOpen() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return context != nullptr || link;
}

std::string SerialLine::awayReason() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return context != nullptr || link ? std::string() : awayBecause;
}

SerialLine::Clock::time_point SerialLine::nextTry() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto soonest = triedAt + kFirstDialGap;
    if (gateway && !redialFirst)
        return std::max(dialAt, soonest);
    return soonest;
}

SerialLine::Clock::time_point SerialLine::quietUntil() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return quietAt;
}

SerialLine::Exchange SerialLine::failed(int errnum)
{
    Exchange exchange;
    Outcome& outcome = exchange.outcome;
    outcome.error = classifyLineError(errnum);
    outcome.exceptionCode = outcome.error == LineError::Exception ? errnum - MODBUS_ENOBASE : 0;
    outcome.message = modbus_strerror(errnum);
    if (outcome.error == LineError::Port) {
        awayBecause = outcome.message;
        close();  // opened again by reopen(), e.g. once an adapter is back
    }
    return exchange;
}

SerialLine::Exchange SerialLine::readRegisters(int unit, int address, int count)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (context == nullptr && !link && redialFirst)
        reopenLocked();
    if (context == nullptr && !link) {
        Exchange away;
        away.outcome = Outcome{LineError::Port, 0, awayBecause};
        return away;
    }
    if (count <= 0 || count > MODBUS_MAX_READ_REGISTERS || !kUnitIds.contains(unit))
        return failed(EMBMDATA);
    std::unique_lock<std::mutex> debugTurn(debugOutput, std::defer_lock);
    if (line.debug)
        debugTurn.lock();
    if (Clock::now() < quietAt)
        std::this_thread::sleep_until(quietAt);
    if (link)
        return overGateway(unit, address, count);
    if (modbus_set_slave(context, unit) != 0)
        return failed(EMBMDATA);
    // Bytes left on the line (a late reply, or one that came twice) would be
    // taken for this reply: the line is flushed before every request, so
    // that a reply later than the quiet time costs one reading, not every
    // one after it.
    modbus_flush(context);
    Exchange exchange;
    exchange.registers.resize(static_cast<std::size_t>(count));
    const auto started = Clock::now();
    const int read = modbus_read_registers(context, address, count, exchange.registers.data());
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    if (read == count) {
        exchange.took = took;
        return exchange;
    }
    const int errnum = read < 0 ? errno : EMBBADDATA;
    if (errnum == ETIMEDOUT)
        quietAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(line.timeout));
    Exchange failure = failed(errnum);
    failure.took = took;
    return failure;
}

SerialLine::Exchange SerialLine::overGateway(int unit, int address, int count)
{
    GatewayConnection::Exchange done = link->readRegisters(unit, address, count, line.timeout, line.debug);
    answeredSinceDial = answeredSinceDial || done.answered;
    if (done.answered)
        dialGap = Clock::duration::zero();
    Exchange exchange{std::move(done.registers), std::move(done.outcome), done.took};
    const bool timedOut = exchange.outcome.error == LineError::Timeout;
    // Behind RTU over TCP a late reply is still on its way from the meter,
    // as on a serial line; Modbus TCP numbers its exchanges, so that a late
    // reply is told apart anyway.
    if (timedOut && gateway->framing == Framing::Rtu)
        quietAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(line.timeout));
    if (exchange.outcome.error == LineError::Port) {
        // Dropped before it ever answered: the gateway takes connections it
        // cannot serve, which is tried again as slowly as a refusal.
        if (!answeredSinceDial)
            exchange.outcome.message += " before it answered";
        awayBecause = urlOf(*gateway) + ": " + exchange.outcome.message;
        if (!answeredSinceDial) {
            dialGap = std::min<Clock::duration>(std::max<Clock::duration>(dialGap * 2, kFirstDialGap), kLongestDialGap);
            dialAt = Clock::now() + dialGap;
        }
        close();
    } else if (timedOut || done.lost) {
        // A gateway that lost power leaves a connection that only a
        // time-out shows, and one out of step is of no further use: a new
        // one is made before the next exchange, at once.
        close();
        redialFirst = true;
    }
    return exchange;
}

UnitChannel::UnitChannel(std::shared_ptr<SerialLine> line, int unit) : serial(std::move(line)), unitId(unit) {}

std::optional<std::vector<std::uint16_t>> UnitChannel::readRegisters(int address, int count)
{
    last = serial->readRegisters(unitId, address, count);
    if (last.outcome.failed())
        return std::nullopt;
    return last.registers;
}

}  // namespace tools::serial
