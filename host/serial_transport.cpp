/*
 * Reads holding registers over one serial port and turns each failure into a kind, a message and a
 * count. The constructor opens and locks the port; readRegisters runs one exchange and sends
 * failures through fail, which records the outcome. A port error also closes the port, and the
 * null context left behind makes the next read call open again. No mutex guards this state, so
 * calls must come from one thread at a time.
 */
#include "host/serial_transport.h"

#include <modbus/modbus.h>

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace host {

LineError classifyLineError(int errnum)
{
    if (errnum == ETIMEDOUT)
        return LineError::Timeout;
    if (errnum == EMBBADCRC)
        return LineError::Crc;
    // libmodbus numbers a device's exceptions upwards from MODBUS_ENOBASE, so MODBUS_ENOBASE + 2
    // is exception code 2; fail subtracts the same base to get the code back.
    if (errnum > MODBUS_ENOBASE && errnum <= EMBXGTAR)
        return LineError::Exception;
    // A reply of the wrong length, function or unit, or an exception code
    // the protocol does not know.
    if (errnum == EMBBADDATA || errnum == EMBBADEXC || errnum == EMBUNKEXC ||
        errnum == EMBMDATA || errnum == EMBBADSLAVE)
        return LineError::BadReply;
    // Whatever is left, such as EIO, counts against the port itself, and fail then closes it.
    return LineError::Port;
}

const char* lineErrorName(LineError error)
{
    switch (error) {
    case LineError::None: return "none";
    case LineError::Timeout: return "time-out";
    case LineError::Crc: return "CRC error";
    case LineError::Exception: return "exception";
    case LineError::BadReply: return "bad reply";
    case LineError::Port: return "port error";
    }
    return "unknown";
}

unsigned long ErrorCounts::total() const
{
    unsigned long sum = timeouts + crcErrors + badReplies + portErrors;
    for (const auto& entry : exceptions)
        sum += entry.second;
    return sum;
}

std::string ErrorCounts::summary() const
{
    std::ostringstream text;
    const char* separator = "";
    // Zero counts are skipped, and the separator stays empty until something is written, which is
    // how the return below detects that nothing was. Three exceptions of code 4 read "3 exception
    // 04s".
    const auto add = [&](unsigned long count, const std::string& one, const std::string& many) {
        if (count == 0)
            return;
        text << separator << count << ' ' << (count == 1 ? one : many);
        separator = ", ";
    };
    add(timeouts, "time-out", "time-outs");
    add(crcErrors, "CRC error", "CRC errors");
    for (const auto& [code, count] : exceptions) {
        char name[32];
        std::snprintf(name, sizeof name, "exception %02d", code);
        add(count, name, std::string(name) + "s");
    }
    add(badReplies, "bad reply", "bad replies");
    add(portErrors, "port error", "port errors");
    return separator[0] == '\0' ? "no errors" : text.str();
}

SerialTransport::SerialTransport(LineSettings settings) : line(std::move(settings)) { open(); }

SerialTransport::~SerialTransport() { close(); }

void SerialTransport::open()
{
    const std::string& port = line.port;
    context = modbus_new_rtu(port.c_str(), line.baud, line.parity, line.dataBits, line.stopBits);
    if (context == nullptr)
        throw PortError(port + ": line settings refused: " + modbus_strerror(errno));
    const auto give_up = [&](const std::string& what) {
        // errno is saved first because closing may change it. The context must be freed here: when
        // the constructor throws, the destructor does not run.
        const int reason = errno;
        close();
        std::string message = port + ": " + what + ": " + std::strerror(reason);
        if (reason == EACCES)
            message += " (add yourself to the port's group, usually dialout)";
        else if (reason == ENOTTY)
            message += " (not a serial port)";
        throw PortError(message);
    };
    modbus_set_debug(context, line.debug ? TRUE : FALSE);
    if (modbus_set_slave(context, line.unit) != 0)
        give_up("unit id " + std::to_string(line.unit) + " refused");
    // After a garbled reply libmodbus waits for the line to fall quiet and
    // flushes it. Its link recovery is left off: it retries a failed write
    // for ever, so a port that went away would hang the poll.
    modbus_set_error_recovery(context, MODBUS_ERROR_RECOVERY_PROTOCOL);
    // libmodbus takes whole seconds and microseconds apart: 2.25 s becomes 2 and 250000.
    const double whole = std::floor(line.timeout);
    modbus_set_response_timeout(context, static_cast<std::uint32_t>(whole),
                                static_cast<std::uint32_t>((line.timeout - whole) * 1e6));
    if (modbus_connect(context) != 0)
        give_up("cannot open the port");
    // Two masters on one line garble each other's frames.
    if (flock(modbus_get_socket(context), LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes a held lock fail at once instead of waiting. The lock is advisory, so it
        // only shows programs that also use flock.
        if (errno == EWOULDBLOCK) {
            close();
            throw PortError(port + ": the port is in use by another program; stop it or choose another port");
        }
        give_up("cannot lock the port");
    }
    if (line.rts != LineSettings::Rts::None) {
        const int level = line.rts == LineSettings::Rts::Up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN;
        if (modbus_rtu_set_serial_mode(context, MODBUS_RTU_RS485) != 0 ||
            modbus_rtu_set_rts(context, level) != 0)
            give_up("RTS direction control not available");
    }
}

void SerialTransport::close()
{
    if (context == nullptr)
        return;
    modbus_close(context);
    modbus_free(context);
    // Null marks the port as closed, so a second close does nothing and the next read reopens.
    context = nullptr;
}

void SerialTransport::setUnit(int unit)
{
    // Kept in the settings too, so that a later open selects the same unit.
    line.unit = unit;
    if (context != nullptr)
        modbus_set_slave(context, unit);
}

void SerialTransport::fail(int errnum) { fail(classifyLineError(errnum), errnum, modbus_strerror(errnum)); }

void SerialTransport::fail(LineError error, int errnum, std::string message)
{
    last.error = error;
    last.exceptionCode = error == LineError::Exception ? errnum - MODBUS_ENOBASE : 0;
    last.message = std::move(message);
    switch (last.error) {
    case LineError::Timeout: ++errorCounts.timeouts; break;
    case LineError::Crc: ++errorCounts.crcErrors; break;
    case LineError::Exception: ++errorCounts.exceptions[last.exceptionCode]; break;
    case LineError::BadReply: ++errorCounts.badReplies; break;
    case LineError::Port:
        ++errorCounts.portErrors;
        close();  // reopened at the next read, e.g. once an adapter is back
        break;
    case LineError::None: break;
    }
}

std::optional<std::vector<std::uint16_t>> SerialTransport::readRegisters(int address, int count)
{
    last = Outcome{};
    if (context == nullptr) {
        try {
            open();
        } catch (const PortError& error) {
            // The context is already null here, so the close inside fail has no effect; the read
            // is counted as a port error and the next one tries again.
            fail(LineError::Port, 0, error.what());
            return std::nullopt;
        }
    }
    // Checked before the vector is sized, since a negative count would turn into a huge size.
    // Nothing is sent, yet the refusal is counted as a bad reply.
    if (count <= 0 || count > MODBUS_MAX_READ_REGISTERS) {
        fail(EMBMDATA);
        return std::nullopt;
    }
    std::vector<std::uint16_t> registers(static_cast<std::size_t>(count));
    // Bytes left from an earlier exchange would be taken for this reply.
    modbus_flush(context);
    const int read = modbus_read_registers(context, address, count, registers.data());
    if (read != count) {
        // errno is taken before the sleep and flush below can change it. A reply of another length
        // sets no errno, so it is given EMBBADDATA. With a time-out of 1 s, a silent unit holds
        // the caller for about 2 s.
        const int errnum = read < 0 ? errno : EMBBADDATA;
        if (errnum == ETIMEDOUT) {
            // A reply may still be on its way: let it arrive and drop it, so
            // that it is not taken for the next exchange's.
            std::this_thread::sleep_for(std::chrono::duration<double>(line.timeout));
            modbus_flush(context);
        }
        fail(errnum);
        return std::nullopt;
    }
    return registers;
}

}  // namespace host
