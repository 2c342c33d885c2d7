// Which unit ids answer on a line: each is asked for the meter's block with
// a short time-out, and what each gave is listed: a block, an exception, a
// gateway's word that nothing answered behind it, or silence.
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

// Every unit first to last, silent ones too; `progress` is told each unit
// before it is asked. Stops at a port error, which it throws as
// serial::PortError.
std::vector<ScanAnswer> scanUnits(serial::SerialLine& line, int first, int last,
                                  const std::function<void(int unit)>& progress);

// Whether a device answered for the unit: not silence, and not a gateway
// saying that nothing behind it did (exception 10 or 11).
bool answered(const ScanAnswer& answer);

// "full block of 58 registers", "exception 02 (Illegal data address)",
// "silent", ...
std::string describe(const ScanAnswer& answer);

// One line a unit that answered, and one a run of units in a row that gave
// the same sign of nobody there: "unit 3: full block of 58 registers",
// "units 4 to 247: silent".
std::vector<std::string> scanLines(const std::vector<ScanAnswer>& answers);

// The bench-host command that polls the meters that answered in full, with
// the line settings that differ from the defaults; empty if none did.
std::string pollCommand(const serial::LineSettings& line, const std::vector<ScanAnswer>& answers);

}  // namespace tools::line
