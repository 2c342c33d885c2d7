#include "tools/history/minute_aggregates.h"

#include "meter/record_image.h"
#include "tools/history/reading_block.h"
#include "tools/reading/quantities.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tools::history {

namespace {

constexpr std::size_t kRows = kMeterSignals.size();
// A reading's spread as stored: how many it stands for, then each row's
// least, last and most count.
constexpr std::size_t kSpreadBytes = 4 + 6 * kRows;

std::int64_t minuteOf(std::int64_t epoch)
{
    const std::int64_t minute = epoch / 60 * 60;
    return minute > epoch ? minute - 60 : minute;
}

struct Minute {
    std::int64_t start = 0;
    const StoredReading* last = nullptr;
    MinuteSpread spread;
    std::array<std::uint64_t, kRows> sums{};
};

StoredReading aggregateOf(const Minute& minute)
{
    StoredReading aggregate = *minute.last;
    auto record = *recordOf(aggregate.image.data(), aggregate.image.size());
    RegisterBlock registers = registersOf(record);
    for (std::size_t row = 0; row < kRows; ++row) {
        if (reading::counts(reading::viewOf(row).dimension))
            continue;  // a counter's minute is where it stood at its end
        const double mean = static_cast<double>(minute.sums[row]) / static_cast<double>(minute.spread.readings);
        registers[kMeterSignals[row].index] = static_cast<std::uint16_t>(std::lround(mean));
    }
    setRegisters(record, registers);
    const auto image = imageOf(record);
    aggregate.image.assign(image.begin(), image.end());
    aggregate.minute = minute.spread;
    return aggregate;
}

void put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        out[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(value >> (8 * k));
}

// What an aggregate's image holds of a row (its mean, a counter's last): a
// minute's least, last and most lie near it, and are stored as how far,
// which is a byte or two that compress well.
std::uint16_t meanOf(const StoredReading& aggregate, std::size_t row)
{
    if (aggregate.image.size() != kRecordImageSize)
        return 0;
    return imageRegister(aggregate.image.data(), kMeterSignals[row].index);
}

// Where the low byte of the `k`th of `n` aggregates' `column` (least, last,
// most) of `row` is stored: after the counts, the low bytes of every column
// and row, then their high bytes, which are mostly 0.
std::size_t lowByte(std::size_t n, std::size_t column, std::size_t row, std::size_t k)
{
    return 4 * n + (column * kRows + row) * n + k;
}

std::uint32_t get32(const unsigned char* in)
{
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k)
        value |= static_cast<std::uint32_t>(in[k]) << (8 * k);
    return value;
}

}  // namespace

std::vector<StoredReading> minuteAggregates(const std::vector<StoredReading>& readings)
{
    std::vector<StoredReading> aggregates;
    std::vector<Minute> open;  // minutes by their start, as readings come in order of rows
    const auto close = [&] {
        std::sort(open.begin(), open.end(), [](const Minute& a, const Minute& b) { return a.last->row < b.last->row; });
        for (const Minute& minute : open)
            aggregates.push_back(aggregateOf(minute));
        open.clear();
    };
    for (const StoredReading& reading : readings) {
        const auto record = recordOf(reading.image.data(), reading.image.size());
        if (!record || !reading.readingEpoch) {
            // Not a meter's record: kept as it is, in its place.
            close();
            aggregates.push_back(reading);
            continue;
        }
        const std::int64_t start = minuteOf(*reading.readingEpoch);
        auto minute = std::find_if(open.begin(), open.end(), [&](const Minute& m) { return m.start == start; });
        if (minute == open.end()) {
            minute = open.insert(open.end(), Minute{});
            minute->start = start;
            minute->spread.least.fill(0xffff);
        }
        const RegisterBlock registers = registersOf(*record);
        for (std::size_t row = 0; row < kRows; ++row) {
            const std::uint16_t count = registers[kMeterSignals[row].index];
            minute->spread.least[row] = std::min(minute->spread.least[row], count);
            minute->spread.most[row] = std::max(minute->spread.most[row], count);
            minute->spread.last[row] = count;
            minute->sums[row] += count;
        }
        ++minute->spread.readings;
        minute->last = &reading;
    }
    close();
    return aggregates;
}

std::vector<unsigned char> packSpreads(const std::vector<StoredReading>& aggregates)
{
    // Column by column: a quantity's least counts of consecutive minutes are
    // much alike, and compress as such.
    const std::size_t n = aggregates.size();
    std::vector<unsigned char> plain(n * kSpreadBytes);
    for (std::size_t k = 0; k < n; ++k) {
        const MinuteSpread spread = aggregates[k].minute.value_or(MinuteSpread{});
        put32(plain, 4 * k, static_cast<std::uint32_t>(spread.readings));
        const std::array<const std::array<std::uint16_t, kRows>*, 3> columns{&spread.least, &spread.last, &spread.most};
        for (std::size_t column = 0; column < columns.size(); ++column)
            for (std::size_t row = 0; row < kRows; ++row) {
                const std::size_t at = lowByte(n, column, row, k);
                const auto away = static_cast<std::uint16_t>((*columns[column])[row] - meanOf(aggregates[k], row));
                plain[at] = static_cast<unsigned char>(away);
                plain[at + 3 * kRows * n] = static_cast<unsigned char>(away >> 8);
            }
    }
    uLongf bound = compressBound(static_cast<uLong>(plain.size()));
    std::vector<unsigned char> packed(bound + 4);
    if (compress2(packed.data(), &bound, plain.data(), static_cast<uLong>(plain.size()), 6) != Z_OK)
        throw std::runtime_error("cannot compress the spreads of a block of minutes");
    packed.resize(bound + 4);
    put32(packed, bound, static_cast<std::uint32_t>(crc32(0, packed.data(), static_cast<uInt>(bound))));
    return packed;
}

void unpackSpreads(const unsigned char* bytes, std::size_t size, std::vector<StoredReading>& aggregates)
{
    if (bytes == nullptr || size < 4)
        throw BlockDamaged("its minutes' spreads are missing");
    if (static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(size - 4))) != get32(bytes + size - 4))
        throw BlockDamaged("its minutes' spreads do not match their checksum");
    const std::size_t n = aggregates.size();
    std::vector<unsigned char> plain(n * kSpreadBytes);
    uLongf unpacked = static_cast<uLongf>(plain.size());
    if (uncompress(plain.data(), &unpacked, bytes, static_cast<uLong>(size - 4)) != Z_OK || unpacked != plain.size())
        throw BlockDamaged("its minutes' spreads are not of its readings");
    for (std::size_t k = 0; k < n; ++k) {
        MinuteSpread spread;
        spread.readings = get32(plain.data() + 4 * k);
        const std::array<std::array<std::uint16_t, kRows>*, 3> columns{&spread.least, &spread.last, &spread.most};
        for (std::size_t column = 0; column < columns.size(); ++column)
            for (std::size_t row = 0; row < kRows; ++row) {
                const unsigned char* at = plain.data() + lowByte(n, column, row, k);
                (*columns[column])[row] =
                    static_cast<std::uint16_t>((at[0] | at[3 * kRows * n] << 8) + meanOf(aggregates[k], row));
            }
        if (spread.readings > 0)
            aggregates[k].minute = spread;
    }
}

}  // namespace tools::history
