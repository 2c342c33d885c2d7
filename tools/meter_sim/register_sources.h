// Where a simulated meter's register values come from: a meter of a site,
// whose power follows the day, fixed values from a file, or the readings of
// a history file. Each read of the block takes the next values.
#pragma once

#include "meter/record_image.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace meter_sim {

class RegisterSource {
public:
    virtual ~RegisterSource() = default;
    // The values to serve for the next read of the block.
    virtual RegisterBlock next() = 0;
};

// A meter as a site has one, its registers scaled as such meters scale
// them (examples/meter-sim.profile.json says so): voltages in tenths of a
// volt, currents in hundredths of an ampere, powers in watts (the device
// shows kW), power factors in thousandths, energies in watt hours (the
// device shows kWh, a 16-bit register that wraps) and frequency in
// hundredths of a hertz. The power follows a day's curve by the local time,
// low at night and highest after noon, with a little noise; the energies
// count what that power delivers over the time between reads; voltages and
// frequency keep close to nominal with small noise. The meter at `position`
// on its bus (0 for the first) stays apart from every other meter at the
// same moment in every register (the unit id fills those the device does
// not publish), so that a reading handed to the wrong device shows.
class SiteMeter : public RegisterSource {
public:
    explicit SiteMeter(int position = 0, int unit = 1);
    RegisterBlock next() override;
    // The values read at `hour` of the local day (0 to 24), `elapsed` after
    // the read before: what next() serves at the clock's time, and what a
    // benchmark makes a year of without waiting for it.
    RegisterBlock at(double hour, std::optional<std::chrono::duration<double>> elapsed);

private:
    // Uniform in [-amplitude, amplitude], the same sequence every run.
    double noise(double amplitude);

    int position;
    int unit;
    std::uint32_t seed;
    double activeWattHours = 0;
    double reactiveVarHours = 0;
    std::optional<std::chrono::steady_clock::time_point> lastRead;
};

// The same values at every read.
class FixedRegisters : public RegisterSource {
public:
    explicit FixedRegisters(const RegisterBlock& values) : values(values) {}
    RegisterBlock next() override { return values; }

private:
    RegisterBlock values;
};

// The register blocks of the readings in a history file, one per read, in
// their order and then from the start again.
class ReplayedRegisters : public RegisterSource {
public:
    explicit ReplayedRegisters(std::vector<RegisterBlock> blocks) : blocks(std::move(blocks)) {}
    RegisterBlock next() override;

private:
    std::vector<RegisterBlock> blocks;
    std::size_t at = 0;
};

// The blocks stored in a history file, of one meter (`dataId`) or all;
// throws std::invalid_argument when it is not one or holds no meter record
// (of that meter).
std::vector<RegisterBlock> loadReplay(const std::string& path, std::optional<std::int64_t> dataId = std::nullopt);

// A register file: one block for every unit, or a block per unit.
struct RegisterFile {
    std::optional<RegisterBlock> everyUnit;
    std::map<int, RegisterBlock> byUnit;
};

// Reads a register file. A block is a JSON array of 58 numbers (addresses
// 25 to 82 in order), or an object from address to value in which missing
// addresses hold 0; the file is a block, or an object from unit id to
// block. Throws std::invalid_argument saying what is wrong and where.
RegisterFile loadRegisterFile(const std::string& path);

}  // namespace meter_sim
