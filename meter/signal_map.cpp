#include "meter/signal_map.h"

#include "meter/record_image.h"

#include <sstream>

double signalValue(std::uint16_t raw, float divisor)
{
    // The controller computes in single precision; the published double is
    // that float widened, so 1234 thousandths read 1.2339999675750732.
    const float value = static_cast<float>(raw) / divisor;
    return static_cast<double>(value);
}

std::string readingTimeText(const TTime& time)
{
    // The 8-bit fields go out as numbers, never as characters.
    std::ostringstream text;
    text << unsigned{time.year} << '-' << unsigned{time.month} << '-' << unsigned{time.day} << ' '
         << unsigned{time.hour} << ':' << unsigned{time.minute} << ':' << unsigned{time.second};
    return text.str();
}

void fillSignals(Json::Value& object, const MirovantPowerMeter_Data_t& record)
{
    const RegisterBlock registers = registersOf(record);
    for (const MeterSignal& signal : kMeterSignals)
        object[signal.key] = Json::Value(signalValue(registers[signal.index], signal.divisor));
    object[kReadingTimeKey] = Json::Value(readingTimeText(record.time));
}
