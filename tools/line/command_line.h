// The command line of every tool, with the exit codes scripts expect.
#pragma once

#include <CLI/CLI.hpp>

namespace tools::line {

// Parses the command line: 0 after --help or --version, 2 for bad usage
// (CLI11's own codes are not what scripts expect); -1 to go on.
int parseCommandLine(CLI::App& app, int argc, char** argv);

}  // namespace tools::line
