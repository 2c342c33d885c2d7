// A serial line's settings, as a datasheet gives them. Shared by the bench's
// lines, the tools and the simulated meter; nothing here opens a port.
#pragma once

#include <string>

namespace tools::serial {

// The unit ids a Modbus master may address one meter by (0 is broadcast,
// 248 and above are reserved).
struct UnitIds {
    int least;
    int most;
    constexpr bool contains(long unit) const { return unit >= least && unit <= most; }
    // "a whole number from 1 to 247"
    std::string rule() const
    {
        return "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
    }
};
constexpr UnitIds kUnitIds{1, 247};

enum class Parity { None, Even, Odd };

// RTS drives an RS-485 transceiver's direction: raised (Up) or lowered
// (Down) while sending.
enum class Rts { None, Up, Down };

struct LineSettings {
    std::string port;
    int baud = 9600;
    Parity parity = Parity::None;
    int dataBits = 8;
    int stopBits = 1;
    double timeout = 1.0;  // seconds a reply may take to begin
    bool debug = false;    // every frame on standard output, as libmodbus prints it
    Rts rts = Rts::None;
};

inline bool operator==(const LineSettings& a, const LineSettings& b)
{
    return a.port == b.port && a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits &&
           a.stopBits == b.stopBits && a.timeout == b.timeout && a.debug == b.debug && a.rts == b.rts;
}
inline bool operator!=(const LineSettings& a, const LineSettings& b) { return !(a == b); }

// 'N', 'E' or 'O', as libmodbus and the datasheets write it.
constexpr char parityLetter(Parity parity)
{
    return parity == Parity::Even ? 'E' : parity == Parity::Odd ? 'O' : 'N';
}

// The framing as people write it: "8N1", "8E1".
inline std::string framing(const LineSettings& line)
{
    return std::to_string(line.dataBits) + parityLetter(line.parity) + std::to_string(line.stopBits);
}

// Bits a character takes on the wire: start, data, parity and stop bits.
constexpr int characterBits(const LineSettings& line)
{
    return 1 + line.dataBits + (line.parity == Parity::None ? 0 : 1) + line.stopBits;
}

// Whether a line's port names a gateway (tcp://..., rtu-over-tcp://...)
// rather than a serial device: its speed and framing are the gateway's.
inline bool namesGateway(const std::string& port) { return port.find("://") != std::string::npos; }

// "/dev/ttyUSB0 at 9600 baud 8E1", "the gateway tcp://10.0.0.9:502"
inline std::string describe(const LineSettings& line)
{
    if (namesGateway(line.port))
        return "the gateway " + line.port;
    return line.port + " at " + std::to_string(line.baud) + " baud " + framing(line);
}

}  // namespace tools::serial
