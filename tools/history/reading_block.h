// A meter's readings of one closed hour, packed into one block: what a year
// of a site is kept as. Each column (row ids, times, each 16-bit word of the
// image) is written as the change from the reading before, the columns one
// after the other, and the whole compressed: a quantity that moves little
// costs a byte or less a reading. Every field comes back bit for bit, the
// texts too; a checksum over the stored bytes finds any change on the disk.
#pragma once

#include "tools/history/history_store.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::history {

// A block whose bytes are not what was packed; what() says what was found.
class BlockDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PackedBlock {
    std::vector<unsigned char> body;  // compressed
    std::size_t size = 0;             // unpacked
    std::uint32_t checksum = 0;       // CRC-32 of the body
};

// Readings of one source (device type, data id, port, unit, profile, image
// size), in the order of their rows, each with its time as seconds.
PackedBlock packReadings(const std::vector<StoredReading>& readings);
// Throws BlockDamaged where the body is not of the checksum, does not
// unpack to `size` bytes, or they do not parse.
std::vector<StoredReading> unpackReadings(const unsigned char* body, std::size_t bodySize, std::size_t size,
                                          std::uint32_t checksum);

// A reading's every field, as one CRC-32: what a recent row is checked by.
std::uint32_t readingChecksum(const StoredReading& reading);

// Whether two readings may share a block.
bool sameSource(const StoredReading& a, const StoredReading& b);
// Whether a reading came back as it went in, every field of it.
bool sameReading(const StoredReading& a, const StoredReading& b);

}  // namespace tools::history
