// Modbus RTU on a serial line (or a pseudo-terminal), through libmodbus: it
// frames, checks and times every exchange. A SerialLine is one port with
// its lock, opened once and shared by the meters on it; each meter reads
// through a UnitChannel that names its unit and keeps that unit's counts.
#pragma once

#include "host/line_settings.h"
#include "host/transport.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct _modbus;

namespace host {

// How one exchange ended.
enum class LineError { None, Timeout, Crc, Exception, BadReply, Port };

// The kind of a failure libmodbus reported with `errnum`.
LineError classifyLineError(int errnum);
const char* lineErrorName(LineError error);
// "exception 04": how every message spells a Modbus exception code.
std::string exceptionName(int code);

struct Outcome {
    LineError error = LineError::None;
    int exceptionCode = 0;  // for LineError::Exception
    std::string message;    // libmodbus's own words, empty on success

    // "time-out (Connection timed out)", "exception 04 (Slave device or server failure)"
    std::string describe() const;
};

struct ErrorCounts {
    unsigned long timeouts = 0;
    unsigned long crcErrors = 0;
    std::map<int, unsigned long> exceptions;  // by exception code
    unsigned long badReplies = 0;             // wrong length, function or unit
    unsigned long portErrors = 0;

    void add(const Outcome& outcome);
    unsigned long total() const;
    // "2 time-outs, 1 exception 02", or "no errors".
    std::string summary() const;
};

// The port could not be opened, set up or locked; what() says which and why.
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialLine {
public:
    // Opens and locks the port; throws PortError.
    explicit SerialLine(LineSettings settings);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    struct Exchange {
        std::vector<std::uint16_t> registers;  // all `count` of them, or none
        Outcome outcome;
    };
    // One exchange, whole (function 03 to `unit`): RS-485 is half-duplex,
    // so exchanges on one line never overlap. After a port error the line
    // stays closed, and every exchange fails, until reopen().
    Exchange readRegisters(int unit, int address, int count);

    // Opens a line that went away (an adapter plugged back in); false while
    // it is still away.
    bool reopen();
    bool isOpen() const;
    const LineSettings& settings() const { return line; }

private:
    using Clock = std::chrono::steady_clock;
    void open();
    void close();
    Exchange failed(int errnum);

    const LineSettings line;
    mutable std::mutex mutex;  // the context, and one exchange at a time
    _modbus* context = nullptr;
    std::string awayBecause;   // why the line is closed
    // After a time-out the reply may still come: nothing is sent before it
    // has had the time-out to arrive, and it is flushed.
    Clock::time_point quietAt{};
};

// One meter's view of its line: the transport its device reads through.
class UnitChannel : public Transport {
public:
    UnitChannel(std::shared_ptr<SerialLine> line, int unit);

    std::optional<std::vector<std::uint16_t>> readRegisters(int address, int count) override;

    // The latest exchange's outcome, and the counts so far; any thread.
    Outcome lastOutcome() const;
    ErrorCounts counts() const;
    int unit() const { return unitId; }
    SerialLine& line() const { return *serial; }

private:
    const std::shared_ptr<SerialLine> serial;
    const int unitId;
    mutable std::mutex mutex;
    Outcome last;
    ErrorCounts errorCounts;
};

}  // namespace host
