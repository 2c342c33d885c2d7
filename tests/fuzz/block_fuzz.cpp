// A block's bytes as a file could hold them: whatever they are, unpacking
// gives readings or refuses them, and readings it gives pack again to the
// same readings. The input is the unpacked bytes; it is compressed and its
// checksum made, as a file whose checksum was rewritten to fit would hold.
#include "tools/history/reading_block.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    uLongf bound = compressBound(static_cast<uLong>(size));
    std::vector<unsigned char> body(bound);
    if (compress2(body.data(), &bound, data, static_cast<uLong>(size), 1) != Z_OK)
        return 0;
    body.resize(bound);
    const auto checksum = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    std::vector<tools::history::StoredReading> readings;
    try {
        readings = tools::history::unpackReadings(body.data(), body.size(), size, checksum);
    } catch (const tools::history::BlockDamaged&) {
        return 0;
    }
    // Packing needs one source and one size: what parsed always is.
    const auto again = tools::history::packReadings(readings);
    const auto back = tools::history::unpackReadings(again.body.data(), again.body.size(), again.size, again.checksum);
    if (back.size() != readings.size())
        std::abort();
    for (std::size_t k = 0; k < back.size(); ++k)
        if (!tools::history::sameReading(back[k], readings[k]))
            std::abort();
    return 0;
}
