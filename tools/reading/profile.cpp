#include "tools/reading/profile.h"

#include "tools/reading/reading_text.h"

#include <json/json.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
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

// The match is exact, case included: "kW" is found for an active power, "kw" gives null. The
// pointer refers to the static table, so it never dangles.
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
    // An empty symbol would vanish from the message, so it is shown as a pair of quotes.
    for (const UnitView& unit : kUnits)
        if (unit.dimension == dimension)
            symbols.push_back(*unit.symbol == '\0' ? "\"\" (a ratio)" : unit.symbol);
    std::string text;
    // The last symbol is joined by "or", those before it by commas: "W, kW or MW (an active
    // power)".
    for (std::size_t k = 0; k < symbols.size(); ++k)
        text += (k == 0 ? "" : k + 1 == symbols.size() ? " or " : ", ") + symbols[k];
    return text + " (" + kindOf(dimension) + ")";
}

int precisionOf(double scale)
{
    // Written as a negation so that NaN lands here too, along with zero and negative scales,
    // before the logarithm is taken.
    if (!(scale > 0) || scale >= 1)
        return 0;
    // The small subtraction absorbs rounding in the logarithm: without it, a result a hair over 3
    // for 0.001 would be rounded up to 4.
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
        // Units are compared by address, which holds for pointers from unitOf, since they all
        // point into this file's one table.
        if (x && (x->unit != y->unit || x->scale != y->scale || x->precision != y->precision))
            return false;
    }
    return true;
}

// The returned unit points into the profile, so the profile must outlive the result. A device
// value of 2312 at a scale of 0.1 gives 231.2.
Engineering engineering(const Profile* profile, std::size_t row, double deviceValue)
{
    if (profile == nullptr || !profile->rows[row])
        return {deviceValue, nullptr};
    const QuantityUnit& unit = *profile->rows[row];
    return {deviceValue * unit.scale, &unit};
}

std::string unitsJson(const Profile* profile)
{
    std::string out = "{";
    if (profile != nullptr)
        for (const QuantityView& quantity : kQuantities) {
            const auto& unit = profile->rows[quantity.row];
            if (!unit)
                continue;
            // More than the opening brace means a member is already written; skipped rows
            // therefore leave no stray comma.
            if (out.size() > 1)
                out += ',';
            out += jsonString(deviceName(quantity.row)) + ":{\"unit\":" + jsonString(unit->unit->symbol) + ",\"scale\":";
            appendNumber(out, unit->scale);
            out += ",\"precision\":" + std::to_string(unit->precision) + "}";
        }
    return out + "}";
}

ProfilePtr profileOfUnitsJson(const std::string& text, const std::string& source)
{
    Json::Value object;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &object, &why) || !object.isObject())
        throw std::invalid_argument(source + ": not a profile (" + (why.empty() ? "not an object" : why) + ")");
    auto profile = std::make_shared<Profile>();
    profile->source = source;
    for (const std::string& name : object.getMemberNames()) {
        const auto row = rowNamed(name);
        const Json::Value& entry = object[name];
        if (!row || !entry.isObject() || !entry["unit"].isString())
            throw std::invalid_argument(source + ": not a profile (" + name + ")");
        const UnitView* unit = unitOf(viewOf(*row).dimension, entry["unit"].asString());
        const Json::Value& scale = entry["scale"];
        const Json::Value& precision = entry["precision"];
        if (unit == nullptr || !scale.isNumeric() || scale.isBool() || !(scale.asDouble() > 0) ||
            !std::isfinite(scale.asDouble()) || !precision.isInt() || precision.asInt() < 0 || precision.asInt() > 9)
            throw std::invalid_argument(source + ": not a profile (" + name + ")");
        profile->rows[*row] = quantityUnit(unit, *row, scale.asDouble());
        profile->rows[*row]->precision = precision.asInt();
    }
    return profile;
}

std::string engineeringObject(const Profile* profile, const Values& values)
{
    // Each member's name, quoted, made once.
    static const auto names = [] {
        // The first name carries the opening brace and the others their comma, so the loop below
        // needs no separator logic.
        std::array<std::string, kQuantities.size()> all;
        for (std::size_t k = 0; k < kQuantities.size(); ++k)
            all[k] = (k == 0 ? "{\"" : ",\"") + quantityId(kQuantities[k]) + "\":";
        return all;
    }();
    std::string out;
    out.reserve(640);
    for (std::size_t k = 0; k < kQuantities.size(); ++k) {
        const QuantityView& quantity = kQuantities[k];
        out += names[k];
        const Engineering value = engineering(profile, quantity.row, values[quantity.row]);
        // JSON has no NaN or infinity, so such a value becomes null and its key stays in place.
        if (!std::isfinite(value.value)) {
            out += "null";
        } else if (value.unit == nullptr) {
            appendNumber(out, value.value);
        } else {
            char digits[64];
            // Fixed decimals cut off the binary tail a product such as 2312 * 0.1 can carry.
            // to_chars ignores the locale and writes no terminator, so the length comes from its
            // end pointer.
            const auto written =
                std::to_chars(digits, digits + sizeof digits, value.value, std::chars_format::fixed, value.unit->decimals);
            out.append(digits, static_cast<std::size_t>(written.ptr - digits));
        }
    }
    out += '}';
    return out;
}

}  // namespace tools::reading
