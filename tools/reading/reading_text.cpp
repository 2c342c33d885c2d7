#include "tools/reading/reading_text.h"

#include "tools/reading/reading.h"
#include "tools/text/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tools::reading {

Json::Value parseSnapshot(const std::string& snapshotText)
{
    Json::CharReaderBuilder reader;
    Json::Value snapshot;
    std::string errors;
    std::istringstream in(snapshotText);
    if (!Json::parseFromStream(reader, in, &snapshot, &errors) || !snapshot.isObject())
        throw std::runtime_error("the meter's snapshot (code 801) is not a JSON object: " + errors);
    return snapshot;
}

std::string written(const Json::Value& value, bool indented)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    writer["indentation"] = indented ? "  " : "";
    return Json::writeString(writer, value);
}

std::string jsonString(std::string_view given)
{
    // A text that is not UTF-8 (a port, a request's parameter) would make
    // the whole document none.
    const std::string safe = text::notUtf8At(given) ? text::utf8Safe(given) : std::string();
    const std::string_view text = safe.empty() ? given : std::string_view(safe);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

void appendNumber(std::string& out, double value)
{
    // A whole count, as most of a meter's are: its digits and ".0", as
    // %.17g writes it.
    if (value == static_cast<double>(static_cast<long long>(value)) && value > -1e15 && value < 1e15) {
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(value));
        out.append(digits, static_cast<std::size_t>(written.ptr - digits));
        out += ".0";
        return;
    }
    char text[40];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
    const std::size_t size = static_cast<std::size_t>(written.ptr - text);
    out.append(text, size);
    if (std::memchr(text, '.', size) == nullptr && std::memchr(text, 'e', size) == nullptr)
        out += ".0";
}

namespace {

// The value of each hex digit, -1 for any other byte.
constexpr auto kHexDigits = [] {
    std::array<signed char, 256> digits{};
    for (auto& digit : digits)
        digit = -1;
    for (int k = 0; k < 10; ++k)
        digits['0' + k] = static_cast<signed char>(k);
    for (int k = 0; k < 6; ++k) {
        digits['a' + k] = static_cast<signed char>(10 + k);
        digits['A' + k] = static_cast<signed char>(10 + k);
    }
    return digits;
}();

// The four hex digits at `at`, or -1.
long hexAt(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return -1;
    long value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int digit = kHexDigits[static_cast<unsigned char>(text[k])];
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Writes the UTF-8 form of `code` at `out`; returns where it ended.
char* putUtf8(char* out, long code)
{
    if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
    return out;
}

}  // namespace

std::string withUtf8Names(std::string_view text)
{
    // A character's UTF-8 takes no more bytes than its escape: the text
    // is written in place, in one buffer, and cut to its length after.
    std::string out(text.size(), '\0');
    char* to = out.data();
    std::size_t at = 0;
    while (at < text.size()) {
        // Up to the next escape as it stands.
        const void* found = std::memchr(text.data() + at, '\\', text.size() - at);
        const std::size_t escape = found == nullptr ? text.size() : static_cast<const char*>(found) - text.data();
        std::memcpy(to, text.data() + at, escape - at);
        to += escape - at;
        at = escape;
        if (at >= text.size())
            break;
        if (at + 1 >= text.size()) {
            *to++ = text[at++];
            continue;
        }
        // An escape: the pair is copied as it stands unless it is a
        // character beyond ASCII (or a surrogate pair of one).
        long code = text[at + 1] == 'u' ? hexAt(text, at + 2) : -1;
        std::size_t length = 6;
        if (code >= 0xD800 && code < 0xDC00 && at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
            const long low = hexAt(text, at + 8);
            code = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : -1;
            length = 12;
        }
        if (code < 0x80 || (code >= 0xD800 && code < 0xE000)) {
            *to++ = text[at];
            *to++ = text[at + 1];
            at += 2;
            continue;
        }
        to = putUtf8(to, code);
        at += length;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

std::string compactText(const std::string& snapshotText)
{
    // A device writes the same names in the same order at every reading:
    // each string of the text that holds an escape is rewritten once per
    // line thread and after that found at its place in the text. Outside
    // its strings JSON has no escapes, so this is withUtf8Names of the
    // whole text.
    thread_local std::vector<std::pair<std::string, std::string>> known;  // by place among the escaped strings
    std::string_view text(snapshotText);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::string line;
    line.reserve(text.size());
    std::size_t at = 0;
    std::size_t place = 0;
    const auto find = [&](char c, std::size_t from, std::size_t to) {
        const void* found = std::memchr(text.data() + from, c, to - from);
        return found == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    };
    while (at < text.size()) {
        const std::size_t open = find('"', at, text.size());
        line.append(text, at, open - at);
        if (open == text.size())
            break;
        // The closing quote: one not escaped by the backslash before it.
        std::size_t close = find('"', open + 1, text.size());
        while (close < text.size()) {
            std::size_t backslashes = 0;
            while (text[close - 1 - backslashes] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0)
                break;
            close = find('"', close + 1, text.size());
        }
        if (close == text.size())  // not JSON after all: rewritten as it stands
            return withUtf8Names(text);
        const std::string_view string = text.substr(open, close + 1 - open);
        if (find('\\', open, close) == close) {
            line.append(string);
        } else {
            if (place >= known.size())
                known.resize(place + 1);
            auto& [escaped, plain] = known[place];
            if (escaped != string) {
                escaped = std::string(string);
                plain = withUtf8Names(string);
            }
            line.append(plain);
            ++place;
        }
        at = close + 1;
    }
    return line;
}

std::string recordLine(const MirovantPowerMeter_Data_t& record, const Values& values)
{
    // The members in the order jsoncpp writes an object's, by the bytes of
    // their names, each name written once. -1 is the time.
    struct Member {
        std::string name;  // quoted, with its colon
        int row;
    };
    static const std::vector<Member> members = [] {
        std::vector<std::pair<std::string, int>> all{{kReadingTimeKey, -1}};
        for (std::size_t row = 0; row < kMeterSignals.size(); ++row)
            all.emplace_back(kMeterSignals[row].key, static_cast<int>(row));
        std::sort(all.begin(), all.end());
        std::vector<Member> sorted;
        for (const auto& [name, row] : all)
            sorted.push_back({jsonString(name) + ":", row});
        return sorted;
    }();
    std::string line;
    line.reserve(1024);
    line += '{';
    for (const Member& member : members) {
        if (line.size() > 1)
            line += ',';
        line += member.name;
        if (member.row < 0)
            line += jsonString(readingTimeText(record.time));
        else
            appendNumber(line, values[static_cast<std::size_t>(member.row)]);
    }
    line += '}';
    return line;
}

std::string envelope(const MeterIdentity& meter, std::string_view reading)
{
    std::string line;
    line.reserve(meter.envelopeHead().size() + reading.size() + 1);
    line += meter.envelopeHead();
    line += reading;
    line += '}';
    return line;
}

std::string indentedEnvelope(const MeterIdentity& meter, const std::string& snapshotText, bool raw)
{
    // Written by hand in the envelope's order, which jsoncpp's sorted
    // objects would not keep.
    std::string reading = raw ? jsonString(snapshotText) : written(parseSnapshot(snapshotText), true);
    std::string indented;
    for (const char c : reading) {
        indented += c;
        if (c == '\n')
            indented += "  ";
    }
    return "{\n  \"port\": " + jsonString(meter.port) + ",\n  \"unit\": " + std::to_string(meter.unit) +
           ",\n  \"dataId\": " + std::to_string(meter.dataId) + ",\n  \"reading\": " + indented + "\n}";
}

}  // namespace tools::reading
