// bench-host scan: which unit ids answer on a line.
#pragma once

#include "tools/line/line_fields.h"

namespace tools::bench {

struct ScanOptions {
    line::LineOptions line;
    int first = serial::kUnitIds.least;
    int last = serial::kUnitIds.most;
};

// Exit code 0 when a meter answered in full, 1 otherwise; throws UsageError.
int scanLine(const ScanOptions& options);

}  // namespace tools::bench
