// A whole number in a text as the tools write one: an optional minus and
// decimal digits, with no sign, space, leading zero or "-0" another
// spelling of the same number would have. One rule for a request's ids, a
// port and a fault's counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tools::text {

// The number `text` is, whole, if it is one that fits 64 bits.
std::optional<std::int64_t> wholeNumber(std::string_view text);

}  // namespace tools::text
