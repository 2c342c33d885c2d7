#include "tools/history/reading_block.h"

#include "meter/record_image.h"
#include "tools/reading/time_text.h"

#include <zlib.h>

#include <limits>

namespace tools::history {

namespace {

constexpr unsigned char kFormat = 1;

class Writer {
public:
    void byte(unsigned char value) { bytes.push_back(value); }
    void unsignedNumber(std::uint64_t value)
    {
        for (; value >= 0x80; value >>= 7)
            byte(static_cast<unsigned char>(value | 0x80));
        byte(static_cast<unsigned char>(value));
    }
    // Small either side of zero, small in bytes.
    void number(std::int64_t value)
    {
        const auto u = static_cast<std::uint64_t>(value);
        unsignedNumber((u << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
    }
    void text(const std::string& value)
    {
        unsignedNumber(value.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
    }
    std::vector<unsigned char> bytes;
};

class Reader {
public:
    Reader(const unsigned char* at, std::size_t size) : at(at), end(at + size) {}
    unsigned char byte()
    {
        if (at == end)
            throw BlockDamaged("it ends early");
        return *at++;
    }
    std::uint64_t unsignedNumber()
    {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const unsigned char next = byte();
            value |= static_cast<std::uint64_t>(next & 0x7f) << shift;
            if ((next & 0x80) == 0)
                return value;
        }
        throw BlockDamaged("a number runs on");
    }
    std::int64_t number()
    {
        const std::uint64_t u = unsignedNumber();
        return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
    }
    std::size_t length()
    {
        const std::uint64_t value = unsignedNumber();
        if (value > static_cast<std::uint64_t>(end - at))
            throw BlockDamaged("a length is past its end");
        return static_cast<std::size_t>(value);
    }
    std::string text()
    {
        const std::size_t size = length();
        std::string value(reinterpret_cast<const char*>(at), size);
        at += size;
        return value;
    }
    bool done() const { return at == end; }

private:
    const unsigned char* at;
    const unsigned char* end;
};

// A column's next value from its change; a damaged block may hold any
// change, which wraps rather than overflows.
std::int64_t plus(std::int64_t value, std::int64_t change)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) + static_cast<std::uint64_t>(change));
}

std::int64_t minus(std::int64_t value, std::int64_t before)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(before));
}

// The milliseconds a clock's time can hold, either side of 1970.
constexpr std::int64_t kLargestMillis = std::numeric_limits<std::int64_t>::max() / 1000000;

// What a field's text would be if it were only its number: the common case,
// which then costs nothing but a mark.
std::string savedTextOf(std::int64_t millis)
{
    return reading::utcMillis(reading::WallClock::time_point(std::chrono::milliseconds(millis)));
}

std::optional<std::int64_t> millisOf(const std::string& text)
{
    const auto at = reading::parseUtcMillis(text);
    if (!at)
        return std::nullopt;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    if (savedTextOf(millis) != text)
        return std::nullopt;
    return millis;
}

std::string readingTimeOf(const std::vector<unsigned char>& image)
{
    const auto record = recordOf(image.data(), image.size());
    return record ? reading::isoTime(record->time) : std::string();
}

// The image as columns of changes: for each 16-bit word (the registers and
// the time's year sit on even bytes), its change from the reading before,
// low bytes of all readings then high bytes; an odd last byte by itself.
void writeImages(Writer& out, const std::vector<StoredReading>& readings, std::size_t size)
{
    const std::size_t count = readings.size();
    for (std::size_t at = 0; at + 1 < size; at += 2) {
        std::vector<unsigned char> high(count);
        std::uint16_t before = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const auto& image = readings[k].image;
            const auto word = static_cast<std::uint16_t>(image[at] | image[at + 1] << 8);
            const auto change = static_cast<std::uint16_t>(word - before);
            out.byte(static_cast<unsigned char>(change & 0xff));
            high[k] = static_cast<unsigned char>(change >> 8);
            before = word;
        }
        out.bytes.insert(out.bytes.end(), high.begin(), high.end());
    }
    if (size % 2 == 1) {
        unsigned char before = 0;
        for (const StoredReading& reading : readings) {
            out.byte(static_cast<unsigned char>(reading.image[size - 1] - before));
            before = reading.image[size - 1];
        }
    }
}

