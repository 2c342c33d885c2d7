// A line that ends in a serial-to-Ethernet gateway, named as a URL in place
// of a serial device: tcp://HOST[:PORT] for Modbus TCP, where the gateway
// turns MBAP frames into RTU ones, and rtu-over-tcp://HOST:PORT for the
// gateways that pass RTU frames, CRC and all, through a TCP stream. Either
// way each exchange is framed and checked over a socket this file connects
// (gateway_exchange.h).
#pragma once

#include "tools/serial/line_settings.h"

#include <string>
#include <vector>

namespace tools::serial {

enum class Framing { Tcp, Rtu };

struct Gateway {
    Framing framing = Framing::Tcp;
    std::string host;  // a name, or an address (IPv6 without its brackets)
    int port = 502;
};

// The gateway a URL names; throws std::invalid_argument saying what is
// wrong with it. With `freePort`, port 0 (any free one, for a server) too.
Gateway parseGateway(const std::string& url, bool freePort = false);
// "tcp://[::1]:1502"
std::string urlOf(const Gateway& gateway);
// How gateway URLs are written, for messages.
constexpr const char* kGatewayForms = "tcp://HOST[:PORT] (Modbus TCP, port 502 unless given) or "
                                      "rtu-over-tcp://HOST:PORT (RTU frames through a TCP stream)";

// The addresses the gateway's name leads to, each "ADDRESS:PORT" as
// numbers: two names of one gateway share one. A name that does not
// resolve (yet) stands for itself.
std::vector<std::string> addressesOf(const Gateway& gateway);

// A connected socket to the gateway, within `timeout` seconds; throws
// PortError (Kind::Absent: a gateway that is off, unreachable or not
// found heals by itself).
int connectGateway(const Gateway& gateway, double timeout);

// A socket listening on the gateway's address, for a server; throws
// std::runtime_error. `boundPort` is the port it listens on (port 0 takes
// a free one).
int listenGateway(const Gateway& gateway, int& boundPort);

}  // namespace tools::serial
