#include "tools/serial/gateway_exchange.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace tools::serial {

namespace {

using Clock = GatewayConnection::Clock;

constexpr std::uint8_t kReadHolding = 0x03;
constexpr std::uint8_t kExceptionBit = 0x80;
// Once a reply has begun, each further byte may take this long, as
// libmodbus allows on a serial line.
constexpr auto kByteGap = std::chrono::milliseconds(500);
// On RTU frames the bytes of a frame that went wrong are waited out: the
// line is taken as quiet once nothing has come for this long, within the
// bound after it.
constexpr auto kQuietGap = std::chrono::milliseconds(50);
constexpr auto kLongestSettle = std::chrono::seconds(1);
// On Modbus TCP, how many requests back a reply may be from, and be taken
// for a late one.
constexpr std::uint16_t kRecentTransactions = 64;

int millisecondsUntil(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

enum class Got { Whole, Nothing, Part, Closed, Failed };

// `size` bytes into `into`: the first by `firstBy`, each further one within
// kByteGap of the one before.
Got readBytes(int socket, std::uint8_t* into, std::size_t size, Clock::time_point firstBy, int& error)
{
    std::size_t got = 0;
    Clock::time_point deadline = firstBy;
    while (got < size) {
        const int wait = millisecondsUntil(deadline);
        if (wait == 0)
            return got == 0 ? Got::Nothing : Got::Part;
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno != EINTR) {
            error = errno;
            return Got::Failed;
        }
        if (polled <= 0)
            continue;
        const ssize_t read = ::recv(socket, into + got, size - got, MSG_DONTWAIT);
        if (read == 0)
            return Got::Closed;
        if (read < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            error = errno;
            return Got::Failed;
        }
        got += static_cast<std::size_t>(read);
        deadline = Clock::now() + kByteGap;
    }
    return Got::Whole;
}

bool sendAll(int socket, const std::uint8_t* bytes, std::size_t size, Clock::time_point by, int& error)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t wrote = ::send(socket, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = errno;
            return false;
        }
        pollfd ready{socket, POLLOUT, 0};
        const int wait = millisecondsUntil(by);
        if (wait == 0 || (::poll(&ready, 1, wait) < 0 && errno != EINTR)) {
            error = wait == 0 ? ETIMEDOUT : errno;
            return false;
        }
    }
    return true;
}

// Whatever the socket holds already: nothing of an exchange before this
// one is read as this one's reply.
void drain(int socket)
{
    std::uint8_t scrap[256];
    while (::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
}

// Bytes that keep coming after a frame went wrong, until the line is quiet.
void settle(int socket)
{
    const auto giveUp = Clock::now() + kLongestSettle;
    std::uint8_t scrap[256];
    while (Clock::now() < giveUp) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(kQuietGap.count())) <= 0 ||
            ::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT) <= 0)
            return;
    }
}

// As libmodbus prints a frame with its debug output on.
void printFrame(char open, char close, const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t k = 0; k < size; ++k)
        std::printf("%c%.2X%c", open, bytes[k], close);
    std::printf("\n");
    std::fflush(stdout);
}

Outcome failure(LineError error, int errnum, const std::string& detail = "")
{
    Outcome outcome;
    outcome.error = error;
    outcome.message = modbus_strerror(errnum);
    if (!detail.empty())
        outcome.message += ": " + detail;
    return outcome;
}

Outcome portFailure(Got got, int error)
{
    Outcome outcome;
    outcome.error = LineError::Port;
    outcome.message = got == Got::Closed ? "the gateway closed the connection" : std::strerror(error);
    return outcome;
}

std::string hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%.2X", value);
    return text;
}

