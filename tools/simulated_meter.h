// A three-phase meter that lives in the bench host's process: it answers
// register reads with steady, slowly drifting values, as a meter on a quiet
// line would.
#pragma once

#include "host/transport.h"

#include <cstdint>
#include <mutex>

class SimulatedMeter : public host::Transport {
public:
    // The registers the meter has: addresses 25 to 82.
    static constexpr int kFirstAddress = 25;
    static constexpr int kRegisters = 58;

    std::optional<std::vector<std::uint16_t>> readRegisters(int address, int count) override;

private:
    std::uint16_t registerAt(int address) const;

    std::mutex mutex;
    std::uint32_t reads = 0;
};
