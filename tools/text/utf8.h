// UTF-8, as every text the tools show or read must be: a name from a site
// file, a port, a parameter of a request. One rule for the files that are
// read and for the JSON and the exposition that are written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tools::text {

// The byte of `text` where it stops being UTF-8 (a stray byte, a sequence
// cut short or too long, a surrogate), if it does.
std::optional<std::size_t> notUtf8At(std::string_view text);

// `text` with each byte that is not UTF-8 written as U+FFFD, the
// replacement character; `text` itself where it is UTF-8.
std::string utf8Safe(std::string_view text);

}  // namespace tools::text
