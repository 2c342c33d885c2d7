// What bench-host's exit code says: 0 the run ended as asked, 2 bad usage or
// input (the run never started), 1 anything else.
#pragma once

#include "host/plugin_library.h"
#include "tools/bench_host/site.h"
#include "tools/line/command_line.h"

#include <stdexcept>

namespace tools::bench {

// Bad usage or input: the run does not start, exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs a command; what it throws becomes one message and the exit code: 2
// for bad usage or input (a site that cannot be polled and a library that
// does not load among them), 1 for anything else.
template <typename Command>
int withExitCode(const Command& command)
{
    return line::withExitCode<UsageError, SiteError, host::PluginError>("bench-host", command);
}

}  // namespace tools::bench
