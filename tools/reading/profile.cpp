#include "tools/reading/profile.h"

#include "tools/reading/reading_text.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace tools::reading {

namespace {

const char* kindOf(Dimension dimension)
{
    switch (dimension) {
    case Dimension::Voltage: return "a voltage";
    case Dimension::Current: return "a current";
    case Dimension::ActivePower: return "an active power";
    case Dimension::ReactivePower: return "a reactive power";
    case Dimension::ApparentPower: return "an apparent power";
    case Dimension::PowerFactor: return "a power factor";
    case Dimension::ActiveEnergy: return "an active energy";
    case Dimension::ReactiveEnergy: return "a reactive energy";
    case Dimension::Frequency: return "a frequency";
    }
    return "a quantity";
}

}  // namespace

const UnitView* unitOf(Dimension dimension, const std::string& symbol)
{
    for (const UnitView& unit : kUnits)
        if (unit.dimension == dimension && symbol == unit.symbol)
            return &unit;
    return nullptr;
}

std::string unitsOf(Dimension dimension)
{
    std::vector<std::string> symbols;
    for (const UnitView& unit : kUnits)
        if (unit.dimension == dimension)
            symbols.push_back(*unit.symbol == '\0' ? "\"\" (a ratio)" : unit.symbol);
    std::string text;
    for (std::size_t k = 0; k < symbols.size(); ++k)
        text += (k == 0 ? "" : k + 1 == symbols.size() ? " or " : ", ") + symbols[k];
    return text + " (" + kindOf(dimension) + ")";
}

int precisionOf(double scale)
{
    if (!(scale > 0) || scale >= 1)
        return 0;
    return static_cast<int>(std::ceil(-std::log10(scale) - 1e-9));
}

QuantityUnit quantityUnit(const UnitView* unit, std::size_t row, double scale)
{
    QuantityUnit made;
    made.unit = unit;
    made.scale = scale;
    made.decimals = precisionOf(scale / static_cast<double>(kMeterSignals[row].divisor));
    made.precision = made.decimals;
    return made;
}

bool sameUnits(const ProfilePtr& a, const ProfilePtr& b)
{
    for (std::size_t row = 0; row < kMeterSignals.size(); ++row) {
        const auto& x = a ? a->rows[row] : std::nullopt;
        const auto& y = b ? b->rows[row] : std::nullopt;
        if (x.has_value() != y.has_value())
            return false;
        if (x && (x->unit != y->unit || x->scale != y->scale || x->precision != y->precision))
            return false;
    }
    return true;
}

Engineering engineering(const Profile* profile, std::size_t row, double deviceValue)
{
    if (profile == nullptr || !profile->rows[row])
        return {deviceValue, nullptr};
    const QuantityUnit& unit = *profile->rows[row];
    return {deviceValue * unit.scale, &unit};
}

std::string engineeringObject(const Profile* profile, const Values& values)
{
    std::string out = "{";
    for (const QuantityView& quantity : kQuantities) {
        if (out.size() > 1)
            out += ',';
        out += '"' + quantityId(quantity) + "\":";
        const Engineering value = engineering(profile, quantity.row, values[quantity.row]);
        if (!std::isfinite(value.value)) {
            out += "null";
            continue;
        }
        if (value.unit == nullptr) {
            appendNumber(out, value.value);
            continue;
        }
        char digits[64];
        std::snprintf(digits, sizeof digits, "%.*f", value.unit->decimals, value.value);
        out += digits;
    }
    return out + "}";
}

}  // namespace tools::reading
