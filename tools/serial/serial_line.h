// Modbus RTU on a serial line (or a pseudo-terminal) through libmodbus, or
// Modbus through a gateway's TCP connection (gateway_exchange.h): each frames,
// checks and times every exchange. A SerialLine is one port with its lock, or one
// connection, opened once and shared by the meters on it; each meter reads
// through a UnitChannel that names its unit and keeps that unit's counts.
#pragma once

#include "tools/serial/gateway.h"
#include "tools/serial/line_outcome.h"
#include "tools/serial/line_settings.h"
#include "host/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct _modbus;

namespace tools::serial {

// The device a port's name leads to (through links such as
// /dev/serial/by-id/...), or the name itself where it leads nowhere.
std::string deviceOf(const std::string& port);

// The kind of a failure libmodbus reported with `errnum`.
LineError classifyLineError(int errnum);

// The port could not be opened, set up or locked; what() says which and why,
// and what to do.
class PortError : public std::runtime_error {
public:
    // Absent: not there (an adapter not plugged in yet). Busy: another
    // program holds it (a lock, or a terminal's exclusive mode). Denied:
    // there, but this user or a service's device policy may not open it
    // yet (a group joined, a drop-in added). Each passes, at the start as
    // during a run; a port that is there but can never serve (not a serial
    // port, settings it refuses) is for its user to mend.
    enum class Kind { Unusable, Absent, Busy, Denied };
    explicit PortError(const std::string& what, Kind kind = Kind::Unusable) : std::runtime_error(what), why(kind) {}
    bool absent() const { return why == Kind::Absent; }
    bool busy() const { return why == Kind::Busy; }
    // Whether it may heal by itself, and is waited for.
    bool passes() const { return why != Kind::Unusable; }

private:
    Kind why;
};

// What an error of opening a port is: a port not there, one another program
// holds, one that may not be opened yet, or one that cannot serve.
PortError::Kind portErrorKind(int errnum);

// The port opened as Modbus RTU with the line's settings and locked, for a
// master or a slave alike; throws PortError. closePort() ends it.
_modbus* openPort(const LineSettings& line);
void closePort(_modbus* context);

class GatewayConnection;

class SerialLine {
public:
    using Clock = std::chrono::steady_clock;

    // Opens and locks the port; throws PortError. With `mayBeAway`, a port
    // that is not there yet, or that another program holds, is no error:
    // the line starts away, as if it had gone, and reopen() looks for it.
    explicit SerialLine(LineSettings settings, bool mayBeAway = false);
    // Not opened yet: the line starts away, and reopen() opens it (a port
    // still held by a line a reload replaces, or a gateway, which its own
    // line's thread dials so that no line waits for another's gateway).
    struct Later {};
    SerialLine(LineSettings settings, Later);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    struct Exchange {
        std::vector<std::uint16_t> registers;  // all `count` of them, or none
        Outcome outcome;
        std::chrono::microseconds took{0};     // from the request's first byte to the end of the reply
    };
    // One exchange, whole (function 03 to `unit`): RS-485 is half-duplex,
    // so exchanges on one line never overlap. Only a reply of `unit` with
    // the block asked for is taken. After a port error the line stays
    // closed, and every exchange fails, until reopen().
    Exchange readRegisters(int unit, int address, int count);

    // Opens a line that went away (an adapter plugged back in, a gateway
    // back on); false while it is still away. A gateway that refused, or
    // that dropped the connection before it answered, is tried again after
    // 1 s, then 2, 4, ... up to 30 s.
    bool reopen();
    bool isOpen() const;
    // Why it is away; empty while it is open.
    std::string awayReason() const;
    // While it is away: when reopen() may next find it. Never sooner than
    // a second from its last try, so that a line away costs nothing at any
    // pace.
    Clock::time_point nextTry() const;
    // Until when a reply that came too late may still arrive, and nothing is
    // sent.
    Clock::time_point quietUntil() const;
    const LineSettings& settings() const { return line; }

private:
    void open();
    void close();
    bool reopenLocked();
    Exchange failed(int errnum);
    Exchange overGateway(int unit, int address, int count);

    const LineSettings line;
    const std::optional<Gateway> gateway;
    mutable std::mutex mutex;  // the port or connection, and one exchange at a time
    _modbus* context = nullptr;              // a serial port's
    std::unique_ptr<GatewayConnection> link;  // a gateway's
    std::string awayBecause;   // why the line is closed
    // After a time-out the reply may still come: nothing is sent before it
    // has had the time-out to arrive, and it is thrown away.
    Clock::time_point quietAt{};
    Clock::time_point triedAt{};  // the latest open, or try to open
    // A gateway's connection closed after a time-out or a loss of step, to
    // be opened again before the next exchange; when the next try of a
    // gateway that refused is due; and whether the connection open now has
    // had a reply (until then a drop counts as a refusal).
    bool redialFirst = false;
    Clock::time_point dialAt{};
    Clock::duration dialGap{};
    bool answeredSinceDial = false;
};

// One meter's view of its line: the transport its device reads through.
// Only the line's thread reads through it.
class UnitChannel : public host::Transport {
public:
    UnitChannel(std::shared_ptr<SerialLine> line, int unit);

    std::optional<std::vector<std::uint16_t>> readRegisters(int address, int count) override;

    // How the latest exchange went, and how long it took.
    const Outcome& lastOutcome() const { return last.outcome; }
    std::chrono::microseconds lastDuration() const { return last.took; }
    int unit() const { return unitId; }
    SerialLine& line() const { return *serial; }

private:
    const std::shared_ptr<SerialLine> serial;
    const int unitId;
    SerialLine::Exchange last;
};

}  // namespace tools::serial
