#include "tools/meter_sim/register_sources.h"

#include "framework/json.h"
#include "tools/history/history_store.h"
#include "tools/serial/line_settings.h"
#include "tools/line/json_rules.h"
#include "tools/text/whole_number.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace meter_sim {

namespace {

// Where each published value is in the block (address 25 on).
constexpr int kPhaseVoltage = 0;   // A, B, C
constexpr int kLineVoltage = 3;    // AB, BC, CA
constexpr int kCurrent = 6;        // A, B, C
constexpr int kTotalActive = 9;    // then reactive and apparent
constexpr int kPhaseActive = 12;   // A, B, C
constexpr int kPhaseReactive = 15;
constexpr int kPhaseApparent = 18;
constexpr int kPhasePowerFactor = 21;
constexpr int kActiveEnergy = 24;
constexpr int kReactiveEnergy = 25;
constexpr int kTotalPowerFactor = 26;
constexpr int kFrequency = 27;
constexpr int kAverageCurrent = 28;
constexpr int kPublished = 29;

// The day's load as a share of the peak: a night's base, and a hump from
// 6:00 to 20:00 that peaks after noon.
double dayCurve(double hour)
{
    constexpr double kPi = 3.14159265358979323846;
    const double hump = hour > 6 && hour < 20 ? std::sin(kPi * (hour - 6) / 14) : 0.0;
    return 0.35 + 0.65 * hump;
}

double localHour()
{
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    return fields.tm_hour + fields.tm_min / 60.0 + fields.tm_sec / 3600.0;
}

std::uint16_t registerOf(double value) { return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 65535.0))); }

std::invalid_argument fileError(const std::string& path, const std::string& what)
{
    return std::invalid_argument(path + ": " + what);
}

std::uint16_t registerValue(const std::string& path, const Json::Value& value, const std::string& where)
{
    // 230.0 passes and 230.5 does not. The range test is negated so that a NaN, which fails both
    // comparisons, is refused too; what passes fits in 16 bits.
    if (!value.isNumeric() || !(value.asDouble() >= 0 && value.asDouble() <= 65535) ||
        std::floor(value.asDouble()) != value.asDouble())
        throw fileError(path, where + " must be a whole number from 0 to 65535");
    return static_cast<std::uint16_t>(value.asUInt());
}

}  // namespace

SiteMeter::SiteMeter(int position, int unit)
    : position(position), unit(unit), seed(2463534242u + 7919u * static_cast<std::uint32_t>(unit))
{
}

double SiteMeter::noise(double amplitude)
{
    // xorshift32: plenty for noise, and the same for each run.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return amplitude * (2.0 * static_cast<double>(seed) / 4294967295.0 - 1.0);
}

RegisterBlock SiteMeter::next()
{
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::duration<double>> elapsed;
    if (lastRead)
        elapsed = now - *lastRead;
    lastRead = now;
    return at(localHour(), elapsed);
}

RegisterBlock SiteMeter::at(double hour, std::optional<std::chrono::duration<double>> elapsed)
{
    RegisterBlock block{};
    block.fill(static_cast<std::uint16_t>(unit));
    // Each meter apart from the next by more than its noise: 5 % of peak
    // power (with a lower power factor, so that the reactive power is apart
    // too), 1 V, 0.03 Hz.
    const double peak = 8000.0 + 400.0 * position;  // watts, all phases
    const double load = peak * dayCurve(hour) * (1 + noise(0.02));
    constexpr double kShare[3] = {0.34, 0.32, 0.34};
    double total[3] = {0, 0, 0};  // active, reactive, apparent
    double current[3];
    for (int phase = 0; phase < 3; ++phase) {
        const double volts = 230.0 + 1.0 * position + noise(0.3);
        const double factor = 0.974 - 0.004 * position + noise(0.001);
        const double watts = load * kShare[phase];
        const double vars = watts * std::tan(std::acos(factor));
        const double voltAmperes = std::hypot(watts, vars);
        current[phase] = voltAmperes / volts;
        block[kPhaseVoltage + phase] = registerOf(volts * 10);
        block[kPhaseActive + phase] = registerOf(watts);
        block[kPhaseReactive + phase] = registerOf(vars);
        block[kPhaseApparent + phase] = registerOf(voltAmperes);
        block[kPhasePowerFactor + phase] = registerOf(factor * 1000);
        block[kCurrent + phase] = registerOf(current[phase] * 100);
        // A total is what its phases' registers add up to.
        total[0] += block[kPhaseActive + phase];
        total[1] += block[kPhaseReactive + phase];
        total[2] += block[kPhaseApparent + phase];
    }
    for (int phase = 0; phase < 3; ++phase) {
        const double a = block[kPhaseVoltage + phase] / 10.0, b = block[kPhaseVoltage + (phase + 1) % 3] / 10.0;
        block[kLineVoltage + phase] = registerOf(std::sqrt(3.0) * (a + b) / 2 * 10);
    }
    block[kTotalActive] = registerOf(total[0]);
    block[kTotalActive + 1] = registerOf(total[1]);
    block[kTotalActive + 2] = registerOf(total[2]);
    block[kTotalPowerFactor] = registerOf(total[2] > 0 ? total[0] / total[2] * 1000 : 1000);
    block[kAverageCurrent] = registerOf((current[0] + current[1] + current[2]) / 3 * 100);
    block[kFrequency] = registerOf((50.0 + 0.03 * position + noise(0.01)) * 100);
    // What the power delivered since the last read, counted up; the
    // registers wrap as 16-bit counters do.
    if (elapsed) {
        const double hours = elapsed->count() / 3600.0;
        activeWattHours += total[0] * hours;
        reactiveVarHours += total[1] * hours;
    }
    block[kActiveEnergy] = static_cast<std::uint16_t>(
        (52000 + 1000 * position + static_cast<long long>(std::floor(activeWattHours))) % 65536);
    block[kReactiveEnergy] = static_cast<std::uint16_t>(
        (11000 + 1000 * position + static_cast<long long>(std::floor(reactiveVarHours))) % 65536);
    static_assert(kPublished <= kRegisterCount, "the published registers fit the block");
    return block;
}

