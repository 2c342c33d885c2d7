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
        answers.push_back(ScanAnswer{unit, outcome});
    }
    return answers;
}

namespace {

// A gateway's own exceptions: no path to the unit, or no answer from it.
constexpr int kGatewayPathUnavailable = 10;
constexpr int kGatewayTargetSilent = 11;

bool gatewaySaysNobody(const serial::Outcome& outcome)
{
    return outcome.error == serial::LineError::Exception &&
           (outcome.exceptionCode == kGatewayPathUnavailable || outcome.exceptionCode == kGatewayTargetSilent);
}

}  // namespace

bool answered(const ScanAnswer& answer)
{
    return answer.outcome.error != serial::LineError::Timeout && !gatewaySaysNobody(answer.outcome);
}

std::string describe(const ScanAnswer& answer)
{
    const auto& outcome = answer.outcome;
    switch (outcome.error) {
    case serial::LineError::None:
        return "full block of " + std::to_string(kRegisterCount) + " registers";
    case serial::LineError::Timeout:
        return "silent";
    case serial::LineError::Exception:
        if (outcome.exceptionCode == kGatewayPathUnavailable)
            return outcome.describe() + ": the gateway has no path to this unit, no meter";
        if (outcome.exceptionCode == kGatewayTargetSilent)
            return outcome.describe() + ": no device answered behind the gateway, no meter";
        return outcome.describe();
    case serial::LineError::BadReply:
        return "wrong length or unit (" + outcome.message + ")";
    case serial::LineError::Crc:
        return "garbled reply (" + outcome.message + ")";
    default:
        return outcome.message;
    }
}

std::vector<std::string> scanLines(const std::vector<ScanAnswer>& answers)
{
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < answers.size();) {
        const ScanAnswer& answer = answers[k];
        std::size_t end = k + 1;
        if (!answered(answer))
            while (end < answers.size() && !answered(answers[end]) &&
                   describe(answers[end]) == describe(answer) && answers[end].unit == answers[end - 1].unit + 1)
                ++end;
        const int last = answers[end - 1].unit;
        lines.push_back((last == answer.unit ? "unit " + std::to_string(answer.unit)
                                             : "units " + std::to_string(answer.unit) + " to " + std::to_string(last)) +
                        ": " + describe(answer));
        k = end;
    }
    return lines;
}

namespace {

// A word the shell takes as it stands, else quoted.
std::string shellWord(const std::string& word)
{
    // An empty word must be quoted too, or the shell would drop the argument. Inside single quotes
    // only the quote itself needs care: it's becomes 'it'\''s'.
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
