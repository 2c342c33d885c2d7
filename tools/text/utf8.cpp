/*
 * Walks a text one UTF-8 sequence at a time. Both public functions rely on the same decoder, so
 * what notUtf8At() accepts utf8Safe() returns unchanged. A length of 0 marks a bad byte: the check
 * stops there, while the repair replaces it and goes on.
 */
#include "tools/text/utf8.h"

namespace tools::text {

namespace {

// The length of the UTF-8 sequence at `at`, or 0 where there is none.
std::size_t sequenceAt(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The size test keeps the loop below inside the text. Leads 0xC0 and 0xC1 could only spell
    // ASCII in two bytes.
    if (length == 0 || at + length > text.size() || (length == 2 && lead < 0xC2))
        return 0;
    // The mask keeps the lead's payload bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    unsigned long code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    // Too long a form, a surrogate, or beyond the last code point.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

std::optional<std::size_t> notUtf8At(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceAt(text, at);
        if (length == 0)
            return at;
        at += length;
    }
    return std::nullopt;
}

std::string utf8Safe(std::string_view text)
{
    if (!notUtf8At(text))
        return std::string(text);
    std::string safe;
    safe.reserve(text.size() + 8);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) {
            safe += "\xEF\xBF\xBD";
            // Just one byte is skipped, so a valid character right after a broken sequence
            // survives.
            ++at;
            continue;
        }
        safe.append(text, at, length);
        at += length;
    }
    return safe;
}

}  // namespace tools::text