namespace {

RegisterBlock blockOf(const std::string& path, const Json::Value& root, const std::string& where)
{
    RegisterBlock block{};
    if (root.isArray()) {
        if (root.size() != kRegisterCount)
            throw fileError(path, where + "an array needs exactly 58 values (addresses 25 to 82), not " +
                                      std::to_string(root.size()));
        for (Json::ArrayIndex k = 0; k < root.size(); ++k)
            block[k] = registerValue(path, root[k], where + "value " + std::to_string(k + 1));
        return block;
    }
    if (!root.isObject())
        throw fileError(path, where + "expected an array of 58 values or an object from address to value");
    for (const std::string& key : root.getMemberNames()) {
        // One spelling of a number: "25", not "+25", " 25" or "025".
        const auto number = tools::text::wholeNumber(key);
        const long address = number ? static_cast<long>(*number) : -1;
        if (address < kFirstRegister || address >= kFirstRegister + kRegisterCount)
            throw fileError(path, where + "'" + key + "' is not a register address from 25 to 82");
        block[static_cast<std::size_t>(address - kFirstRegister)] =
            registerValue(path, root[key], where + "address " + key);
    }
    return block;
}

}  // namespace

RegisterFile loadRegisterFile(const std::string& path)
{
    Json::Value root;
    try {
        root = tools::line::readJsonFile(path);
    } catch (const tools::line::FileError& error) {
        throw std::invalid_argument(error.what());
    }

    RegisterFile file;
    // An object whose values are blocks gives each unit its own.
    bool byUnit = root.isObject() && !root.empty();
    for (const std::string& key : root.isObject() ? root.getMemberNames() : std::vector<std::string>{})
        byUnit = byUnit && (root[key].isArray() || root[key].isObject());
    if (!byUnit) {
        file.everyUnit = blockOf(path, root, "");
        return file;
    }
    for (const std::string& key : root.getMemberNames()) {
        const auto number = tools::text::wholeNumber(key);
        if (!number || !tools::serial::kUnitIds.contains(static_cast<long>(*number)))
            throw fileError(path, "'" + key + "' is not a unit id: it must be " + tools::serial::kUnitIds.rule());
        const int unit = static_cast<int>(*number);
        file.byUnit[unit] = blockOf(path, root[key], "unit " + key + ": ");
    }
    return file;
}

RegisterBlock ReplayedRegisters::next()
{
    const RegisterBlock block = blocks[at];
    // Returns to the first block after the last. This needs at least one block, as a remainder by
    // zero is undefined; loadReplay refuses an empty result.
    at = (at + 1) % blocks.size();
    return block;
}

std::vector<RegisterBlock> loadReplay(const std::string& path, std::optional<std::int64_t> dataId)
{
    std::vector<RegisterBlock> blocks;
    try {
        const tools::history::HistoryStore store = tools::history::HistoryStore::openForReading(path);
        tools::history::HistoryFilter filter;
        filter.dataId = dataId;
        // A reading whose image gives no record is passed over, so the replay can be shorter than
        // the history.
        store.forEach(filter, [&](const tools::history::StoredReading& reading) {
            if (const auto record = recordOf(reading.image.data(), reading.image.size()))
                blocks.push_back(registersOf(*record));
            return true;
        });
    } catch (const tools::history::HistoryError& error) {
        throw std::invalid_argument(error.what());
    }
    if (blocks.empty())
        throw std::invalid_argument(path + ": holds no meter readings to replay" +
                                    (dataId ? " of dataId " + std::to_string(*dataId) : std::string()));
    return blocks;
}

}  // namespace meter_sim
