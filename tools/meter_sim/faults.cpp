#include "tools/meter_sim/faults.h"

#include "tools/serial/line_settings.h"
#include "tools/text/whole_number.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace meter_sim {

namespace {

// The whole of `text` as a number of 0 or more, or an error naming `what`.
unsigned long countIn(const std::string& text, const char* what)
{
    const auto value = tools::text::wholeNumber(text);
    if (!value || *value < 0)
        throw std::invalid_argument(std::string("bad ") + what);
    return static_cast<unsigned long>(*value);
}

}  // namespace

Fault parseFault(const std::string& text)
{
    static const std::vector<std::pair<std::string, Fault::Kind>> kinds{
        {"silent", Fault::Silent},       {"late", Fault::Late},
        {"exception", Fault::Exception}, {"crc", Fault::Crc},
        {"wrong-unit", Fault::WrongUnit}, {"short", Fault::Short}};
    Fault fault;
    std::string withoutUnit = text;
    if (const auto at = withoutUnit.find('@'); at != std::string::npos) {
        const unsigned long unit = countIn(withoutUnit.substr(at + 1), "unit");
        if (!tools::serial::kUnitIds.contains(static_cast<long>(unit)))
            throw std::invalid_argument("bad unit");
        fault.unit = static_cast<int>(unit);
        withoutUnit.erase(at);
    }
    const auto colon = withoutUnit.find(':');
    const std::string name = withoutUnit.substr(0, colon);
    for (const auto& [kindName, kind] : kinds)
        if (name == kindName)
            fault.kind = kind;
    if (fault.kind == Fault::None)
        throw std::invalid_argument("unknown fault");
    if (colon != std::string::npos) {
        const std::string range = withoutUnit.substr(colon + 1);
        const auto second = range.find(':');
        fault.first = countIn(range.substr(0, second), "first request");
        if (fault.first == 0)
            throw std::invalid_argument("bad first request");
        if (second != std::string::npos)
            fault.count = countIn(range.substr(second + 1), "count");
    }
    return fault;
}

}  // namespace meter_sim
