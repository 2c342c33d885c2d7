// The bench tools' view of the meter's 29 quantities: each row of the
// device's own signal table with the group a person reads it in, its
// meaning in English and the charts it is drawn on. The device's names and
// values stay exactly as it publishes them; this only says what they mean.
#pragma once

#include "meter/record.h"
#include "meter/signal_map.h"
#include "meter/verdicts.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tools::reading {

// A reading's 29 values, by the row of the device's signal table, as the
// device publishes them (single precision, widened).
using Values = std::array<double, kMeterSignals.size()>;

// Decodes a record with the device's table and conversion.
Values decode(const MirovantPowerMeter_Data_t& record);

enum class Group { PhaseVoltages, LineVoltages, Currents, ActivePower, ReactivePower, ApparentPower, PowerFactors,
                   Energies, Frequency };

struct GroupView {
    Group group;
    const char* title;
};

constexpr std::array<GroupView, 9> kGroups{{
    {Group::PhaseVoltages, "Phase voltages"},
    {Group::LineVoltages, "Line voltages"},
    {Group::Currents, "Currents"},
    {Group::ActivePower, "Active power"},
    {Group::ReactivePower, "Reactive power"},
    {Group::ApparentPower, "Apparent power"},
    {Group::PowerFactors, "Power factors"},
    {Group::Energies, "Energies"},
    {Group::Frequency, "Frequency"},
}};

// The charts a quantity may be drawn on; the page and the report each draw
// those their flag names.
enum class Chart { None, PhaseVoltages, Currents, ActivePower, PowerFactors, Frequency, ActiveEnergy };

struct ChartView {
    Chart chart;
    const char* id;  // as the page and the report know it
    const char* title;
    bool onPage;
    bool inReport;
};

constexpr std::array<ChartView, 6> kCharts{{
    {Chart::PhaseVoltages, "phaseVoltages", "Phase voltages", true, true},
    {Chart::Currents, "currents", "Currents", true, true},
    {Chart::ActivePower, "activePower", "Active power, per phase and total", true, true},
    {Chart::PowerFactors, "powerFactors", "Power factors", true, true},
    {Chart::Frequency, "frequency", "Frequency", true, true},
    {Chart::ActiveEnergy, "activeEnergy", "Active energy", false, true},
}};

// The device's verdicts on its latest reading, in its words, and what they
// mean.
struct VerdictView {
    const char* words;
    const char* english;
};

constexpr std::array<VerdictView, 4> kVerdicts{{
    {kUnsupportedVerdict, "variable not supported: its values travel as snapshots, and the latest is current"},
    {kNotReadyVerdict, "data not ready: no reading yet"},
    {kTimedOutVerdict, "data timed out: the latest reading is over a minute old"},
    {"ready", "ready"},
}};
// The meaning of a verdict's words; the words themselves when unknown.
std::string verdictMeaning(const std::string& words);
// Whether a verdict says the latest reading is current.
bool verdictCurrent(const std::string& words);

// What a quantity measures: the units a profile may give it are of its kind.
enum class Dimension { Voltage, Current, ActivePower, ReactivePower, ApparentPower, PowerFactor, ActiveEnergy,
                       ReactiveEnergy, Frequency };

struct QuantityView {
    std::size_t row;      // in the device's signal table
    Group group;
    Dimension dimension;
    const char* english;  // what the device's name means
    // Among metrics: the family's name (lower case, words joined by _),
    // and its phase label ("A", "AB", "total"), or null for a family of one.
    const char* metric;
    const char* phase;
    Chart chart;
};

