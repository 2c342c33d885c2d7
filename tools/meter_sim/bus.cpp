#include "tools/meter_sim/bus.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace meter_sim {

namespace {

using Clock = std::chrono::steady_clock;

// The gaps RTU keeps between frames, in characters.
constexpr double kFrameSilence = 3.5;
// A paced reply reaches the line in pieces this far apart: its first byte
// when a real reply would begin, its last when it would end.
constexpr auto kPacingStep = std::chrono::milliseconds(50);
constexpr int kReadRequestLength = 8;
// A gateway's master that has sent nothing for this long gives way to one
// that is waiting.
constexpr std::chrono::seconds kQuietMaster{5};

Clock::duration seconds(double value)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The frame a libmodbus call writes, caught in a socket pair instead of
// sent, so that it can be spoilt or paced. A socket, not a pipe: Modbus
// TCP's contexts send() rather than write().
template <typename Write>
std::vector<std::uint8_t> framed(modbus_t* context, const Write& write)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    modbus_set_socket(context, ends[1]);
    const int written = write();
    std::vector<std::uint8_t> frame(MODBUS_RTU_MAX_ADU_LENGTH);
    const ssize_t size = written > 0 ? read(ends[0], frame.data(), frame.size()) : 0;
    modbus_set_socket(context, -1);
    close(ends[0]);
    close(ends[1]);
    frame.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return frame;
}

}  // namespace

struct Bus::Request {
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    int length = 0;
    std::size_t served = 0;  // index into `units`
    bool nobody = false;     // behind a Modbus TCP gateway: a unit nobody serves
    Clock::time_point at;
};

Bus::Bus(const tools::serial::LineSettings& line, int descriptor, std::vector<ServedUnit> units, BusOptions options)
    : line(line), descriptor(descriptor), units(std::move(units)), options(std::move(options)),
      characterSeconds(static_cast<double>(tools::serial::characterBits(line)) / line.baud)
{
    if (this->units.empty())
        throw std::invalid_argument("no unit to serve");
    for (const ServedUnit& served : this->units) {
        contexts.push_back(newContext(served.unit));
        // A garbled frame read again from a pipe needs no pause to drain.
        modbus_set_error_recovery(contexts.back(), MODBUS_ERROR_RECOVERY_NONE);
    }
    listen();
    map = modbus_mapping_new_start_address(0, 0, 0, 0, kFirstRegister, kRegisterCount, 0, 0);
    if (map == nullptr)
        throw std::runtime_error("out of memory");
}

Bus::~Bus()
{
    modbus_mapping_free(map);
    modbus_set_socket(listener, -1);
    modbus_free(listener);
    for (modbus_t* context : contexts)
        modbus_free(context);
}

modbus_t* Bus::newContext(int unit) const
{
    modbus_t* context = options.framing == tools::serial::Framing::Tcp
                            ? modbus_new_tcp_pi(nullptr, "502")
                            : modbus_new_rtu(line.port.empty() ? "gateway" : line.port.c_str(), line.baud,
                                             tools::serial::parityLetter(line.parity), line.dataBits, line.stopBits);
    if (context == nullptr)
        throw std::runtime_error(std::string("line settings refused: ") + modbus_strerror(errno));
    modbus_set_slave(context, unit);
    modbus_set_debug(context, line.debug ? TRUE : FALSE);
    return context;
}

// The listener starts afresh on the line's descriptor.
void Bus::listen()
{
    if (listener != nullptr) {
        modbus_set_socket(listener, -1);
        modbus_free(listener);
    }
    listener = newContext(units.front().unit);
    modbus_set_error_recovery(listener, MODBUS_ERROR_RECOVERY_PROTOCOL);
    modbus_set_socket(listener, descriptor);
}

void Bus::attach(int connection)
{
    descriptor = connection;
    listen();
}

bool Bus::receive(Request& request)
{
    const int length = modbus_receive(listener, request.frame);
    request.at = Clock::now();
    if (length < 0) {
        // A pseudo-terminal's master reads EIO once its slave is gone; a
        // connection reads its end as a reset.
        if (errno == EIO || errno == EBADF || errno == ECONNRESET)
            throw LineGone(std::string("the line went away: ") + std::strerror(errno));
        return false;  // a garbled request gets no answer
    }
    const int header = modbus_get_header_length(listener);
    if (length > 0 && options.framing == tools::serial::Framing::Tcp) {
        // Modbus TCP carries every unit's request whole: the unit id is
        // the header's last byte.
        const auto served = std::find_if(units.begin(), units.end(), [&](const ServedUnit& unit) {
            return unit.unit == request.frame[header - 1];
        });
        request.length = length;
        request.served = static_cast<std::size_t>(served - units.begin());
        // A Modbus TCP gateway answers for a unit that is not behind it,
        // with its own exception.
        request.nobody = served == units.end();
        return true;
    }
    if (length > 0) {
        request.length = length;
        request.served = 0;
        return request.frame[0] != 0;  // a broadcast is never answered
    }
    // A frame for another unit: libmodbus hands it back unchecked and takes
    // the next frame for that unit's reply, which a meter on a bus does not,
    // so the listener starts afresh. A unit served here reads the frame
    // again, its CRC checked like any request's.
    listen();
    const auto served = std::find_if(units.begin(), units.end(),
                                     [&](const ServedUnit& unit) { return unit.unit == request.frame[0]; });
    if (served == units.end())
        return false;
    request.served = static_cast<std::size_t>(served - units.begin());
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const ssize_t copied = write(ends[1], request.frame, sizeof request.frame);
    close(ends[1]);
    modbus_t* context = contexts[request.served];
    modbus_set_socket(context, ends[0]);
    request.length = copied > 0 ? modbus_receive(context, request.frame) : -1;
    modbus_set_socket(context, -1);
    close(ends[0]);
    return request.length > 0;
}

