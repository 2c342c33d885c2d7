// The serial line's settings as command-line options, named as the usual
// Modbus tools name them, for every tool that opens a line.
#pragma once

#include "host/serial_transport.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <string>

namespace tools {

// Speeds termios offers; libmodbus would quietly use 9600 for any other.
inline const std::vector<int>& standardBauds()
{
    static const std::vector<int> bauds{110,    300,    600,    1200,   2400,   4800,
                                        9600,   19200,  38400,  57600,  115200, 230400,
                                        460800, 500000, 576000, 921600};
    return bauds;
}

struct LineOptions {
    host::LineSettings settings;
    int baud = 0;  // 0: the tool's default
    std::string parity = "N";

    // `withUnit` false: for tools that choose the unit themselves.
    void add(CLI::App& app, bool withUnit = true, const std::string& baudDefault = "9600")
    {
        app.add_option("--baud", baud, "line speed in baud (default " + baudDefault + ")")
            ->check(CLI::IsMember(standardBauds()))
            ->type_name("N");
        app.add_option("--parity", parity, "parity: N (none), E (even) or O (odd)")
            ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case))
            ->capture_default_str();
        app.add_option("--data-bits", settings.dataBits, "data bits")
            ->check(CLI::Range(5, 8))
            ->capture_default_str();
        app.add_option("--stop-bits", settings.stopBits, "stop bits")
            ->check(CLI::Range(1, 2))
            ->capture_default_str();
        if (withUnit)
            app.add_option("--unit", settings.unit, "Modbus unit id (slave address)")
                ->check(CLI::Range(1, 247))
                ->capture_default_str();
    }

    // The settings once the command line is parsed.
    host::LineSettings resolve(int defaultBaud) const
    {
        host::LineSettings line = settings;
        line.baud = baud != 0 ? baud : defaultBaud;
        line.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity.at(0))));
        return line;
    }
};

// Parses the command line with the usual exit codes: 0 after --help, 2 for
// bad usage (CLI11's own codes are not what scripts expect).
inline int parseCommandLine(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& help) {
        app.exit(help);
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << app.get_name() << ": " << error.what() << "\n"
                  << "Run with --help for the options.\n";
        return 2;
    }
    return -1;
}

}  // namespace tools
