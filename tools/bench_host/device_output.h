// What the devices print on their own (their "rvSize is 0" after a reading,
// "SPModbus get error" after a failed one), through std::cout and puts as
// the controller lets them: taken a whole line at a time on the thread that
// prints it, tagged with the meter that thread is speaking for, and handed
// to the run's one writer of messages, or dropped.
#pragma once

#include "tools/reading/reading.h"

#include <functional>
#include <memory>
#include <string>

namespace tools::bench {

class DeviceOutput {
public:
    // Takes over std::cout and puts for as long as it lives; `deliver` gets
    // each line, tagged, unless the lines are to be dropped.
    DeviceOutput(std::function<void(const std::string& line)> deliver, bool dropped);
    ~DeviceOutput();
    DeviceOutput(const DeviceOutput&) = delete;
    DeviceOutput& operator=(const DeviceOutput&) = delete;

    // While it lives, what this thread prints is `meter`'s.
    class Speaker {
    public:
        explicit Speaker(const reading::MeterIdentity& meter);
        ~Speaker();
        Speaker(const Speaker&) = delete;
        Speaker& operator=(const Speaker&) = delete;

    private:
        const reading::MeterIdentity* before;
    };

    // A line the devices printed on this thread; false when no
    // DeviceOutput takes them (they go where they would have gone).
    static bool take(const std::string& line);

private:
    class LineBuffer;
    std::unique_ptr<LineBuffer> buffer;
    std::streambuf* previous;
};

}  // namespace tools::bench
