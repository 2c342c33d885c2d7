// Modbus RTU on a serial line (or a pseudo-terminal), through libmodbus: it
// frames, checks and times every exchange; this class only chooses the line
// settings, keeps the port open and says how an exchange failed.
#pragma once

#include "host/transport.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

struct _modbus;

namespace host {

struct LineSettings {
    std::string port;
    int baud = 9600;
    char parity = 'N';  // N, E or O
    int dataBits = 8;
    int stopBits = 1;
    int unit = 1;
    double timeout = 1.0;  // seconds a reply may take to begin
    bool debug = false;    // every frame on standard output, as libmodbus prints it
    // RTS drives an RS-485 transceiver's direction: raised (Up) or lowered
    // (Down) while sending.
    enum class Rts { None, Up, Down } rts = Rts::None;
};

// How one exchange ended.
enum class LineError { None, Timeout, Crc, Exception, BadReply, Port };

// The kind of a failure libmodbus reported with `errnum`.
LineError classifyLineError(int errnum);
const char* lineErrorName(LineError error);

struct ErrorCounts {
    unsigned long timeouts = 0;
    unsigned long crcErrors = 0;
    std::map<int, unsigned long> exceptions;  // by exception code
    unsigned long badReplies = 0;             // wrong length, function or unit
    unsigned long portErrors = 0;

    unsigned long total() const;
    // "2 time-outs, 1 exception 02", or "none".
    std::string summary() const;
};

// The port could not be opened, set up or locked; what() says which and why.
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialTransport : public Transport {
public:
    // Opens the port; throws PortError.
    explicit SerialTransport(LineSettings settings);
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    // Function 03. A failed exchange gives nothing and is counted; after a
    // port error the port is opened again at the next read.
    std::optional<std::vector<std::uint16_t>> readRegisters(int address, int count) override;

    struct Outcome {
        LineError error = LineError::None;
        int exceptionCode = 0;  // for LineError::Exception
        std::string message;    // libmodbus's own words, empty on success
    };
    const Outcome& lastOutcome() const { return last; }
    const ErrorCounts& counts() const { return errorCounts; }

    // Another unit on the same line (a scan).
    void setUnit(int unit);
    const LineSettings& settings() const { return line; }

private:
    void open();
    void close();
    void fail(int errnum);
    void fail(LineError error, int errnum, std::string message);

    LineSettings line;
    _modbus* context = nullptr;
    Outcome last;
    ErrorCounts errorCounts;
};

}  // namespace host
