#include "bench/process_figures.h"

#include "tests/support/process.h"

#include <time.h>
#include <unistd.h>

#include <sstream>

double cpuSeconds(pid_t pid)
{
    // The process's own clock, to the nanosecond: /proc counts in ticks of
    // 10 ms, too coarse for what a few events cost.
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0)
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
    const std::string text = fileContents("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command's closing parenthesis, from the third on;
    // utime and stime are the 14th and the 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k)
        if (k == 14 || k == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusField(pid_t pid, const std::string& field)
{
    std::istringstream status(fileContents("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}
