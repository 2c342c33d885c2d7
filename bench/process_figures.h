// What a process has cost the machine so far, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>

// Processor seconds used (user and system).
double cpuSeconds(pid_t pid);

// A whole-number field of /proc/PID/status ("VmRSS" in KiB, "Threads"); -1
// where the process has none.
long statusField(pid_t pid, const std::string& field);