void readImages(Reader& in, std::vector<StoredReading>& readings, std::size_t size)
{
    const std::size_t count = readings.size();
    for (StoredReading& reading : readings)
        reading.image.assign(size, 0);
    std::vector<unsigned char> low(count);
    for (std::size_t at = 0; at + 1 < size; at += 2) {
        for (std::size_t k = 0; k < count; ++k)
            low[k] = in.byte();
        std::uint16_t word = 0;
        for (std::size_t k = 0; k < count; ++k) {
            word = static_cast<std::uint16_t>(word + (low[k] | in.byte() << 8));
            readings[k].image[at] = static_cast<unsigned char>(word & 0xff);
            readings[k].image[at + 1] = static_cast<unsigned char>(word >> 8);
        }
    }
    if (size % 2 == 1) {
        unsigned char value = 0;
        for (StoredReading& reading : readings) {
            value = static_cast<unsigned char>(value + in.byte());
            reading.image[size - 1] = value;
        }
    }
}

}  // namespace

std::uint32_t readingChecksum(const StoredReading& reading)
{
    std::string fields = reading.deviceType + '\n' + std::to_string(reading.dataId) + '\n' + reading.readingTime + '\n' +
                         (reading.readingEpoch ? std::to_string(*reading.readingEpoch) : "-") + '\n' + reading.savedAt +
                         '\n' + reading.port + '\n' + (reading.unit ? std::to_string(*reading.unit) : "-") + '\n' +
                         (reading.profile ? std::to_string(*reading.profile) : "-") + '\n';
    fields.append(reading.image.begin(), reading.image.end());
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(fields.data()), static_cast<uInt>(fields.size())));
}

bool sameSource(const StoredReading& a, const StoredReading& b)
{
    return a.deviceType == b.deviceType && a.dataId == b.dataId && a.port == b.port && a.unit == b.unit &&
           a.profile == b.profile && a.image.size() == b.image.size();
}

bool sameReading(const StoredReading& a, const StoredReading& b)
{
    return a.row == b.row && a.readingTime == b.readingTime && a.readingEpoch == b.readingEpoch &&
           a.savedAt == b.savedAt && a.image == b.image && sameSource(a, b);
}

PackedBlock packReadings(const std::vector<StoredReading>& readings)
{
    Writer out;
    out.byte(kFormat);
    out.unsignedNumber(readings.size());
    if (!readings.empty()) {
        const StoredReading& first = readings.front();
        out.number(first.dataId);
        out.text(first.deviceType);
        out.text(first.port);
        out.byte(static_cast<unsigned char>((first.unit ? 1 : 0) | (first.profile ? 2 : 0)));
        if (first.unit)
            out.number(*first.unit);
        if (first.profile)
            out.number(*first.profile);
        out.unsignedNumber(first.image.size());
    }
    std::int64_t row = 0, epoch = 0, saved = 0;
    for (const StoredReading& reading : readings) {
        out.number(minus(reading.row, row));
        row = reading.row;
    }
    for (const StoredReading& reading : readings)
        out.byte(reading.readingEpoch ? 1 : 0);
    for (const StoredReading& reading : readings)
        if (reading.readingEpoch) {
            out.number(minus(*reading.readingEpoch, epoch));
            epoch = *reading.readingEpoch;
        }
    std::vector<std::optional<std::int64_t>> millis;
    for (const StoredReading& reading : readings) {
        millis.push_back(millisOf(reading.savedAt));
        out.byte(millis.back() ? 0 : 1);
    }
    for (std::size_t k = 0; k < readings.size(); ++k) {
        if (millis[k]) {
            out.number(minus(*millis[k], saved));
            saved = *millis[k];
        } else {
            out.text(readings[k].savedAt);
        }
    }
    for (const StoredReading& reading : readings) {
        const bool plain = !reading.readingTime.empty() && readingTimeOf(reading.image) == reading.readingTime;
        out.byte(plain ? 0 : 1);
        if (!plain)
            out.text(reading.readingTime);
    }
    if (!readings.empty())
        writeImages(out, readings, readings.front().image.size());

    PackedBlock block;
    block.size = out.bytes.size();
    uLongf bound = compressBound(static_cast<uLong>(out.bytes.size()));
    block.body.resize(bound);
    if (compress2(block.body.data(), &bound, out.bytes.data(), static_cast<uLong>(out.bytes.size()), 6) != Z_OK)
        throw std::runtime_error("cannot compress a block of readings");
    block.body.resize(bound);
    block.checksum = static_cast<std::uint32_t>(crc32(0, block.body.data(), static_cast<uInt>(block.body.size())));
    return block;
}

