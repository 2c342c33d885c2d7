#include "tools/line/command_line.h"

#include "host/line_settings.h"

#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>

namespace tools::line {

const char* const kVersion = MPM_VERSION;

namespace {

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// The whole text as a number, or nothing.
std::optional<double> parsed(const std::string& text)
{
    std::istringstream in(text);
    double value = 0;
    if (text.empty() || !(in >> value) || !(in >> std::ws).eof() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

int parseCommandLine(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << "\n";
        return 0;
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

CLI::Validator wholeNumber(long least, long most)
{
    const std::string rule = most == 0 ? "a whole number of " + std::to_string(least) + " or more"
                                       : "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
    return CLI::Validator(
        [least, most, rule](std::string& text) {
            const auto value = parsed(text);
            if (!value || std::floor(*value) != *value || *value < static_cast<double>(least) ||
                (most != 0 && *value > static_cast<double>(most)) || *value > 9e18)
                return "takes " + rule + ", not '" + text + "'";
            return std::string();
        },
        "", rule);
}

CLI::Validator seconds(double least, double most)
{
    const std::string rule = "a number of seconds from " + number(least) + " to " + number(most);
    return CLI::Validator(
        [least, most, rule](std::string& text) {
            const auto value = parsed(text);
            if (!value || *value < least || *value > most)
                return "takes " + rule + ", not '" + text + "'";
            return std::string();
        },
        "", rule);
}

CLI::Validator unitId()
{
    const std::string rule = "unit ids, each " + host::kUnitIds.rule() + ", as 3 or 1,2,5";
    return CLI::Validator(
        [rule](std::string& text) {
            const auto value = parsed(text);
            if (!value || std::floor(*value) != *value || !host::kUnitIds.contains(static_cast<long>(*value)))
                return "takes " + rule + ", not '" + text + "'";
            return std::string();
        },
        "", rule);
}

}  // namespace tools::line
