#include "tools/line/line_fields.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <sstream>

namespace tools {

namespace {

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string defaultOf(const LineField& field, const host::LineSettings& line)
{
    switch (field.kind) {
    case FieldKind::Path: return line.port;
    case FieldKind::Baud: return std::to_string(line.baud);
    case FieldKind::Parity: return std::string(1, host::parityLetter(line.parity));
    case FieldKind::Seconds: return number(line.timeout);
    case FieldKind::Whole:
        return std::to_string(field.member == std::string("dataBits") ? line.dataBits : line.stopBits);
    }
    return "";
}

std::size_t indexOf(const LineField& field) { return static_cast<std::size_t>(&field - kLineFields.data()); }

}  // namespace

std::string lineFieldNames()
{
    std::string names;
    for (const LineField& field : kLineFields)
        names += (names.empty() ? "" : ", ") + std::string(field.member);
    return names;
}

const LineField* findLineField(const std::string& member)
{
    for (const LineField& field : kLineFields)
        if (member == field.member)
            return &field;
    return nullptr;
}

const std::vector<int>& standardBauds()
{
    static const std::vector<int> bauds{110,    300,    600,    1200,   2400,   4800,
                                        9600,   19200,  38400,  57600,  115200, 230400,
                                        460800, 500000, 576000, 921600};
    return bauds;
}

std::optional<std::string> applyLineField(const LineField& field, const Json::Value& value, host::LineSettings& line)
{
    switch (field.kind) {
    case FieldKind::Path:
        if (!value.isString() || value.asString().empty())
            return std::string("must be a device path");
        line.port = value.asString();
        return std::nullopt;
    case FieldKind::Parity: {
        const std::string parity = value.isString() ? value.asString() : "";
        if (parity != "N" && parity != "E" && parity != "O")
            return std::string("must be \"N\", \"E\" or \"O\"");
        line.parity = parity == "E" ? host::Parity::Even : parity == "O" ? host::Parity::Odd : host::Parity::None;
        return std::nullopt;
    }
    case FieldKind::Seconds:
        if (!value.isNumeric() || !(value.asDouble() >= field.least && value.asDouble() <= field.most))
            return "must be a number of seconds from " + number(field.least) + " to " + number(field.most);
        line.timeout = value.asDouble();
        return std::nullopt;
    case FieldKind::Baud: {
        const auto& bauds = standardBauds();
        if (!value.isInt() || std::find(bauds.begin(), bauds.end(), value.asInt()) == bauds.end())
            return std::string("is not a standard line speed (1200, 2400, 4800, 9600, 19200, 38400, ...)");
        line.baud = value.asInt();
        return std::nullopt;
    }
    case FieldKind::Whole:
        if (!value.isInt() || value.asInt() < field.least || value.asInt() > field.most)
            return "must be a whole number from " + number(field.least) + " to " + number(field.most);
        (field.member == std::string("dataBits") ? line.dataBits : line.stopBits) = value.asInt();
        return std::nullopt;
    }
    return std::string("is not a line setting");
}

std::optional<std::string> applyLineField(const LineField& field, const std::string& text, host::LineSettings& line)
{
    Json::Value value;
    switch (field.kind) {
    case FieldKind::Path:
        value = text;
        break;
    case FieldKind::Parity: {
        std::string upper = text;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        value = upper;
        break;
    }
    case FieldKind::Baud:
    case FieldKind::Whole:
    case FieldKind::Seconds: {
        // The whole text is the number, as a file would hold it.
        std::istringstream in(text);
        double parsed = 0;
        if (!(in >> parsed) || !(in >> std::ws).eof() || !std::isfinite(parsed))
            return field.kind == FieldKind::Seconds ? "must be a number of seconds" : "must be a whole number";
        if (field.kind == FieldKind::Seconds)
            value = parsed;
        else if (std::floor(parsed) == parsed && std::fabs(parsed) < 1e9)
            value = static_cast<int>(parsed);
        else
            return std::string("must be a whole number");
        break;
    }
    }
    return applyLineField(field, value, line);
}

void LineOptions::add(CLI::App& app, const host::LineSettings& defaults, std::vector<std::string> members)
{
    for (const LineField& field : kLineFields) {
        if (!members.empty() && std::find(members.begin(), members.end(), field.member) == members.end())
            continue;
        const std::string fallback = defaultOf(field, defaults);
        const std::string help = std::string(field.help) + (fallback.empty() ? "" : " (default " + fallback + ")");
        CLI::Validator check(
            [&field](std::string& text) {
                host::LineSettings scratch;
                const auto problem = applyLineField(field, text, scratch);
                return problem ? text + " " + *problem : std::string();
            },
            "", field.member);
        const char* type = field.kind == FieldKind::Path      ? "DEV"
                           : field.kind == FieldKind::Parity  ? "N|E|O"
                           : field.kind == FieldKind::Seconds ? "SECONDS"
                                                              : "N";
        options[indexOf(field)] = app.add_option(field.option, texts[indexOf(field)], help)->check(check)->type_name(type);
    }
}

void LineOptions::applyTo(host::LineSettings& line) const
{
    for (const LineField& field : kLineFields)
        if (given(field.member))
            applyLineField(field, texts[indexOf(field)], line);
}

bool LineOptions::given(const std::string& member) const
{
    const LineField* field = findLineField(member);
    const CLI::Option* option = field == nullptr ? nullptr : options[indexOf(*field)];
    return option != nullptr && option->count() > 0;
}

bool LineOptions::anyGiven(const std::vector<std::string>& except) const
{
    for (const LineField& field : kLineFields)
        if (std::find(except.begin(), except.end(), field.member) == except.end() && given(field.member))
            return true;
    return false;
}

int parseCommandLine(CLI::App& app, int argc, char** argv)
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
