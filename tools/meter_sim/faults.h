// How the simulated meter misbehaves on request, for the fault tests: a
// kind of bad answer for a run of one unit's requests (or every unit's).
#pragma once

#include <optional>
#include <string>

namespace meter_sim {

struct Fault {
    enum Kind { None, Silent, Late, Exception, Crc, WrongUnit, Short } kind = None;
    unsigned long first = 1;  // the unit's requests are counted from 1
    unsigned long count = 1;  // 0: from `first` on, for ever
    std::optional<int> unit;  // every unit when empty

    bool covers(int requestUnit, unsigned long request) const
    {
        return (!unit || *unit == requestUnit) && request >= first && (count == 0 || request - first < count);
    }
};

// KIND[:FIRST[:COUNT]][@UNIT]; throws std::invalid_argument.
Fault parseFault(const std::string& text);

// What --help and an error message say of the form.
constexpr const char* kFaultForm =
    "KIND[:FIRST[:COUNT]][@UNIT] with KIND one of silent, late, exception, crc, wrong-unit, short; "
    "FIRST from 1 (default 1), COUNT requests (default 1, 0 for no end), UNIT one served unit (default all)";

}  // namespace meter_sim
