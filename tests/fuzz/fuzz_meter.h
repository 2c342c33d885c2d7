// What the fuzz targets share: the built library loaded as the host loads
// it, a meter made by it with a scripted line, and a clock that moves a
// second per reading so that every reading is published.
#pragma once

#include "framework/kvel_device.h"
#include "host/harness.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

struct Meter {
    std::unique_ptr<KvelSPDevice> device;
    std::shared_ptr<host::ScriptedTransport> line;
};

Meter newMeter();

// A completed reading of these 58 registers, through the line.
void readRegisters(Meter& meter, const std::vector<std::uint16_t>& registers);

// The 801 answer with a buffer of the size it asks for.
std::string snapshotText(KvelSPDevice& device);

// The text as JSON; a text that is not JSON is a finding.
Json::Value parse(const std::string& text);

// Ends the run as a finding: libFuzzer keeps the input.
[[noreturn]] void finding(const std::string& what);

}  // namespace fuzz