void Bus::answer(Request& request, bool silent)
{
    if (request.nobody) {
        modbus_t* context = contexts.front();
        send(framed(context, [&] {
                 return modbus_reply_exception(context, request.frame, MODBUS_EXCEPTION_GATEWAY_TARGET);
             }),
             Clock::now());
        return;
    }
    ServedUnit& served = units[request.served];
    modbus_t* context = contexts[request.served];
    const unsigned long number = ++served.requests;
    Fault::Kind fault = Fault::None;
    for (const Fault& f : options.faults)
        if (f.covers(served.unit, number))
            fault = f.kind;
    if (silent)
        fault = Fault::Silent;
    const int header = modbus_get_header_length(context);
    std::uint8_t* query = request.frame;
    const int function = query[header];
    const int address = query[header + 1] << 8 | query[header + 2];
    const int count = query[header + 3] << 8 | query[header + 4];
    if (options.verbose)
        std::cerr << "meter-sim: unit " << served.unit << " request " << number << ": function " << function
                  << ", " << count << " from " << address << (fault == Fault::Silent ? ", silent" : "") << "\n";

    // The request occupies the line before the reply can begin.
    const auto requestSent = std::max(request.at, lineFreeAt) + seconds(request.length * characterSeconds);
    if (fault == Fault::Silent) {
        lineFreeAt = requestSent + seconds(kFrameSilence * characterSeconds);
        return;
    }
    std::vector<std::uint8_t> reply;
    if (function != MODBUS_FC_READ_HOLDING_REGISTERS) {
        reply = framed(context, [&] {
            return modbus_reply_exception(context, query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        });
    } else if (fault == Fault::Exception) {
        reply = framed(context, [&] {
            return modbus_reply_exception(context, query, static_cast<unsigned>(options.exceptionCode));
        });
    } else {
        if (address >= kFirstRegister && address + count <= kFirstRegister + kRegisterCount) {
            const RegisterBlock values = served.source->next();
            std::copy(values.begin(), values.end(), map->tab_registers);
        }
        std::vector<std::uint8_t> asked(query, query + request.length);
        if (fault == Fault::WrongUnit)
            asked[header - 1] = static_cast<std::uint8_t>(served.unit % tools::serial::kUnitIds.most + 1);
        if (fault == Fault::Short && count > 1) {
            // One register fewer than asked for.
            asked[header + 3] = static_cast<std::uint8_t>((count - 1) >> 8);
            asked[header + 4] = static_cast<std::uint8_t>((count - 1) & 0xFF);
        }
        reply = framed(context, [&] { return modbus_reply(context, asked.data(), request.length, map); });
        if (fault == Fault::Crc && !reply.empty())
            reply.back() ^= 0xFF;
    }
    auto start = options.pace ? requestSent + seconds(kFrameSilence * characterSeconds) : Clock::now();
    if (fault == Fault::Late)
        start += seconds(options.lateBy);
    send(reply, start);
}

void Bus::send(const std::vector<std::uint8_t>& frame, Clock::time_point start)
{
    const auto writeAll = [&](std::size_t from, std::size_t to) {
        while (from < to) {
            const ssize_t written = write(descriptor, frame.data() + from, to - from);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                std::cerr << "meter-sim: write: " << std::strerror(errno) << "\n";
                return false;
            }
            from += static_cast<std::size_t>(written);
        }
        return true;
    };
    if (frame.empty())
        return;
    if (!options.pace) {
        std::this_thread::sleep_until(start);
        writeAll(0, frame.size());
        return;
    }
    // Byte k is whole on the wire one character after byte k - 1.
    const auto whole = [&](std::size_t k) { return start + seconds(static_cast<double>(k + 1) * characterSeconds); };
    const std::size_t last = frame.size() - 1;
    std::size_t sent = 0;
    auto wake = whole(0);
    while (sent < frame.size()) {
        std::this_thread::sleep_until(wake);
        std::size_t due = sent;
        while (due < frame.size() && whole(due) <= Clock::now())
            ++due;
        if (!writeAll(sent, due))
            return;
        sent = due;
        wake = std::min(Clock::now() + kPacingStep, whole(last));
    }
    lineFreeAt = whole(last) + seconds(kFrameSilence * characterSeconds);
}

void Bus::serve(const BusSignals& signals, int newcomers)
{
    auto heard = Clock::now();
    while (*signals.stop == 0) {
        pollfd ready[2] = {{descriptor, POLLIN, 0}, {newcomers, POLLIN, 0}};
        const int polled = poll(ready, newcomers >= 0 ? 2 : 1, 200);
        if (polled < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (newcomers >= 0 && (ready[1].revents & POLLIN) != 0 && Clock::now() - heard >= kQuietMaster)
            throw LineGone("the master has said nothing for " + std::to_string(kQuietMaster.count()) +
                           " s, and another is waiting");
        if (polled <= 0 || (ready[0].revents & (POLLIN | POLLERR | POLLNVAL | POLLHUP)) == 0)
            continue;
        if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0)
            throw LineGone("the line went away");
        heard = Clock::now();
        Request request;
        if (receive(request))
            answer(request, *signals.silence != 0);
        else if (options.pace)
            // Another unit's frame, not measured: a master's read request.
            lineFreeAt = std::max(request.at, lineFreeAt) +
                         seconds((kReadRequestLength + kFrameSilence) * characterSeconds);
    }
}

}  // namespace meter_sim
