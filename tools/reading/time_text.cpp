#include "tools/reading/time_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tools::reading {

namespace {

std::optional<std::int64_t> localEpoch(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // Leaves it to mktime to decide whether daylight saving applies at that local time.
    fields.tm_isdst = -1;
    // mktime also rewrites the fields, which the check below relies on: 30 February comes back as
    // a day in March and is refused. The hour is not compared, but 24 or more shows in the day; a
    // time skipped by a clock change may return with another hour and still pass.
    const std::time_t epoch = std::mktime(&fields);
    // mktime moves fields that are out of range; such a time is not one.
    if (epoch == static_cast<std::time_t>(-1) || fields.tm_year != year - 1900 || fields.tm_mon != month - 1 ||
        fields.tm_mday != day || fields.tm_min != minute || fields.tm_sec != second)
        return std::nullopt;
    return static_cast<std::int64_t>(epoch);
}

// The _r calls here and in utcFields fill the caller's own struct, so threads can format times at
// once.
std::tm localFields(WallClock::time_point at)
{
    const std::time_t seconds = WallClock::to_time_t(at);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    return fields;
}

std::tm utcFields(WallClock::time_point at)
{
    const std::time_t seconds = WallClock::to_time_t(at);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return fields;
}

// A time's fields as `format` writes them; no format here runs past 31.
std::string formatted(const std::tm& fields, const char* format)
{
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, format, &fields));
}

}  // namespace

// Boot time keeps counting while the machine is suspended and does not jump when the wall clock is
// set.
Elapsed::time_point Elapsed::now() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// With TZ unset, glibc looks at /etc/localtime again on conversions; naming the file in TZ spares
// that. setenv is not safe beside threads reading the environment, so call this before they start.
// The explicit tzset matters because localtime_r need not call it.
void settleTimeZone()
{
    if (std::getenv("TZ") == nullptr)
        setenv("TZ", ":/etc/localtime", 0);
    tzset();
}

const char* const kLocalTimeForm = "a local time such as 2026-12-18 or \"2026-12-18 07:30[:00]\"";

std::string isoTime(const TTime& t)
{
    // Written digit by digit: an export writes one per row.
    std::string text = "0000-00-00 00:00:00";
    // Fills exactly width digits from the right, zeros included; higher digits are dropped.
    const auto put = [&](std::size_t at, unsigned value, int width) {
        for (int k = width - 1; k >= 0; --k, value /= 10)
            text[at + static_cast<std::size_t>(k)] = static_cast<char>('0' + value % 10);
    };
    // Years past 9999 widen the text: for 12345 a "1" goes in front, shift becomes 1, and 2345
    // fills the usual four places.
    if (t.year > 9999)
        text.insert(0, std::to_string(t.year / 10000));
    const std::size_t shift = text.size() - 19;
    put(shift, t.year % 10000u, 4);
    put(shift + 5, t.month, 2);
    put(shift + 8, t.day, 2);
    put(shift + 11, t.hour, 2);
    put(shift + 14, t.minute, 2);
    put(shift + 17, t.second, 2);
    return text;
}

std::optional<std::int64_t> epochOf(const TTime& t)
{
    return localEpoch(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string localTime(WallClock::time_point at) { return formatted(localFields(at), "%Y-%m-%d %H:%M:%S"); }

std::string localClock(WallClock::time_point at) { return formatted(localFields(at), "%H:%M:%S"); }

std::string utcMillis(WallClock::time_point at)
{
    const std::tm fields = utcFields(at);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    const int year = fields.tm_year + 1900;
    // The digit writer below has room for four year digits and writes nothing for a negative
    // value, so such times go through snprintf.
    if (year < 0 || year > 9999 || millis < 0) {
        char wide[96];
        std::snprintf(wide, sizeof wide, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, fields.tm_mon + 1,
                      fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, static_cast<int>(millis));
        return wide;
    }
    // Written digit by digit: every stored reading has one, and printf's
    // parsing of its format cost more than the rest of the text.
    std::string text = "0000-00-00T00:00:00.000Z";
    // Writes leftwards from end and stops when the value runs out, leaving the template's zeros: 7
    // ms put at 23 changes only the last digit, giving ".007".
    const auto put = [&text](std::size_t end, long value) {
        for (std::size_t at = end; value > 0; value /= 10)
            text[--at] = static_cast<char>('0' + value % 10);
    };
    put(4, year);
    put(7, fields.tm_mon + 1);
    put(10, fields.tm_mday);
    put(13, fields.tm_hour);
    put(16, fields.tm_min);
    put(19, fields.tm_sec);
    put(23, static_cast<long>(millis));
    return text;
}

std::optional<WallClock::time_point> parseUtcMillis(const std::string& text)
{
    std::tm fields{};
    int millis = 0, used = 0;
    // %n is reached only if the final Z matched; otherwise used stays 0 and the length check
    // refuses the text. The same check refuses anything after the Z.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &millis, &used) != 7 ||
        static_cast<std::size_t>(used) != text.size())
        return std::nullopt;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    const std::time_t seconds = timegm(&fields);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return WallClock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::optional<std::int64_t> parseLocalTime(const std::string& value)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const char* text = value.c_str();
    // Requiring 10 characters insists on full width, so 2026-1-8 is refused.
    if (std::sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return std::nullopt;
    const char* rest = text + used;
    // The time of day is optional and defaults to midnight; seconds may be left out as well.
    if (*rest == ' ' || *rest == 'T') {
        int more = 0;
        if (std::sscanf(rest + 1, "%2d:%2d%n", &hour, &minute, &more) != 2 || more != 5)
            return std::nullopt;
        rest += 1 + more;
        if (*rest == ':') {
            if (std::sscanf(rest + 1, "%2d%n", &second, &more) != 1 || more != 2)
                return std::nullopt;
            rest += 1 + more;
        }
    }
    // Whatever the steps above did not consume makes the text invalid.
    if (*rest != '\0')
        return std::nullopt;
    return localEpoch(year, month, day, hour, minute, second);
}

std::string durationText(std::chrono::seconds length)
{
    // A negative length shows as "0 s". Only the two largest units are kept: 3725 s reads "1 h 2
    // min".
    const long long total = length.count() < 0 ? 0 : length.count();
    const long long hours = total / 3600, minutes = total % 3600 / 60, seconds = total % 60;
    if (hours > 0)
        return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    if (minutes > 0)
        return std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
    return std::to_string(seconds) + " s";
}

std::int64_t epochSecond(WallClock::time_point at)
{
    // duration_cast cuts towards zero, so half a second before 1970 gives 0, not -1.
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace tools::reading
