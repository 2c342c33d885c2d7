// The bench tools as a user runs them: meter-sim on a pseudo-terminal pair,
// bench-host on the other end, each a process of its own.
#pragma once

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// meter-sim with `args`, and the device it serves.
class MeterSim {
public:
    explicit MeterSim(std::vector<std::string> args = {});
    const std::string& port() const { return path; }
    Process& process() { return *sim; }

private:
    std::unique_ptr<Process> sim;
    std::string path;
};

std::vector<std::string> benchHost(std::vector<std::string> args);

// A file the test writes, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& contents, const std::string& suffix = "");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return name; }

private:
    std::string name;
};

// A fresh path for a link meter-sim makes; removed with the object.
class TempLink {
public:
    TempLink() : placeholder("") { name = placeholder.path() + ".tty"; }
    ~TempLink();
    TempLink(const TempLink&) = delete;
    TempLink& operator=(const TempLink&) = delete;
    const std::string& path() const { return name; }

private:
    TempFile placeholder;
    std::string name;
};

// A register file holding `values` (58 of them) as a JSON array.
std::string registerFileText(const std::vector<std::uint16_t>& values);
