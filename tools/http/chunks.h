// The framing of a chunked answer (HTTP/1.1): each piece after its size in
// hexadecimal, and an empty chunk at the end.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tools::http {

inline std::string chunkOf(std::string_view data)
{
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk = size;
    chunk.append(data);
    chunk += "\r\n";
    return chunk;
}

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace tools::http
