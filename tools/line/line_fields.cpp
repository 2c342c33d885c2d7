#include "tools/line/line_fields.h"

#include "tools/serial/gateway.h"
#include "tools/line/json_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace tools::line {

namespace {

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// The field must be an element of kLineFields itself, not a copy, because the index is the
// distance from the table's start.
std::size_t indexOf(const LineField& field) { return static_cast<std::size_t>(&field - kLineFields.data()); }

// Lets the option accept "e" for "E"; the JSON path does not use it and takes capitals only.
std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string bauds()
{
    std::string list;
    for (const int baud : standardBauds())
        list += (list.empty() ? "" : ", ") + std::to_string(baud);
    return list;
}

}  // namespace

// The pointer leads into the table, so it can be given to indexOf. An unknown name gives nullptr.
const LineField* findLineField(const std::string& member)
{
    for (const LineField& field : kLineFields)
        if (member == field.member)
            return &field;
    return nullptr;
}

const std::vector<int>& standardBauds()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<int> bauds{110,    300,    600,    1200,   2400,   4800,   9600,   19200,
                                        38400,  57600,  115200, 230400, 460800, 500000, 576000, 921600};
    return bauds;
}

std::optional<std::string> applyLineField(const LineField& field, const Json::Value& value, serial::LineSettings& line)
{
    const std::string range = number(field.least) + " to " + number(field.most);
    switch (field.kind) {
    case FieldKind::Path:
        if (!value.isString())
            return mustBe("a device path", value);
        if (value.asString().empty())
            return std::string("must be a device path, not an empty string");
        if (serial::namesGateway(value.asString())) {
            try {
                serial::parseGateway(value.asString());
            } catch (const std::invalid_argument& error) {
                return std::string("names no gateway: ") + error.what();
            }
        }
        line.port = value.asString();
        return std::nullopt;
    case FieldKind::Parity: {
        const std::string parity = value.isString() ? value.asString() : "";
        if (parity != "N" && parity != "E" && parity != "O")
            return mustBe("\"N\", \"E\" or \"O\"", value);
        line.parity = parity == "E" ? serial::Parity::Even : parity == "O" ? serial::Parity::Odd : serial::Parity::None;
        return std::nullopt;
    }
    case FieldKind::Rts: {
        const std::string rts = value.isString() ? value.asString() : "";
        if (rts != "up" && rts != "down")
            return mustBe("\"up\" or \"down\"", value);
        line.rts = rts == "up" ? serial::Rts::Up : serial::Rts::Down;
        return std::nullopt;
    }
    case FieldKind::Flag:
        if (!value.isBool())
            return mustBe("true or false", value);
        line.debug = value.asBool();
        return std::nullopt;
    case FieldKind::Seconds:
        if (!value.isNumeric() || value.isBool() || !(value.asDouble() >= field.least && value.asDouble() <= field.most))
            return mustBe("a number of seconds from " + range, value);
        line.timeout = value.asDouble();
        return std::nullopt;
    case FieldKind::Baud: {
        const auto& all = standardBauds();
        if (!value.isNumeric() || value.isBool())
            return mustBe("a number", value);
        if (!isWhole(value) || std::find(all.begin(), all.end(), value.asInt()) == all.end())
            return mustBe("a standard line speed (" + bauds() + ")", value);
        line.*field.whole = value.asInt();
        return std::nullopt;
    }
    case FieldKind::Whole:
        if (!isWhole(value) || value.asInt() < field.least || value.asInt() > field.most)
            return mustBe("a whole number from " + range, value);
        line.*field.whole = value.asInt();
        return std::nullopt;
    }
    return std::string("is not a line setting");
}

std::optional<std::string> applyLineField(const LineField& field, const std::string& text, serial::LineSettings& line)
{
    Json::Value value;
    switch (field.kind) {
    case FieldKind::Path:
    case FieldKind::Rts:
        value = text;
        break;
    case FieldKind::Parity:
        value = upper(text);
        break;
    case FieldKind::Flag:
        value = text != "false";
        break;
    case FieldKind::Baud:
    case FieldKind::Whole:
    case FieldKind::Seconds: {
        // The whole text is the number, as a file would hold it; another
        // text is named as it was typed.
        std::istringstream in(text);
        double parsed = 0;
        if (!(in >> parsed) || !(in >> std::ws).eof() || !std::isfinite(parsed)) {
            const auto problem = applyLineField(field, Json::Value(text), line);
            const std::string typed = problem ? problem->substr(0, problem->rfind(", not ")) : "must be a number";
            return typed + ", not '" + text + "'";
        }
        value = parsed;
        if (field.kind != FieldKind::Seconds && std::floor(parsed) == parsed && std::fabs(parsed) < 1e9)
            value = static_cast<int>(parsed);
        break;
    }
    }
    return applyLineField(field, value, line);
}

