/*
 * Reads a JSON file under strict rules and supplies the wording for faults in its values.
 * readJsonFile goes through stages (the file itself, comments, syntax, then UTF-8), and each
 * throws FileError with the path in front, so a value that is returned has passed them all. The
 * other public functions work on values already read and return text or a yes or no instead of
 * throwing. unknownKey leans on nearestOf for its suggestion, and mustBe on describe for what was
 * found.
 */
#include "tools/line/json_rules.h"

#include "tools/text/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tools::line {

namespace {

// The lambda takes an unsigned char because tolower is undefined for a negative char, which bytes
// above 127 can be.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Edits (a character put in, left out, changed, or two swapped) from one
// text to the other.
std::size_t distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the number of edits between the first i characters of `a` and the first j of `b`.
    // Against an empty text that is simply the length, which fills the first row and column.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours in each other's place count as one edit instead of two: "prot" to
            // "port" costs 1. The guards on i and j keep the look two places back inside the
            // table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The place of the first comment outside a string, "line L, column C", or
// empty: jsoncpp's strict mode still takes a comment after a value.
std::string firstComment(const std::string& text)
{
    bool inString = false;
    int line = 1, column = 1;
    for (std::size_t at = 0; at < text.size(); ++at, ++column) {
        const char c = text[at];
        if (c == '\n') {
            ++line;
            // The loop's own step raises this to 1 for the first character of the next line.
            column = 0;
            continue;
        }
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string. The column moves along with it.
            if (c == '\\')
                ++at, ++column;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '/' && at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '*'))
            return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }
    return "";
}

// The first key or text of `value` that is not UTF-8, said with its place.
std::string firstNotUtf8(const Json::Value& value, const std::string& place)
{
    const auto said = [](const std::string& where, const std::string& text, std::size_t at) {
        char byte[8];
        // Without the cast a byte above 127 could be sign-extended and print as eight hex digits.
        // The buffer holds the four characters and the closing null.
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[at]));
        return where + ": not UTF-8 (byte " + std::to_string(at + 1) + " of the text is " + byte +
               "): save the file as UTF-8";
    };
    if (value.isString()) {
        const std::string text = value.asString();
        // The local variable does not hide the namespace here, as a name before "::" is looked up
        // only among namespaces and types.
        if (const auto at = text::notUtf8At(text))
            return said(place, text, *at);
    }
    if (value.isObject())
        for (const std::string& key : value.getMemberNames()) {
            // The key is checked before it becomes part of a place, and a bad one is called "a
            // key", so its broken bytes stay out of the message.
            if (const auto at = text::notUtf8At(key))
                return said(place + (place.empty() ? "" : ": ") + "a key", key, *at);
            // Places grow on the way down: a "name" in the first item of "meters" is
            // "meters[0].name". The root's place is empty, so its keys get no leading dot.
            const std::string inner = firstNotUtf8(value[key], place.empty() ? key : place + "." + key);
            if (!inner.empty())
                return inner;
        }
    if (value.isArray())
        for (Json::ArrayIndex k = 0; k < value.size(); ++k) {
            const std::string inner = firstNotUtf8(value[k], place + "[" + std::to_string(k) + "]");
            if (!inner.empty())
                return inner;
        }
    return "";
}

}  // namespace

std::string nearestOf(const std::string& word, const std::vector<std::string>& known)
{
    // The same word in other letters' case first; then the fewest edits,
    // two at most.
    for (const std::string& candidate : known)
        if (lower(candidate) == lower(word))
            return candidate;
    std::string nearest;
    // Starting at 3 with a strict "<" allows at most two edits. Among equally near words the first
    // in `known` wins, so the order of that list matters.
    std::size_t best = 3;
    for (const std::string& candidate : known) {
        const std::size_t edits = distance(lower(word), lower(candidate));
        if (edits < best) {
            best = edits;
            nearest = candidate;
        }
    }
    return nearest;
}

Json::Value readJsonFile(const std::string& path)
{
    // Asked before opening, because a folder can open as a stream on some systems and would then
    // look like an empty file.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw FileError(path + ": cannot be read: " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw FileError(path + ": is a folder, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError(path + ": cannot be read: " + std::strerror(errno));
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The raw text is searched before parsing, since the parser would accept some comments without
    // a word.
    if (const std::string place = firstComment(text); !place.empty())
        throw FileError(path + ": not strict JSON (no comments, no commas after the last item, no key twice): " + place +
                        ": a comment; JSON has none, so other programs that read the file would refuse it");
    std::istringstream parsed(text);
    Json::CharReaderBuilder builder;
    // No comments, no trailing commas, no key twice, nothing after the
    // value: what other programs that read the file would take too.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Set after strictMode, which writes into the same settings and could otherwise overwrite it.
    builder["allowTrailingCommas"] = false;
    Json::Value value;
    std::string errors;
    if (!Json::parseFromStream(builder, parsed, &value, &errors)) {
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
        // The final line break leaves a ": " at the end, and the dropped star leaves a blank in
        // front.
        while (!said.empty() && (said.back() == ' ' || said.back() == ':' || said.back() == ';'))
            said.pop_back();
        while (!said.empty() && said.front() == ' ')
            said.erase(0, 1);
        // An error that ends in a full stop and is followed by another leaves ".;  " between them,
        // which is closed up to "; ".
        for (auto at = said.find(".;  "); at != std::string::npos; at = said.find(".;  "))
            said.replace(at, 4, "; ");
        throw FileError(path + ": not strict JSON (no comments, no commas after the last item, no key twice): " + said);
    }
    // Every name and text a page, a broker or Prometheus may show.
    if (const std::string bad = firstNotUtf8(value, ""); !bad.empty())
        throw FileError(path + ": " + bad);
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
        // The default 6 digits would show 1234567 as 1.23457e+06. With 15, whole numbers of that
        // size stay readable and 1.1 still prints as 1.1.
        text.precision(15);
        text << value.asDouble();
        return "the number " + text.str();
    }
    }
    return "a value";
}

// The text overload of applyLineField cuts this sentence at ", not ", so a change of wording here
// has to be made there too.
std::string mustBe(const std::string& expected, const Json::Value& value)
{
    return "must be " + expected + ", not " + describe(value);
}

bool isWhole(const Json::Value& value)
{
    // A boolean is ruled out by name, so that true cannot pass for 1.
    if (value.isBool() || !value.isNumeric())
        return false;
    const double number = value.asDouble();
    // 3.0 counts as whole. The limits are those of int, so a caller may use asInt once this
    // returns true.
    return std::floor(number) == number && number >= INT_MIN && number <= INT_MAX;
}

std::string unknownKey(const Json::Value& object, const std::string& place, const std::vector<std::string>& known)
{
    // Something other than an object gives no complaint here; the caller has to report the wrong
    // type itself.
    if (!object.isObject())
        return "";
    for (const std::string& key : object.getMemberNames()) {
        if (std::find(known.begin(), known.end(), key) != known.end())
            continue;
        // With a near key only that one is suggested; otherwise the message lists every known key.
        // Only the first unknown member is reported.
        const std::string nearest = nearestOf(key, known);
        std::string names;
        for (const std::string& candidate : known)
            names += (names.empty() ? "" : ", ") + candidate;
        return place + ": unknown key \"" + key + "\"" +
               (nearest.empty() ? " (the keys here: " + names + ")" : " (did you mean \"" + nearest + "\"?)");
    }
    return "";
}

}  // namespace tools::line
