#include "tools/line/json_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tools::line {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Edits (a character put in, left out, changed, or two swapped) from one
// text to the other.
std::size_t distance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

Json::Value readJsonFile(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw FileError(path + ": cannot be read: " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw FileError(path + ": is a folder, not a file");
    std::ifstream in(path);
    if (!in)
        throw FileError(path + ": cannot be read: " + std::strerror(errno));
    Json::CharReaderBuilder builder;
    // No comments, no trailing commas, no key twice, nothing after the
    // value: what other programs that read the file would take too.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["allowTrailingCommas"] = false;
    Json::Value value;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors)) {
        // jsoncpp's "* Line 1, Column 32\n  Missing '}'..." on one line.
        std::string said;
        for (std::size_t at = 0; at < errors.size(); ++at) {
            if (errors[at] == '\n') {
                while (at + 1 < errors.size() && errors[at + 1] == ' ')
                    ++at;
                said += at + 1 < errors.size() && errors[at + 1] == '*' ? "; " : ": ";
            } else if (errors[at] != '*' || (at > 0 && errors[at - 1] != '\n')) {
                said += errors[at];
            }
        }
        while (!said.empty() && (said.back() == ' ' || said.back() == ':' || said.back() == ';'))
            said.pop_back();
        while (!said.empty() && said.front() == ' ')
            said.erase(0, 1);
        for (auto at = said.find(".;  "); at != std::string::npos; at = said.find(".;  "))
            said.replace(at, 4, "; ");
        throw FileError(path + ": not strict JSON (no comments, no commas after the last item, no key twice): " + said);
    }
    return value;
}

std::string describe(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::stringValue: return "the string \"" + value.asString() + "\"";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
        std::ostringstream text;
        text.precision(15);
        text << value.asDouble();
        return "the number " + text.str();
    }
    }
    return "a value";
}

std::string mustBe(const std::string& expected, const Json::Value& value)
{
    return "must be " + expected + ", not " + describe(value);
}

bool isWhole(const Json::Value& value)
{
    if (value.isBool() || !value.isNumeric())
        return false;
    const double number = value.asDouble();
    return std::floor(number) == number && number >= INT_MIN && number <= INT_MAX;
}

std::string unknownKey(const Json::Value& object, const std::string& place, const std::vector<std::string>& known)
{
    if (!object.isObject())
        return "";
    for (const std::string& key : object.getMemberNames()) {
        if (std::find(known.begin(), known.end(), key) != known.end())
            continue;
        std::string nearest;
        std::size_t best = 3;  // further than two edits away is no suggestion
        for (const std::string& candidate : known) {
            const std::size_t edits = lower(candidate) == lower(key) ? 0 : distance(key, candidate);
            if (edits < best) {
                best = edits;
                nearest = candidate;
            }
        }
        std::string names;
        for (const std::string& candidate : known)
            names += (names.empty() ? "" : ", ") + candidate;
        return place + ": unknown key \"" + key + "\"" +
               (nearest.empty() ? " (the keys here: " + names + ")" : " (did you mean \"" + nearest + "\"?)");
    }
    return "";
}

}  // namespace tools::line
