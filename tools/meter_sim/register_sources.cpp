#include "tools/meter_sim/register_sources.h"

#include "framework/json.h"
#include "tools/history/history_store.h"
#include "tools/serial/line_settings.h"
#include "tools/line/json_rules.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace meter_sim {

namespace {

// Nominal raw counts from address 25. Voltages in volts, currents in
// amperes, powers and energies in thousandths, power factors in thousandths
// of unity and frequency in hundredths of a hertz; addresses 54 to 82 are
// not published and read 0.
constexpr std::array<std::uint16_t, 29> kNominal{{
    230, 230, 230,     // phase voltages
    398, 398, 398,     // line voltages
    12, 11, 13,        // phase currents
    8100, 1900, 8320,  // total active, reactive and apparent power
    2700, 2700, 2700,  // phase active powers
    630, 630, 630,     // phase reactive powers
    2773, 2773, 2773,  // phase apparent powers
    974, 974, 974,     // phase power factors
    52000, 11000,      // active and reactive energy
    974,               // total power factor
    5000,              // frequency
    12,                // average current
}};
constexpr int kActiveEnergy = 24;
constexpr int kReactiveEnergy = 25;
constexpr int kSpacing = 3;          // counts between two meters' steady values
constexpr int kEnergySpacing = 1000;  // and between their energies

std::invalid_argument fileError(const std::string& path, const std::string& what)
{
    return std::invalid_argument(path + ": " + what);
}

std::uint16_t registerValue(const std::string& path, const Json::Value& value, const std::string& where)
{
    if (!value.isNumeric() || !(value.asDouble() >= 0 && value.asDouble() <= 65535) ||
        std::floor(value.asDouble()) != value.asDouble())
        throw fileError(path, where + " must be a whole number from 0 to 65535");
    return static_cast<std::uint16_t>(value.asUInt());
}

}  // namespace

RegisterBlock DriftingMeter::next()
{
    RegisterBlock block{};
    block.fill(static_cast<std::uint16_t>(unit));
    for (std::size_t k = 0; k < kNominal.size(); ++k) {
        const int wobble = static_cast<int>((reads + kFirstRegister + k) % 3) - 1;
        block[k] = static_cast<std::uint16_t>(kNominal[k] + kSpacing * position + wobble);
    }
    // The energies wrap as a 16-bit counter does.
    for (const int energy : {kActiveEnergy, kReactiveEnergy})
        block[energy] = static_cast<std::uint16_t>(kNominal[energy] + kEnergySpacing * position + reads);
    ++reads;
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
        std::size_t used = 0;
        int address = -1;
        try {
            address = std::stoi(key, &used);
        } catch (const std::exception&) {
        }
        if (used != key.size() || address < kFirstRegister || address >= kFirstRegister + kRegisterCount)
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
        std::size_t used = 0;
        int unit = -1;
        try {
            unit = std::stoi(key, &used);
        } catch (const std::exception&) {
        }
        if (used != key.size() || !tools::serial::kUnitIds.contains(unit))
            throw fileError(path, "'" + key + "' is not a unit id: it must be " + tools::serial::kUnitIds.rule());
        file.byUnit[unit] = blockOf(path, root[key], "unit " + key + ": ");
    }
    return file;
}

RegisterBlock ReplayedRegisters::next()
{
    const RegisterBlock block = blocks[at];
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
