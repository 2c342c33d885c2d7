/*
 * Parses with from_chars, then writes the value back and compares, which turns away spellings such
 * as "007" and "-0" that parse all the same.
 */
#include "tools/text/whole_number.h"

#include <charconv>
#include <string>

namespace tools::text {

std::optional<std::int64_t> wholeNumber(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || std::to_string(value) != text)
        return std::nullopt;
    return value;
}

}  // namespace tools::text