// A reply to function 03 of `unit` for `count` registers, its PDU being
// `pdu` (the function code first), taken apart or refused.
GatewayConnection::Exchange checked(int unit, int replyUnit, const std::uint8_t* pdu, std::size_t size, int count)
{
    GatewayConnection::Exchange exchange;
    if (replyUnit != unit) {
        exchange.outcome = failure(LineError::BadReply, EMBBADSLAVE, "unit " + std::to_string(replyUnit));
        return exchange;
    }
    if (size == 2 && pdu[0] == (kReadHolding | kExceptionBit)) {
        const int code = pdu[1];
        if (code >= MODBUS_EXCEPTION_ILLEGAL_FUNCTION && code <= MODBUS_EXCEPTION_GATEWAY_TARGET) {
            exchange.outcome.error = LineError::Exception;
            exchange.outcome.exceptionCode = code;
            exchange.outcome.message = modbus_strerror(MODBUS_ENOBASE + code);
        } else {
            exchange.outcome = failure(LineError::BadReply, EMBBADEXC, "code " + hex(static_cast<unsigned>(code)));
        }
        return exchange;
    }
    if (size < 1 || pdu[0] != kReadHolding) {
        exchange.outcome = failure(LineError::BadReply, EMBBADDATA,
                                   size < 1 ? "no function" : "a reply to function " + hex(pdu[0]));
        return exchange;
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * 2;
    if (size != bytes + 2 || pdu[1] != bytes) {
        exchange.outcome = failure(LineError::BadReply, EMBBADDATA,
                                   std::to_string(size < 2 ? 0 : pdu[1] / 2) + " registers, not " + std::to_string(count));
        return exchange;
    }
    exchange.registers.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        exchange.registers[static_cast<std::size_t>(k)] =
            static_cast<std::uint16_t>(pdu[2 + 2 * k] << 8 | pdu[3 + 2 * k]);
    return exchange;
}

}  // namespace

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t k = 0; k < size; ++k) {
        crc ^= bytes[k];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

GatewayConnection::GatewayConnection(Framing framing, int socket) : framing(framing), descriptor(socket)
{
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

GatewayConnection::~GatewayConnection() { ::close(descriptor); }

GatewayConnection::Exchange GatewayConnection::readRegisters(int unit, int address, int count, double timeout,
                                                            bool debug)
{
    const auto started = Clock::now();
    Exchange exchange = framing == Framing::Tcp ? overMbap(unit, address, count, timeout, debug)
                                                : overRtu(unit, address, count, timeout, debug);
    exchange.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    return exchange;
}

bool GatewayConnection::sent(const std::uint8_t* request, std::size_t size, Clock::duration within, bool debug,
                             Exchange& exchange)
{
    if (debug)
        printFrame('[', ']', request, size);
    int error = 0;
    if (sendAll(descriptor, request, size, Clock::now() + within, error))
        return true;
    exchange.outcome = portFailure(Got::Failed, error);
    exchange.lost = true;
    return false;
}

GatewayConnection::Exchange GatewayConnection::overMbap(int unit, int address, int count, double timeout, bool debug)
{
    drain(descriptor);
    const std::uint16_t id = ++transaction;
    const std::uint8_t request[12] = {
        static_cast<std::uint8_t>(id >> 8),      static_cast<std::uint8_t>(id),    0, 0, 0, 6,
        static_cast<std::uint8_t>(unit),         kReadHolding,
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
        static_cast<std::uint8_t>(count >> 8),   static_cast<std::uint8_t>(count)};
    const auto within = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    Exchange exchange;
    if (!sent(request, sizeof request, within, debug, exchange))
        return exchange;
    int error = 0;
    const auto replyBy = Clock::now() + within;
    for (;;) {
        std::uint8_t header[7];
        Got got = readBytes(descriptor, header, sizeof header, replyBy, error);
        if (got == Got::Nothing || got == Got::Part) {
            // Cut short inside a frame, the stream is out of step for good.
            exchange.outcome = failure(LineError::Timeout, ETIMEDOUT);
            exchange.lost = got == Got::Part;
            return exchange;
        }
        if (got != Got::Whole) {
            exchange.outcome = portFailure(got, error);
            exchange.lost = true;
            return exchange;
        }
        const unsigned protocol = header[2] << 8 | header[3];
        const unsigned length = header[4] << 8 | header[5];
        if (protocol != 0 || length < 2 || length > 254) {
            exchange.outcome = failure(LineError::BadReply, EMBBADDATA,
                                       "not a Modbus TCP frame (protocol " + std::to_string(protocol) + ", length " +
                                           std::to_string(length) + ")");
            exchange.lost = true;
            return exchange;
        }
        std::uint8_t pdu[254];
        got = readBytes(descriptor, pdu, length - 1, Clock::now() + kByteGap, error);
        if (got != Got::Whole) {
            exchange.outcome = got == Got::Closed || got == Got::Failed ? portFailure(got, error)
                                                                        : failure(LineError::Timeout, ETIMEDOUT);
            exchange.lost = true;
            return exchange;
        }
        exchange.answered = true;
        if (debug) {
            printFrame('<', '>', header, sizeof header);
            printFrame('<', '>', pdu, length - 1);
        }
        // A late or doubled reply to one of the requests just before: not
        // this one's, and thrown away. A transaction never asked for is a
        // bad reply.
        const std::uint16_t replyId = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
        const std::uint16_t behind = static_cast<std::uint16_t>(id - replyId);
        if (behind >= 1 && behind <= kRecentTransactions)
            continue;
        if (behind != 0) {
            exchange.outcome = failure(LineError::BadReply, EMBBADDATA,
                                       "a reply to transaction " + std::to_string(replyId) + ", not " +
                                           std::to_string(id));
            return exchange;
        }
        Exchange reply = checked(unit, header[6], pdu, length - 1, count);
        reply.answered = true;
        return reply;
    }
}

GatewayConnection::Exchange GatewayConnection::overRtu(int unit, int address, int count, double timeout, bool debug)
{
    // The tail of a frame gone wrong, and whatever came since, are thrown
    // away, as on a serial line.
    if (settleFirst)
        settle(descriptor);
    settleFirst = false;
    drain(descriptor);
    std::uint8_t request[8] = {static_cast<std::uint8_t>(unit),         kReadHolding,
                               static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                               static_cast<std::uint8_t>(count >> 8),   static_cast<std::uint8_t>(count)};
    const std::uint16_t crc = crc16(request, 6);
    request[6] = static_cast<std::uint8_t>(crc);
    request[7] = static_cast<std::uint8_t>(crc >> 8);
    const auto within = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    Exchange exchange;
    if (!sent(request, sizeof request, within, debug, exchange))
        return exchange;
    int error = 0;
    std::uint8_t frame[3 + 255 + 2];
    std::size_t size = 0;
    const auto part = [&](std::size_t bytes, Clock::time_point by) {
        const Got got = readBytes(descriptor, frame + size, bytes, by, error);
        if (got == Got::Whole)
            size += bytes;
        return got;
    };
    Got got = part(2, Clock::now() + within);
    if (got == Got::Whole) {
        if (frame[1] == (kReadHolding | kExceptionBit))
            got = part(3, Clock::now() + kByteGap);
        else if (frame[1] == kReadHolding && (got = part(1, Clock::now() + kByteGap)) == Got::Whole)
            got = part(static_cast<std::size_t>(frame[2]) + 2, Clock::now() + kByteGap);
    }
    if (debug && size > 0)
        printFrame('<', '>', frame, size);
    if (got == Got::Closed || got == Got::Failed) {
        exchange.outcome = portFailure(got, error);
        exchange.lost = true;
        return exchange;
    }
    if (got != Got::Whole) {
        // Silence, or a frame cut short: the rest of it, or all of it, may
        // still come.
        exchange.outcome = failure(LineError::Timeout, ETIMEDOUT);
        settleFirst = true;
        return exchange;
    }
    if (frame[1] != kReadHolding && frame[1] != (kReadHolding | kExceptionBit)) {
        // Not the start of any reply this line asks for: where it ends is
        // unknown.
        exchange.outcome = failure(LineError::BadReply, EMBBADDATA, "a reply to function " + hex(frame[1]));
        settleFirst = true;
        return exchange;
    }
    const std::uint16_t expected = crc16(frame, size - 2);
    if (frame[size - 2] != static_cast<std::uint8_t>(expected) ||
        frame[size - 1] != static_cast<std::uint8_t>(expected >> 8)) {
        exchange.outcome = failure(LineError::Crc, EMBBADCRC);
        settleFirst = true;
        return exchange;
    }
    Exchange reply = checked(unit, frame[0], frame + 1, size - 3, count);
    reply.answered = true;
    settleFirst = reply.outcome.failed();
    return reply;
}

}  // namespace tools::serial
