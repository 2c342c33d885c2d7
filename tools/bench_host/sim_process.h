// meter-sim started by the bench host on a pseudo-terminal of its own, and
// stopped with it.
#pragma once

#include "tools/serial/line_settings.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace tools::bench {

class SimulatorProcess {
public:
    // Starts `program` for `units` with the line's settings and `extra`
    // arguments and waits (at most five seconds) for the device path it
    // serves. Throws std::runtime_error when it does not start.
    SimulatorProcess(const std::string& program, const serial::LineSettings& line, const std::vector<int>& units,
                     const std::vector<std::string>& extra = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    const std::string& port() const { return path; }

private:
    void stop();

    pid_t pid = -1;
    std::string path;
};


}  // namespace tools::bench
