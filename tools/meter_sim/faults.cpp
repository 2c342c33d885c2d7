#include "tools/meter_sim/faults.h"

#include "host/line_settings.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace meter_sim {

namespace {

// The whole of `text` as a number, or an error naming `what`.
unsigned long wholeNumber(const std::string& text, const char* what)
{
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || text[0] == '-' || text[0] == '+')
        throw std::invalid_argument(std::string("bad ") + what);
    return value;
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
        const unsigned long unit = wholeNumber(withoutUnit.substr(at + 1), "unit");
        if (!host::kUnitIds.contains(static_cast<long>(unit)))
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
        fault.first = wholeNumber(range.substr(0, second), "first request");
        if (fault.first == 0)
            throw std::invalid_argument("bad first request");
        if (second != std::string::npos)
            fault.count = wholeNumber(range.substr(second + 1), "count");
    }
    return fault;
}

}  // namespace meter_sim
