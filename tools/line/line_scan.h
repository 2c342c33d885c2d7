// Which unit ids answer on a line: each is asked for the meter's block with
// a short time-out, and those that answer at all are listed with how.
#pragma once

#include "tools/serial/serial_line.h"

#include <functional>
#include <string>
#include <vector>

namespace tools::line {

struct ScanAnswer {
    int unit = 0;
    serial::Outcome outcome;  // None: the full block
};

// Units first to last; `progress` is told each unit before it is asked.
// Stops at a port error, which it throws as serial::PortError.
std::vector<ScanAnswer> scanUnits(serial::SerialLine& line, int first, int last,
                                  const std::function<void(int unit)>& progress);

// "full block of 58 registers", "exception 02 (Illegal data address)", ...
std::string describe(const ScanAnswer& answer);

// The bench-host command that polls the meters that answered in full, with
// the line settings that differ from the defaults; empty if none did.
std::string pollCommand(const serial::LineSettings& line, const std::vector<ScanAnswer>& answers);

}  // namespace tools::line
