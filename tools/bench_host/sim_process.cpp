#include "tools/bench_host/sim_process.h"

#include "tools/line/line_fields.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tools::bench {

namespace {

std::string readFirstLine(int descriptor, std::chrono::milliseconds limit)
{
    std::string line;
    // Fixed once, so output that comes without a line feed cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("the simulated meter did not start within " +
                                     std::to_string(limit.count() / 1000) + " s");
        pollfd ready{descriptor, POLLIN, 0};
        // A time-out or an interrupting signal goes round again, where the deadline decides.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        // End of file can show here because the constructor closed its own copy of the pipe's
        // write end; with that open, a child that died would look like a slow one.
        if (got == 0)
            throw std::runtime_error("the simulated meter ended before it served a port");
        if (got < 0 && errno != EINTR)
            throw std::runtime_error(std::string("reading from the simulated meter: ") + std::strerror(errno));
        if (got > 0)
            line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

SimulatorProcess::SimulatorProcess(const std::string& program, const serial::LineSettings& line,
                                   const std::vector<int>& units, const std::vector<std::string>& extra)
{
    std::string unitList;
    for (const int unit : units)
        unitList += (unitList.empty() ? "" : ",") + std::to_string(unit);
    std::vector<std::string> args{program, "--exit-with-parent", "--unit", unitList};
    for (const std::string& arg : line::argumentsFor(line, {"baud", "parity", "dataBits", "stopBits"}))
        args.push_back(arg);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Nothing else of the bench host's: a meter started at a reload would
    // otherwise hold the broker's connection, the page's sockets and other
    // lines' ports open after the bench host has closed them.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The bench host blocks SIGINT and SIGTERM for its main thread to take;
    // the simulated meter must still end on them. In a process group of its
    // own, a Ctrl-C on the terminal reaches the bench host only, which then
    // stops its meter after the last exchange.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        pid = -1;
        throw std::runtime_error("cannot start the simulated meter " + program + ": " + std::strerror(spawned));
    }
    try {
        path = readFirstLine(out[0], std::chrono::seconds(5));
    } catch (...) {
        close(out[0]);
        stop();
        throw;
    }
    close(out[0]);
}

SimulatorProcess::~SimulatorProcess() { stop(); }

void SimulatorProcess::stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // It ends within its poll period; a stuck one is killed.
    for (int tries = 0; tries < 40; ++tries) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        // 40 waits of 25 ms give it about one second before SIGKILL.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie stays behind.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace tools::bench
