// The lines a program writes to a pipe, each with when it arrived: what a
// benchmark measures from the outside.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

// The lines of a descriptor as they come, each with when it arrived.
class LineReader {
public:
    using Clock = std::chrono::steady_clock;
    explicit LineReader(int descriptor) : descriptor(descriptor) {}

    // The next line, or false once `deadline` has passed or the writer ended.
    bool next(std::string& line, Clock::time_point deadline, Clock::time_point* at = nullptr)
    {
        for (;;) {
            const auto end = pending.find('\n');
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (at != nullptr)
                    *at = arrived;
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd ready{descriptor, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[65536];
            const ssize_t got = read(descriptor, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            arrived = Clock::now();
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int descriptor;
    std::string pending;
    Clock::time_point arrived;
};
