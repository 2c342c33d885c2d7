// The bench tools as a user runs them: meter-sim on a pseudo-terminal pair,
// bench-host on the other end, each a process of its own.
#pragma once

#include "tests/support/process.h"
#include "framework/json.h"
#include "tests/support/temp_files.h"
#include "tools/history/history_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// meter-sim with `args`, and the device it serves. When it goes, the test
// fails if a process the test did not start holds its line: a test reaches
// only the meters it made.
class MeterSim {
public:
    explicit MeterSim(std::vector<std::string> args = {});
    ~MeterSim();
    MeterSim(const MeterSim&) = delete;
    MeterSim& operator=(const MeterSim&) = delete;
    const std::string& port() const { return path; }
    Process& process() { return *sim; }

private:
    std::unique_ptr<Process> sim;
    std::string path;
};

// Processes outside this test's own process tree that hold `device` open,
// each as "pid command line".
std::vector<std::string> strangersHolding(const std::string& device);

std::vector<std::string> benchHost(std::vector<std::string> args);

// Input that never starts a run: one message naming it, exit code 2, and
// nothing on standard output. Each family of options has its table.
struct BadInput {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const BadInput& input, std::ostream* out);

class BenchHostBadInput : public ::testing::TestWithParam<BadInput> {};

// The readings a history file holds; 0 where it cannot be read yet.
std::size_t storedReadings(const std::string& path);
// When each reading a history file holds was taken, in seconds since the
// epoch to the millisecond, in the order they were stored.
std::vector<double> takenAt(const std::string& history);
// Every reading a history file holds, as stored, in that order.
std::vector<tools::history::StoredReading> storedRows(const std::string& history);

// The master end of a pseudo-terminal the test made and holds, standing for
// someone else's line.
class PseudoTerminal {
public:
    // One whose slave is `path`, as soon as that number is free again;
    // nothing if another process takes it first or `limit` passes.
    static std::unique_ptr<PseudoTerminal> numbered(const std::string& path, std::chrono::milliseconds limit);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Whether anything has written to the line.
    bool received() const;

private:
    PseudoTerminal(int master, int slave) : master(master), slave(slave) {}
    int master;
    int slave;
};

// Expects the reading a device published to hold the meter's `values`
// (58 registers from address 25), each signal under its own name.
void expectValuesOf(const Json::Value& reading, const std::vector<std::uint16_t>& values, const std::string& who);

// The summary line bench-host ends with for a meter ("LABEL: 5 readings in
// 7 polls, 2 time-outs"), without the label; empty if there is none.
std::string summaryOf(const std::string& err, const std::string& meter);

// A register file holding `values` (58 of them) as a JSON array.
std::string registerFileText(const std::vector<std::uint16_t>& values);

// Unit u's block: every register apart from every other unit's, so that a
// reading handed to the wrong meter shows.
std::vector<std::uint16_t> unitValues(int unit);
// A register file of each of `units`' own block, for meter-sim --registers.
std::string perUnitRegisters(const std::vector<int>& units);
