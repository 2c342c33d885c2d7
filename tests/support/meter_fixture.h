// A meter made by the built library, opened as the controller opens it,
// with the host stand-in recording what the meter asks of it.
#pragma once

#include "framework/kvel_device.h"
#include "host/harness.h"
#include "host/plugin_library.h"
#include "tests/support/built_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// The library under test.
const host::PluginLibrary& plugin();

// 2020-12-31 23:59:58 UTC.
constexpr std::time_t kNewYearsEve = 1609459198;

class MeterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts the current script in force (after changing `script`).
    void applyScript();

    // One polling cycle answered with `registers`.
    void completeRound(const std::vector<std::uint16_t>& registers);

    // Code 801 with a buffer of exactly the size needed.
    std::string snapshotText();
    // Code 803, read back as the address it answers.
    const Json::Value* snapshotObject();

    std::unique_ptr<KvelSPDevice> meter;
    std::shared_ptr<host::ScriptedTransport> transport;
    host::DeviceScript script;
};

// A register block in which register k holds value(k).
template <typename F>
std::vector<std::uint16_t> registerBlock(F value)
{
    std::vector<std::uint16_t> block;
    for (int k = 0; k < 58; ++k)
        block.push_back(static_cast<std::uint16_t>(value(k)));
    return block;
}

// What `action` printed on standard output (the device's own lines).
template <typename Action>
std::string printed(Action&& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// The last call named `op`; fails the test if there is none.
host::Call lastCall(const std::string& op);
