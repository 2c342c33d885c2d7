// A serial line's settings as the tools take them: one table of fields,
// named as the usual Modbus tools name them on the command line and as the
// configuration files name them, each checked by the same rule wherever it
// comes from.
#pragma once

#include "framework/json.h"
#include "host/line_settings.h"

#include <CLI/CLI.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tools {

enum class FieldKind { Path, Baud, Parity, Whole, Seconds };

struct LineField {
    const char* member;  // in a configuration file: "dataBits"
    const char* option;  // on the command line: "--data-bits"
    const char* help;
    FieldKind kind;
    double least = 0, most = 0;  // for whole numbers and seconds
};

constexpr std::array<LineField, 6> kLineFields{{
    {"port", "--port", "serial device of the line, e.g. /dev/ttyUSB0", FieldKind::Path},
    {"baud", "--baud", "line speed in baud", FieldKind::Baud},
    {"parity", "--parity", "parity: N (none), E (even) or O (odd)", FieldKind::Parity},
    {"dataBits", "--data-bits", "data bits", FieldKind::Whole, 5, 8},
    {"stopBits", "--stop-bits", "stop bits", FieldKind::Whole, 1, 2},
    {"timeout", "--timeout", "seconds a reply may take to begin", FieldKind::Seconds, 0.01, 60},
}};

// "port, baud, parity, dataBits, stopBits, timeout"
std::string lineFieldNames();
const LineField* findLineField(const std::string& member);

// Speeds termios offers; libmodbus would quietly use 9600 for any other.
const std::vector<int>& standardBauds();

// Sets `field` of `line` from a configuration's value, or from a command
// line's text; nothing, or what is wrong with the value ("must be ...").
std::optional<std::string> applyLineField(const LineField& field, const Json::Value& value,
                                          host::LineSettings& line);
std::optional<std::string> applyLineField(const LineField& field, const std::string& text,
                                          host::LineSettings& line);

// The line fields on a command line, as given there.
class LineOptions {
public:
    LineOptions() = default;
    // The command line keeps the addresses of the texts.
    LineOptions(const LineOptions&) = delete;
    LineOptions& operator=(const LineOptions&) = delete;

    // Adds the fields of `members` (all by default) to `app`, their help
    // naming the defaults of `defaults`.
    void add(CLI::App& app, const host::LineSettings& defaults, std::vector<std::string> members = {});

    // The fields the command line gave, applied over `line`.
    void applyTo(host::LineSettings& line) const;
    bool given(const std::string& member) const;
    // The command line gave any field but those of `except`.
    bool anyGiven(const std::vector<std::string>& except = {}) const;

private:
    std::array<std::string, kLineFields.size()> texts;
    std::array<CLI::Option*, kLineFields.size()> options{};
};

// Parses the command line with the usual exit codes: 0 after --help, 2 for
// bad usage (CLI11's own codes are not what scripts expect); -1 to go on.
int parseCommandLine(CLI::App& app, int argc, char** argv);

}  // namespace tools
