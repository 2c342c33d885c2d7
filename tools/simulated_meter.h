// Where the simulated meter's register values come from: a meter that
// drifts slowly about plausible three-phase values, or fixed values from a
// file. Each read of the block takes the next values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The meter's holding registers: addresses 25 to 82.
constexpr int kSimFirstAddress = 25;
constexpr int kSimRegisters = 58;

using RegisterBlock = std::array<std::uint16_t, kSimRegisters>;

class RegisterSource {
public:
    virtual ~RegisterSource() = default;
    // The values to serve for the next read of the block.
    virtual RegisterBlock next() = 0;
};

// Steady values that wobble by a count or two; the energies count up.
class DriftingMeter : public RegisterSource {
public:
    RegisterBlock next() override;

private:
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

// The blocks stored in a history file; throws std::invalid_argument when
// it is not one or holds no meter record.
std::vector<RegisterBlock> loadReplay(const std::string& path);

// Reads a register file: a JSON array of 58 numbers (addresses 25 to 82 in
// order), or an object from address to value in which missing addresses
// hold 0. Throws std::invalid_argument saying what is wrong and where.
RegisterBlock loadRegisterFile(const std::string& path);
