#include "tools/simulated_meter.h"

namespace {

// Nominal raw counts by register address. Voltages in volts, currents in
// amperes, powers and energies in thousandths, power factors in thousandths
// of unity and frequency in hundredths of a hertz.
std::uint16_t nominal(int address)
{
    switch (address) {
    case 25: case 26: case 27: return 230;            // phase voltages
    case 28: case 29: case 30: return 398;            // line voltages
    case 31: return 12; case 32: return 11; case 33: return 13;  // phase currents
    case 34: return 8100;                             // total active power
    case 35: return 1900;                             // total reactive power
    case 36: return 8320;                             // total apparent power
    case 37: case 38: case 39: return 2700;           // phase active powers
    case 40: case 41: case 42: return 630;            // phase reactive powers
    case 43: case 44: case 45: return 2773;           // phase apparent powers
    case 46: case 47: case 48: return 974;            // phase power factors
    case 49: return 52000;                            // active energy
    case 50: return 11000;                            // reactive energy
    case 51: return 974;                              // total power factor
    case 52: return 5000;                             // frequency
    case 53: return 12;                               // average current
    default: return 0;                                // not published
    }
}

}  // namespace

std::uint16_t SimulatedMeter::registerAt(int address) const
{
    const std::uint16_t base = nominal(address);
    // Energies count up; everything else wobbles by a count or two.
    if (address == 49 || address == 50)
        return static_cast<std::uint16_t>(base + reads);
    const int wobble = static_cast<int>((reads + static_cast<std::uint32_t>(address)) % 3) - 1;
    return base == 0 ? 0 : static_cast<std::uint16_t>(base + wobble);
}

std::optional<std::vector<std::uint16_t>> SimulatedMeter::readRegisters(int address, int count)
{
    if (address < kFirstAddress || count <= 0 || address + count > kFirstAddress + kRegisters)
        return std::nullopt;  // a real meter answers such a read with an exception
    std::lock_guard<std::mutex> lock(mutex);
    ++reads;
    std::vector<std::uint16_t> values;
    for (int a = address; a < address + count; ++a)
        values.push_back(registerAt(a));
    return values;
}
