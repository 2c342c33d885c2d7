// One exchange with a meter behind a gateway, framed and checked here and not
// by libmodbus: libmodbus's Modbus TCP leaves a reply's unit unchecked, and
// its recovery from a bad reply ends in a terminal's ioctl that a socket
// refuses, so that one meter's bad reply read as the whole gateway's port
// error. Here a reply reaches the device only once its unit, function,
// length (and on Modbus TCP its transaction id) are the request's; anything
// else is that meter's bad reply, and the stream is brought back in step:
// by transaction id on Modbus TCP, by waiting for the line to fall quiet on
// RTU frames. The connection is given up only when it cannot be.
#pragma once

#include "tools/serial/gateway.h"
#include "tools/serial/line_outcome.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tools::serial {

// The CRC of an RTU frame's first `size` bytes, sent low byte first.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t size);

class GatewayConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Takes `socket`, connected, and closes it when it goes.
    GatewayConnection(Framing framing, int socket);
    ~GatewayConnection();
    GatewayConnection(const GatewayConnection&) = delete;
    GatewayConnection& operator=(const GatewayConnection&) = delete;

    struct Exchange {
        std::vector<std::uint16_t> registers;  // all `count` of them, or none
        Outcome outcome;
        std::chrono::microseconds took{0};  // from the request's first byte to the end of the reply
        bool lost = false;      // the connection is of no further use (closed, or out of step for good)
        bool answered = false;  // the gateway sent a whole frame, of this request or not
    };
    // Function 03 to `unit`; a reply must begin within `timeout` seconds.
    // With `debug`, every frame on standard output as libmodbus prints one.
    // (A late reply on RTU frames is the line's to wait out: it outlives a
    // connection.)
    Exchange readRegisters(int unit, int address, int count, double timeout, bool debug);

private:
    Exchange overMbap(int unit, int address, int count, double timeout, bool debug);
    Exchange overRtu(int unit, int address, int count, double timeout, bool debug);
    // Sends a whole request within `within`; false, with the exchange's
    // outcome and the connection lost, when it cannot.
    bool sent(const std::uint8_t* request, std::size_t size, Clock::duration within, bool debug, Exchange& exchange);

    const Framing framing;
    const int descriptor;
    std::uint16_t transaction = 0;  // the last request's, on Modbus TCP
    bool settleFirst = false;  // bytes of a frame gone wrong may follow on RTU
};

}  // namespace tools::serial
