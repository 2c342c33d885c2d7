// A serial line's settings as the tools take them: one table of fields,
// named as the usual Modbus tools name them on the command line and as the
// configuration files name them, each checked by the same rule wherever it
// comes from, and written back as command-line arguments from the same
// table.
#pragma once

#include "framework/json.h"
#include "tools/serial/line_settings.h"

#include <CLI/CLI.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tools::line {

enum class FieldKind { Path, Baud, Parity, Whole, Seconds, Rts, Flag };

struct LineField {
    const char* member;  // in a configuration file: "dataBits"
    const char* option;  // on the command line: "--data-bits"
    const char* help;
    FieldKind kind;
    double least = 0, most = 0;                        // for whole numbers and seconds
    int serial::LineSettings::*whole = nullptr;          // for baud and whole numbers
};

constexpr std::array<LineField, 8> kLineFields{{
    {"port", "--port",
     "serial device of the line, e.g. /dev/ttyUSB0, or its gateway: tcp://HOST[:PORT] (Modbus TCP, port 502 unless "
     "given) or rtu-over-tcp://HOST:PORT",
     FieldKind::Path},
    {"baud", "--baud", "line speed in baud", FieldKind::Baud, 0, 0, &serial::LineSettings::baud},
    {"parity", "--parity", "parity: N (none), E (even) or O (odd)", FieldKind::Parity},
    {"dataBits", "--data-bits", "data bits", FieldKind::Whole, 5, 8, &serial::LineSettings::dataBits},
    {"stopBits", "--stop-bits", "stop bits", FieldKind::Whole, 1, 2, &serial::LineSettings::stopBits},
    {"timeout", "--timeout", "seconds a reply may take to begin", FieldKind::Seconds, 0.01, 60},
    {"rts", "--rts", "drive RTS for an RS-485 transceiver: up or down while sending", FieldKind::Rts},
    {"debug", "--debug", "print every frame sent and received", FieldKind::Flag},
}};

const LineField* findLineField(const std::string& member);

// Speeds termios offers; libmodbus would quietly use 9600 for any other.
const std::vector<int>& standardBauds();

// Sets `field` of `line` from a configuration's value, or from a command
// line's text; nothing, or what is wrong with the value ("must be ...").
std::optional<std::string> applyLineField(const LineField& field, const Json::Value& value,
                                          serial::LineSettings& line);
std::optional<std::string> applyLineField(const LineField& field, const std::string& text,
                                          serial::LineSettings& line);

// Whether the field is a serial port's alone (speed, framing, RTS), which a
// gateway's line does not have.
bool serialOnly(const LineField& field);
// Nothing, or why `field`, given, does not fit `line`: a serial setting on
// a gateway's line ("does not apply to the line of a gateway ...").
std::optional<std::string> refusedOnGateway(const LineField& field, const serial::LineSettings& line);

// The field's value in `line` as the command line writes it; empty for a
// flag that is off or an RTS left alone.
std::string textOf(const LineField& field, const serial::LineSettings& line);

// The command-line arguments that give `line` the fields of `members`,
// those equal to the defaults left out when `changedOnly`.
std::vector<std::string> argumentsFor(const serial::LineSettings& line, const std::vector<std::string>& members,
                                      bool changedOnly = false);

// The line fields on a command line, as given there.
class LineOptions {
public:
    LineOptions() = default;
    // The command line keeps the addresses of the texts.
    LineOptions(const LineOptions&) = delete;
    LineOptions& operator=(const LineOptions&) = delete;

    // Adds the fields of `members` (all by default) to `app`, their help
    // naming the defaults of `defaults`.
    void add(CLI::App& app, const serial::LineSettings& defaults, std::vector<std::string> members = {});

    // The fields the command line gave, applied over `line`.
    void applyTo(serial::LineSettings& line) const;
    bool given(const std::string& member) const;
    // The command line gave any field but those of `except`.
    bool anyGiven(const std::vector<std::string>& except = {}) const;

private:
    std::array<std::string, kLineFields.size()> texts;
    std::array<bool, kLineFields.size()> flags{};
    std::array<CLI::Option*, kLineFields.size()> options{};
};

}  // namespace tools::line
