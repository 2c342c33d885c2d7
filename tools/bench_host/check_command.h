// bench-host check: a run's settings read and checked exactly as the run
// would read them (the site file with the profiles it names, the device
// library, the history, the page's address, users and token, the broker's
// settings), and what it would poll printed, without opening a port or any
// output: a service's site edited and checked before it is read again.
#pragma once

#include "tools/bench_host/run.h"
#include "tools/bench_host/site.h"

namespace tools::bench {

// Exit code 0, what the run would do on standard output; throws UsageError,
// SiteError or a library's error for the fault, with its place.
int checkRun(const RunOptions& options, const Site& site);

}  // namespace tools::bench