// Every Whole row counts as serial, so a new whole-number setting is refused on gateway lines
// unless this test changes. The path, the timeout and the flag apply to both.
bool serialOnly(const LineField& field)
{
    return field.kind == FieldKind::Baud || field.kind == FieldKind::Parity || field.kind == FieldKind::Whole ||
           field.kind == FieldKind::Rts;
}

std::optional<std::string> refusedOnGateway(const LineField& field, const serial::LineSettings& line)
{
    if (!serialOnly(field) || !serial::namesGateway(line.port))
        return std::nullopt;
    return "does not apply to the line of a gateway (" + line.port +
           "): the gateway's own serial settings give the meters' speed and framing; leave it out";
}

std::string textOf(const LineField& field, const serial::LineSettings& line)
{
    switch (field.kind) {
    case FieldKind::Path: return line.port;
    case FieldKind::Baud:
    case FieldKind::Whole: return std::to_string(line.*field.whole);
    case FieldKind::Parity: return std::string(1, serial::parityLetter(line.parity));
    case FieldKind::Seconds: return number(line.timeout);
    case FieldKind::Rts: return line.rts == serial::Rts::Up ? "up" : line.rts == serial::Rts::Down ? "down" : "";
    case FieldKind::Flag: return line.debug ? "true" : "";
    }
    return "";
}

std::vector<std::string> argumentsFor(const serial::LineSettings& line, const std::vector<std::string>& members,
                                      bool changedOnly)
{
    const serial::LineSettings defaults;
    std::vector<std::string> args;
    for (const std::string& member : members) {
        const LineField* field = findLineField(member);
        if (field == nullptr)
            continue;
        const std::string value = textOf(*field, line);
        if (value.empty() || (changedOnly && value == textOf(*field, defaults)))
            continue;
        args.push_back(field->option);
        if (field->kind != FieldKind::Flag)
            args.push_back(value);
    }
    return args;
}

void LineOptions::add(CLI::App& app, const serial::LineSettings& defaults, std::vector<std::string> members)
{
    for (const LineField& field : kLineFields) {
        if (!members.empty() && std::find(members.begin(), members.end(), field.member) == members.end())
            continue;
        const std::size_t k = indexOf(field);
        if (field.kind == FieldKind::Flag) {
            options[k] = app.add_flag(field.option, flags[k], field.help);
            continue;
        }
        const std::string fallback = textOf(field, defaults);
        const std::string help = std::string(field.help) + (fallback.empty() ? "" : " (default " + fallback + ")");
        CLI::Validator check(
            [&field](std::string& text) {
                serial::LineSettings scratch;
                const auto problem = applyLineField(field, text, scratch);
                return problem ? *problem : std::string();
            },
            "", field.member);
        const char* type = field.kind == FieldKind::Path      ? "DEV"
                           : field.kind == FieldKind::Parity  ? "N|E|O"
                           : field.kind == FieldKind::Rts     ? "up|down"
                           : field.kind == FieldKind::Seconds ? "SECONDS"
                                                              : "N";
        options[k] = app.add_option(field.option, texts[k], help)->check(check)->type_name(type);
    }
}

void LineOptions::applyTo(serial::LineSettings& line) const
{
    for (const LineField& field : kLineFields) {
        if (!given(field.member))
            continue;
        const std::size_t k = indexOf(field);
        if (field.kind == FieldKind::Flag)
            line.debug = flags[k];
        else
            applyLineField(field, texts[k], line);
    }
}

bool LineOptions::given(const std::string& member) const
{
    const LineField* field = findLineField(member);
    // The entry is null for a field that add left out, so asking about it is allowed and answers
    // false. The count means something only after parsing.
    const CLI::Option* option = field == nullptr ? nullptr : options[indexOf(*field)];
    return option != nullptr && option->count() > 0;
}

bool LineOptions::anyGiven(const std::vector<std::string>& except) const
{
    // Fields named in `except` are passed over even when given, so a caller can ask whether
    // anything besides them was set.
    for (const LineField& field : kLineFields)
        if (std::find(except.begin(), except.end(), field.member) == except.end() && given(field.member))
            return true;
    return false;
}

}  // namespace tools::line
