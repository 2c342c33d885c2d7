#include "tools/line/line_scan.h"

#include "meter/record.h"
#include "tools/line/line_fields.h"

namespace tools::line {

std::vector<ScanAnswer> scanUnits(serial::SerialLine& line, int first, int last,
                                  const std::function<void(int unit)>& progress)
{
    std::vector<ScanAnswer> answers;
    for (int unit = first; unit <= last; ++unit) {
        progress(unit);
        const serial::Outcome outcome = line.readRegisters(unit, kFirstRegister, kRegisterCount).outcome;
        if (outcome.error == serial::LineError::Port)
            throw serial::PortError(line.settings().port + ": " + outcome.message);
        // Silence is the only sign that nobody is there.
        if (outcome.error != serial::LineError::Timeout)
            answers.push_back(ScanAnswer{unit, outcome});
    }
    return answers;
}

std::string describe(const ScanAnswer& answer)
{
    const auto& outcome = answer.outcome;
    switch (outcome.error) {
    case serial::LineError::None:
        return "full block of " + std::to_string(kRegisterCount) + " registers";
    case serial::LineError::Exception:
        return outcome.describe();
    case serial::LineError::BadReply:
        return "wrong length or unit (" + outcome.message + ")";
    case serial::LineError::Crc:
        return "garbled reply (" + outcome.message + ")";
    default:
        return outcome.message;
    }
}

namespace {

// A word the shell takes as it stands, else quoted.
std::string shellWord(const std::string& word)
{
    if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-:+@") ==
                             std::string::npos)
        return word;
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string pollCommand(const serial::LineSettings& line, const std::vector<ScanAnswer>& answers)
{
    std::string units;
    for (const ScanAnswer& answer : answers)
        if (answer.outcome.error == serial::LineError::None)
            units += (units.empty() ? "" : ",") + std::to_string(answer.unit);
    if (units.empty())
        return "";
    std::string command = "bench-host";
    for (const std::string& arg :
         argumentsFor(line, {"port", "baud", "parity", "dataBits", "stopBits", "rts"}, true))
        command += " " + shellWord(arg);
    return command + " --unit " + units;
}

}  // namespace tools::line