std::vector<StoredReading> unpackReadings(const unsigned char* body, std::size_t bodySize, std::size_t size,
                                          std::uint32_t checksum)
{
    // Past what a block of an hour could hold, however often it was read.
    constexpr std::size_t kLargest = 64u << 20;
    if (size == 0 || size > kLargest)
        throw BlockDamaged("its size is wrong");
    // Every byte as stored: a change that deflate would pass over (in a
    // code no reading uses) is found too.
    if (static_cast<std::uint32_t>(crc32(0, body, static_cast<uInt>(bodySize))) != checksum)
        throw BlockDamaged("its checksum does not match");
    std::vector<unsigned char> bytes(size);
    uLongf unpacked = static_cast<uLongf>(size);
    if (uncompress(bytes.data(), &unpacked, body, static_cast<uLong>(bodySize)) != Z_OK || unpacked != size)
        throw BlockDamaged("it does not unpack");
    Reader in(bytes.data(), bytes.size());
    if (in.byte() != kFormat)
        throw BlockDamaged("it is of an unknown format");
    const std::uint64_t count = in.unsignedNumber();
    if (count > size)
        throw BlockDamaged("it claims more readings than it has bytes");
    std::vector<StoredReading> readings(static_cast<std::size_t>(count));
    if (readings.empty())
        return readings;
    StoredReading source;
    source.dataId = in.number();
    source.deviceType = in.text();
    source.port = in.text();
    const unsigned char flags = in.byte();
    if ((flags & 1) != 0) {
        const std::int64_t unit = in.number();
        if (unit < std::numeric_limits<int>::min() || unit > std::numeric_limits<int>::max())
            throw BlockDamaged("its unit is out of range");
        source.unit = static_cast<int>(unit);
    }
    if ((flags & 2) != 0)
        source.profile = in.number();
    const std::uint64_t imageSize = in.unsignedNumber();
    if (imageSize > size)
        throw BlockDamaged("its images are larger than it is");
    std::int64_t row = 0, epoch = 0, saved = 0;
    for (StoredReading& reading : readings) {
        reading.deviceType = source.deviceType;
        reading.dataId = source.dataId;
        reading.port = source.port;
        reading.unit = source.unit;
        reading.profile = source.profile;
        row = plus(row, in.number());
        reading.row = row;
    }
    std::vector<bool> timed;
    for (std::size_t k = 0; k < readings.size(); ++k)
        timed.push_back(in.byte() != 0);
    for (std::size_t k = 0; k < readings.size(); ++k)
        if (timed[k]) {
            epoch = plus(epoch, in.number());
            readings[k].readingEpoch = epoch;
        }
    std::vector<bool> plainSaved;
    for (std::size_t k = 0; k < readings.size(); ++k)
        plainSaved.push_back(in.byte() == 0);
    for (std::size_t k = 0; k < readings.size(); ++k) {
        if (plainSaved[k]) {
            saved = plus(saved, in.number());
            if (saved > kLargestMillis || saved < -kLargestMillis)
                throw BlockDamaged("a time is out of range");
            readings[k].savedAt = savedTextOf(saved);
        } else {
            readings[k].savedAt = in.text();
        }
    }
    std::vector<std::size_t> plainTime;
    for (std::size_t k = 0; k < readings.size(); ++k) {
        if (in.byte() == 0)
            plainTime.push_back(k);
        else
            readings[k].readingTime = in.text();
    }
    readImages(in, readings, static_cast<std::size_t>(imageSize));
    for (const std::size_t k : plainTime)
        readings[k].readingTime = readingTimeOf(readings[k].image);
    if (!in.done())
        throw BlockDamaged("it holds more than its readings");
    return readings;
}

}  // namespace tools::history
