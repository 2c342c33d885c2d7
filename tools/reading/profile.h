// A meter's profile: the unit of each of its quantities and the scale that
// turns the device's value into it. The device leaves its units open; its
// register documentation fixes them, and the site file says which they are.
// A quantity without a unit is shown as the device's value, in counts:
// nothing claims a unit that nobody gave.
#pragma once

#include "tools/reading/quantities.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tools::reading {

// A unit a profile may give, of one kind of quantity; what it is in the
// kind's base unit (Prometheus names its series by that), and the device
// class Home Assistant files such a sensor under.
struct UnitView {
    const char* symbol;  // as the site file writes it, and a person reads it
    Dimension dimension;
    double toBase;         // this unit in the base unit
    const char* baseName;  // the base unit as a metric's name ends: "volts"
    const char* homeAssistantClass;
};

constexpr std::array<UnitView, 22> kUnits{{
    {"V", Dimension::Voltage, 1, "volts", "voltage"},
    {"kV", Dimension::Voltage, 1e3, "volts", "voltage"},
    {"mA", Dimension::Current, 1e-3, "amperes", "current"},
    {"A", Dimension::Current, 1, "amperes", "current"},
    {"W", Dimension::ActivePower, 1, "watts", "power"},
    {"kW", Dimension::ActivePower, 1e3, "watts", "power"},
    {"MW", Dimension::ActivePower, 1e6, "watts", "power"},
    {"var", Dimension::ReactivePower, 1, "vars", "reactive_power"},
    {"kvar", Dimension::ReactivePower, 1e3, "vars", "reactive_power"},
    {"VA", Dimension::ApparentPower, 1, "volt_amperes", "apparent_power"},
    {"kVA", Dimension::ApparentPower, 1e3, "volt_amperes", "apparent_power"},
    // A power factor has no unit: a ratio, or a percentage of one.
    {"", Dimension::PowerFactor, 1, "ratio", "power_factor"},
    {"%", Dimension::PowerFactor, 1e-2, "ratio", "power_factor"},
    // Energy in joules, as Prometheus names energy; kWh is that / 3.6e6.
    {"Wh", Dimension::ActiveEnergy, 3.6e3, "joules", "energy"},
    {"kWh", Dimension::ActiveEnergy, 3.6e6, "joules", "energy"},
    {"MWh", Dimension::ActiveEnergy, 3.6e9, "joules", "energy"},
    // Reactive energy has no SI unit: var seconds, as joules are watt
    // seconds, since Prometheus takes no hours; a person reads kvarh.
    {"varh", Dimension::ReactiveEnergy, 3.6e3, "var_seconds", "reactive_energy"},
    {"kvarh", Dimension::ReactiveEnergy, 3.6e6, "var_seconds", "reactive_energy"},
    {"Mvarh", Dimension::ReactiveEnergy, 3.6e9, "var_seconds", nullptr},
    {"Hz", Dimension::Frequency, 1, "hertz", "frequency"},
    {"kHz", Dimension::Frequency, 1e3, "hertz", "frequency"},
    {"mHz", Dimension::Frequency, 1e-3, "hertz", nullptr},
}};

// The unit of `dimension` written `symbol`, if there is one.
const UnitView* unitOf(Dimension dimension, const std::string& symbol);
// "V or kV (a voltage)", for a message.
std::string unitsOf(Dimension dimension);

// A quantity's unit and scale: its value is the device's times `scale`,
// shown with `precision` decimals; a feed carries it with `decimals`, all
// the device's value holds.
struct QuantityUnit {
    const UnitView* unit = nullptr;
    double scale = 1;
    int precision = 0;
    int decimals = 0;
};

struct Profile {
    // By the row of the device's table; empty where the profile gives no
    // unit.
    std::array<std::optional<QuantityUnit>, kMeterSignals.size()> rows{};
    // Where it came from, for what an output says of it: "site.json".
    std::string source;
};

using ProfilePtr = std::shared_ptr<const Profile>;

// Whether two profiles give every quantity the same unit, scale and
// precision; none and one that gives nothing are the same.
bool sameUnits(const ProfilePtr& a, const ProfilePtr& b);

// The decimals a scale leaves: 0.1 shows one, 0.001 three.
int precisionOf(double scale);
// The unit of `row` at `scale`, with the decimals the device's value and
// the scale leave (a register the device divides by 1000, at a scale of
// 0.1, has four).
QuantityUnit quantityUnit(const UnitView* unit, std::size_t row, double scale);

// The engineering value of a device's value, and its unit; where no
// profile gives one, the device's value itself, in counts.
struct Engineering {
    double value;
    const QuantityUnit* unit;  // null: counts
};
Engineering engineering(const Profile* profile, std::size_t row, double deviceValue);

// What a profile gives, by the device's names, for a page or a report:
// {"A相相电压":{"unit":"V","scale":0.1,"precision":1},...}; `{}` for none.
std::string unitsJson(const Profile* profile);

// A profile as unitsJson() wrote it, `source` saying where it was kept;
// throws std::invalid_argument for a text that is not one.
ProfilePtr profileOfUnitsJson(const std::string& text, const std::string& source);

// A reading's engineering values by quantity id, in the view's order, each
// with all the decimals its value holds or, in counts, the device's digits:
// {"phase_voltage_a":231.2,...}.
std::string engineeringObject(const Profile* profile, const Values& values);

}  // namespace tools::reading
