/*
 * Asks each unit of a range for the register block over one shared transport and words what came
 * back. The unit is a setting of the transport, so each pass sets it, reads, and then fetches the
 * outcome, in that order. The scan leaves the transport set to the last unit asked.
 */
#include "tools/line_scan.h"

#include "meter/record.h"

#include <cstdio>

namespace tools {

std::vector<ScanAnswer> scanUnits(host::SerialTransport& line, int first, int last,
                                  const std::function<void(int unit)>& progress)
{
    std::vector<ScanAnswer> answers;
    for (int unit = first; unit <= last; ++unit) {
        progress(unit);
        line.setUnit(unit);
        line.readRegisters(kFirstRegister, kRegisterCount);
        // The answer stores its own copy of the outcome, so later reads cannot change it.
        const auto& outcome = line.lastOutcome();
        if (outcome.error == host::LineError::Port)
            throw host::PortError(line.settings().port + ": " + outcome.message);
        // Silence is the only sign that nobody is there.
        if (outcome.error != host::LineError::Timeout)
            answers.push_back(ScanAnswer{unit, outcome});
    }
    return answers;
}

std::string describe(const ScanAnswer& answer)
{
    const auto& outcome = answer.outcome;
    switch (outcome.error) {
    case host::LineError::None:
        return "full block of " + std::to_string(kRegisterCount) + " registers";
    case host::LineError::Exception: {
        char code[16];
        // At least two digits, zero-filled: code 2 gives "02", code 11 gives "11".
        std::snprintf(code, sizeof code, "%02d", outcome.exceptionCode);
        return "exception " + std::string(code) + " (" + outcome.message + ")";
    }
    case host::LineError::BadReply:
        return "wrong length or unit (" + outcome.message + ")";
    case host::LineError::Crc:
        return "garbled reply (" + outcome.message + ")";
    default:
        return outcome.message;
    }
}

}  // namespace tools
