// What a meter's readings become once they are older than the run keeps
// them: one reading a minute that stands for the minute. Its image is the
// minute's last reading with each quantity's mean register count in place,
// an energy counter's last count left as it was, so that every reader, chart
// and export takes it as it takes a reading; what the minute spread over
// (how many readings, each quantity's least, last and most) is kept beside
// it.
#pragma once

#include "tools/history/history_store.h"

#include <cstdint>
#include <vector>

namespace tools::history {

// Readings of one source (reading_block.h's sameSource), in the order of
// their rows, each with its time: one aggregate a minute by UTC, in the
// order of the minutes' last readings, each with the row of that reading.
std::vector<StoredReading> minuteAggregates(const std::vector<StoredReading>& readings);

// The spreads of aggregates, packed (compressed, then a CRC-32 of what is
// stored), and unpacked into readings that lack them; BlockDamaged where
// the bytes are not what was packed or are not of as many readings.
std::vector<unsigned char> packSpreads(const std::vector<StoredReading>& aggregates);
void unpackSpreads(const unsigned char* bytes, std::size_t size, std::vector<StoredReading>& aggregates);

}  // namespace tools::history
