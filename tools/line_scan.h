// Which unit ids answer on a line: each is asked for the meter's block with
// a short time-out, and those that answer at all are listed with how.
#pragma once

#include "host/serial_transport.h"

#include <functional>
#include <string>
#include <vector>

namespace tools {

struct ScanAnswer {
    int unit = 0;
    host::SerialTransport::Outcome outcome;  // None: the full block
};

// Units first to last; `progress` is told each unit before it is asked.
// Stops at a port error, which it throws as host::PortError.
std::vector<ScanAnswer> scanUnits(host::SerialTransport& line, int first, int last,
                                  const std::function<void(int unit)>& progress);

// "full block of 58 registers", "exception 02 (Illegal data address)", ...
std::string describe(const ScanAnswer& answer);

}  // namespace tools
