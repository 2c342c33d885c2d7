/*
 * Runs bench-host as a child process and finds its page by the URL it writes to standard error.
 * The constructor waits for that URL, then starts one thread per output pipe to empty it. stop()
 * ends the process and then the threads.
 */
#include "bench/served_host.h"

#include "bench/line_reader.h"

#include <unistd.h>

#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

int servingPort(Process& host)
{
    LineReader errors(host.errPipe());
    std::string line;
    static const std::regex url("http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch found;
    // One deadline for the whole search, not 20 s per line.
    const auto deadline = LineReader::Clock::now() + std::chrono::seconds(20);
    while (errors.next(line, deadline))
        if (std::regex_search(line, found, url))
            return std::stoi(found[1]);
    throw std::runtime_error("bench-host served no page");
}

std::string unitList(int meters)
{
    std::string units;
    for (int unit = 1; unit <= meters; ++unit)
        units += (unit == 1 ? "" : ",") + std::to_string(unit);
    return units;
}

ServedHost::ServedHost(std::vector<std::string> args)
{
    args.insert(args.begin(), {MPM_BENCH_HOST, "--plugin", MPM_PLUGIN_PATH});
    args.insert(args.end(), {"--http", "0"});
    host = std::make_unique<Process>(args, Process::Capture::Pipes);
    port = servingPort(*host);
    // Started only after servingPort returns, or a drain could swallow the URL line.
    for (const int pipe : {host->outPipe(), host->errPipe()})
        drains.emplace_back([pipe] {
            char buffer[65536];
            while (read(pipe, buffer, sizeof buffer) > 0) {
            }
        });
}

ServedHost::~ServedHost() { stop(); }

void ServedHost::stop()
{
    // Must precede the joins: a drain ends only when its pipe closes.
    host->stop();
    for (std::thread& drain : drains)
        if (drain.joinable())
            drain.join();
}
