// A program a benchmark starts and measures from the outside: its standard
// output on a pipe, its standard error on another or thrown away. It is
// stopped by its process id (SIGTERM, then SIGKILL) when it goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, bool keepErrors)
    {
        std::vector<std::string> copy = args;
        // posix_spawn wants writable char pointers, so these point into copy, which has to stay
        // unchanged until the spawn.
        std::vector<char*> argv;
        for (std::string& arg : copy)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        // O_CLOEXEC keeps the pipe ends out of this child and later ones; a stray write end would
        // hold back the end of output. The adddup2 copies lack the flag, so the child keeps its
        // standard streams.
        if (pipe2(out, O_CLOEXEC) != 0 || (keepErrors && pipe2(err, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (keepErrors)
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn does not search PATH, so args must be non-empty and begin with a path to the
        // program.
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its write end, or a reader would never see the end of the output
        // after the child exits.
        close(out[1]);
        output = out[0];
        if (keepErrors) {
            close(err[1]);
            errors = err[0];
        }
        if (spawned != 0) {
            pid = -1;
            throw std::runtime_error("cannot start " + args[0]);
        }
    }
    ~ChildProcess()
    {
        stop();
        close(output);
        if (errors >= 0)
            close(errors);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void stop()
    {
        // After a stop or a wait pid is -1, and kill with -1 would signal every process this one
        // may signal.
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        // Up to 200 tries 10 ms apart give the child about two seconds to end by itself; waitpid
        // returning pid means it has been reaped.
        for (int tries = 0; tries < 200 && waitpid(pid, nullptr, WNOHANG) != pid; ++tries)
            usleep(10000);
        // A reaped child's id no longer exists, so this succeeds only for one still there, which
        // is then killed and reaped.
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Its exit code, once it has ended by itself.
    int wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        // Once reaped, the id may go to another process, so the destructor's stop must not signal
        // it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t id() const { return pid; }
    int out() const { return output; }
    int err() const { return errors; }

private:
    pid_t pid = -1;
    int output = -1;
    int errors = -1;
};

// The lines of a descriptor as they come, each with when it arrived.
class LineReader {
public:
    using Clock = std::chrono::steady_clock;
    explicit LineReader(int descriptor) : descriptor(descriptor) {}

    // The next line, or false once `deadline` has passed or the writer ended.
    bool next(std::string& line, Clock::time_point deadline, Clock::time_point* at = nullptr)
    {
        for (;;) {
            // Looks in the buffer before the clock, so a line already received is returned even
            // after the deadline.
            const auto end = pending.find('\n');
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // The time is that of the read that completed the line; lines arriving in one
                // chunk share it.
                if (at != nullptr)
                    *at = arrived;
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd ready{descriptor, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left is worked out
            // afresh.
            if (poll(&ready, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[65536];
            const ssize_t got = read(descriptor, buffer, sizeof buffer);
            // At the end of the stream an unfinished last line stays in pending and is not
            // returned.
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