// In the order a person reads a meter, group by group. A row is named by
// the device's own name: a name the device does not publish fails to
// compile.
constexpr std::array<QuantityView, kMeterSignals.size()> kQuantities{{
    {signalRow("A相相电压"), Group::PhaseVoltages, Dimension::Voltage, "phase A voltage", "phase_voltage", "A", Chart::PhaseVoltages},
    {signalRow("B相相电压"), Group::PhaseVoltages, Dimension::Voltage, "phase B voltage", "phase_voltage", "B", Chart::PhaseVoltages},
    {signalRow("C相相电压"), Group::PhaseVoltages, Dimension::Voltage, "phase C voltage", "phase_voltage", "C", Chart::PhaseVoltages},
    {signalRow("AB相线电压"), Group::LineVoltages, Dimension::Voltage, "line voltage A–B", "line_voltage", "AB", Chart::None},
    {signalRow("BC相线电压"), Group::LineVoltages, Dimension::Voltage, "line voltage B–C", "line_voltage", "BC", Chart::None},
    {signalRow("CA相线电压"), Group::LineVoltages, Dimension::Voltage, "line voltage C–A", "line_voltage", "CA", Chart::None},
    {signalRow("A相电流测量"), Group::Currents, Dimension::Current, "phase A current", "current", "A", Chart::Currents},
    {signalRow("B相电流测量"), Group::Currents, Dimension::Current, "phase B current", "current", "B", Chart::Currents},
    {signalRow("C相电流测量"), Group::Currents, Dimension::Current, "phase C current", "current", "C", Chart::Currents},
    {signalRow("平均电流测量"), Group::Currents, Dimension::Current, "average current", "average_current", nullptr, Chart::None},
    {signalRow("A相有功功率测量"), Group::ActivePower, Dimension::ActivePower, "phase A active power", "active_power", "A", Chart::ActivePower},
    {signalRow("B相有功功率测量"), Group::ActivePower, Dimension::ActivePower, "phase B active power", "active_power", "B", Chart::ActivePower},
    {signalRow("C相有功功率测量"), Group::ActivePower, Dimension::ActivePower, "phase C active power", "active_power", "C", Chart::ActivePower},
    {signalRow("合相有功功率测量"), Group::ActivePower, Dimension::ActivePower, "total active power", "active_power", "total",
     Chart::ActivePower},
    {signalRow("A相无功功率测量"), Group::ReactivePower, Dimension::ReactivePower, "phase A reactive power", "reactive_power", "A",
     Chart::None},
    {signalRow("B相无功功率测量"), Group::ReactivePower, Dimension::ReactivePower, "phase B reactive power", "reactive_power", "B",
     Chart::None},
    {signalRow("C相无功功率测量"), Group::ReactivePower, Dimension::ReactivePower, "phase C reactive power", "reactive_power", "C",
     Chart::None},
    {signalRow("合相无功功率测量"), Group::ReactivePower, Dimension::ReactivePower, "total reactive power", "reactive_power", "total", Chart::None},
    {signalRow("A相视在功率测量"), Group::ApparentPower, Dimension::ApparentPower, "phase A apparent power", "apparent_power", "A",
     Chart::None},
    {signalRow("B相视在功率测量"), Group::ApparentPower, Dimension::ApparentPower, "phase B apparent power", "apparent_power", "B",
     Chart::None},
    {signalRow("C相视在功率测量"), Group::ApparentPower, Dimension::ApparentPower, "phase C apparent power", "apparent_power", "C",
     Chart::None},
    {signalRow("合相视在功率测量"), Group::ApparentPower, Dimension::ApparentPower, "total apparent power", "apparent_power", "total", Chart::None},
    {signalRow("A相功率因素测量"), Group::PowerFactors, Dimension::PowerFactor, "phase A power factor", "power_factor", "A", Chart::PowerFactors},
    {signalRow("B相功率因素测量"), Group::PowerFactors, Dimension::PowerFactor, "phase B power factor", "power_factor", "B", Chart::PowerFactors},
    {signalRow("C相功率因素测量"), Group::PowerFactors, Dimension::PowerFactor, "phase C power factor", "power_factor", "C", Chart::PowerFactors},
    {signalRow("合相功率因素测量"), Group::PowerFactors, Dimension::PowerFactor, "total power factor", "power_factor", "total", Chart::PowerFactors},
    {signalRow("有功电能测量"), Group::Energies, Dimension::ActiveEnergy, "active energy", "active_energy", nullptr, Chart::ActiveEnergy},
    {signalRow("无功电能测量"), Group::Energies, Dimension::ReactiveEnergy, "reactive energy", "reactive_energy", nullptr, Chart::None},
    {signalRow("频率测量"), Group::Frequency, Dimension::Frequency, "frequency", "frequency", nullptr, Chart::Frequency},
}};

// Every row of the device's table is in the view exactly once.
constexpr bool coversEveryRowOnce()
{
    std::array<int, kMeterSignals.size()> seen{};
    for (const QuantityView& quantity : kQuantities)
        if (quantity.row >= seen.size() || seen[quantity.row]++ != 0)
            return false;
    return true;
}
static_assert(coversEveryRowOnce(), "each of the device's quantities has one row in the view");

constexpr bool drawn(Chart chart, bool onPage)
{
    for (const ChartView& view : kCharts)
        if (view.chart == chart)
            return onPage ? view.onPage : view.inReport;
    return false;
}

// The rows the page's charts (or the report's) draw, in the view's order.
template <bool onPage>
constexpr auto chartedRows()
{
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const QuantityView& quantity : kQuantities)
            n += drawn(quantity.chart, onPage) ? 1 : 0;
        return n;
    }();
    std::array<std::size_t, count> rows{};
    std::size_t k = 0;
    for (const QuantityView& quantity : kQuantities)
        if (drawn(quantity.chart, onPage))
            rows[k++] = quantity.row;
    return rows;
}
constexpr auto kPageRows = chartedRows<true>();
constexpr auto kReportRows = chartedRows<false>();

// The device's name of a row, and its meaning.
inline const char* deviceName(std::size_t row) { return kMeterSignals[row].key; }
const QuantityView& viewOf(std::size_t row);
// A quantity's name among the tools, in plain ASCII: its family, and its
// phase where it has one ("phase_voltage_a", "frequency").
std::string quantityId(const QuantityView& quantity);
// The row a device's name or a quantity's id names, if any.
std::optional<std::size_t> rowNamed(const std::string& name);
// Whether the quantity counts up (an energy register), rather than stands
// for the moment.
constexpr bool counts(Dimension dimension)
{
    return dimension == Dimension::ActiveEnergy || dimension == Dimension::ReactiveEnergy;
}

// The view as the page and the report take it: the groups with their
// quantities in order (device's name, English meaning), which one is the
// active energy, the charts with the names drawn on each and whether the page
// or the report draws them, and a meter's states (which are outages, in which
// order trouble comes). JSON, made once.
const std::string& quantitiesJson();

}  // namespace tools::reading
