// The command line of every tool: what each kind of value takes, said in
// plain words in --help and in a refusal, and the exit codes scripts
// expect.
#pragma once

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace tools::line {

// Parses the command line: 0 after --help, --version or
// --bash-completion, 2 for bad usage (CLI11's own codes are not what
// scripts expect); -1 to go on.
int parseCommandLine(CLI::App& app, int argc, char** argv);

// Runs a tool's command; what it throws becomes one line on standard error,
// "program: what", and the exit code: 2 where it is one of `BadInput` (bad
// usage or input: nothing was done), 1 for anything else.
template <typename... BadInput, typename Command>
int withExitCode(const char* program, const Command& command)
{
    try {
        return command();
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return (... || (dynamic_cast<const BadInput*>(&error) != nullptr)) ? 2 : 1;
    }
}

// A bash completion script for `app`, made from its own options: those of
// each subcommand, and a value completed as a file, a device or one of its
// choices where the option's type names them.
std::string bashCompletion(const CLI::App& app);

// A whole number from `least` to `most` (no upper bound when `most` is 0):
// "takes a whole number of 1 or more, not '0'".
CLI::Validator wholeNumber(long least, long most = 0);
// A number of seconds from `least` to `most`, fractions allowed.
CLI::Validator seconds(double least, double most);
// A Modbus unit id.
CLI::Validator unitId();
// One of `words`: "takes on or off, not 'maybe'".
CLI::Validator oneOf(const std::vector<std::string>& words);

// The project's version, as --version says it.
extern const char* const kVersion;

}  // namespace tools::line
