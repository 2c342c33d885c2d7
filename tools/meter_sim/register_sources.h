// Where a simulated meter's register values come from: a meter that drifts
// slowly about plausible three-phase values, fixed values from a file, or
// the readings of a history file. Each read of the block takes the next
// values.
#pragma once

#include "meter/record_image.h"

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

// Steady values that wobble by a count or two; the energies count up. The
// meter at `position` on its bus (0 for the first) has values of its own,
// apart from every other meter's in every register: three counts apart in
// the published ones, a thousand in the energies, and the unit id in the
// rest.
class DriftingMeter : public RegisterSource {
public:
    explicit DriftingMeter(int position = 0, int unit = 1) : position(position), unit(unit) {}
    RegisterBlock next() override;

private:
    int position;
    int unit;
    std::uint32_t reads = 0;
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
