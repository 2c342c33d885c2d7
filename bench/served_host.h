// bench-host as the outside benchmarks run it: serving the page on a free
// port, its output drained as it comes, and what it costs the machine.
#pragma once

#include "bench/process_figures.h"
#include "tests/support/process.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

// The port bench-host serves its page on, once it says so.
int servingPort(Process& host);

// "1,2,...,N"
std::string unitList(int meters);

// bench-host (with `args`, the built plug-in and --http 0), its output read
// and thrown away as it comes, so that it never waits for a reader.
class ServedHost {
public:
    explicit ServedHost(std::vector<std::string> args);
    ~ServedHost();
    ServedHost(const ServedHost&) = delete;
    ServedHost& operator=(const ServedHost&) = delete;
    pid_t id() const { return host->id(); }
    Process& process() { return *host; }
    // Stopped by its pid before the object goes; the drains end with it.
    void stop();
    int port = 0;

private:
    std::unique_ptr<Process> host;
    std::vector<std::thread> drains;
};
