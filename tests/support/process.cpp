#include "tests/support/process.h"

#include "tests/support/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

std::string fileContents(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Process::Process(const std::vector<std::string>& args, Capture capture)
{
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int outEnds[2] = {-1, -1}, errEnds[2] = {-1, -1};
    if (capture == Capture::Files) {
        outFile = uniqueTempFile("out");
        errFile = uniqueTempFile("err");
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_TRUNC, 0);
    } else if (capture == Capture::Nowhere) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        if (pipe2(outEnds, O_CLOEXEC) != 0 || (capture == Capture::Pipes && pipe2(errEnds, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, outEnds[1], STDOUT_FILENO);
        if (capture == Capture::Pipes)
            posix_spawn_file_actions_adddup2(&actions, errEnds[1], STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (const int end : {outEnds[1], errEnds[1]})
        if (end >= 0)
            close(end);
    outRead = outEnds[0];
    errRead = errEnds[0];
    if (spawned != 0) {
        status = -1;
        throw std::runtime_error("cannot start " + args.at(0));
    }
}

Process::~Process()
{
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const int end : {outRead, errRead})
        if (end >= 0)
            close(end);
    if (!outFile.empty())
        unlink(outFile.c_str());
    if (!errFile.empty())
        unlink(errFile.c_str());
}

std::optional<int> Process::wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status) {
        int raw = 0;
        rusage used{};
        if (wait4(pid, &raw, WNOHANG, &used) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            usedSeconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                          static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

void Process::signal(int number) const
{
    if (!status)
        kill(pid, number);
}

void Process::stop(std::chrono::milliseconds grace)
{
    signal(SIGTERM);
    if (!wait(grace)) {
        signal(SIGKILL);
        wait();
    }
}

void Process::closeOutPipe()
{
    if (outRead >= 0)
        close(outRead);
    outRead = -1;
}

std::string Process::out() const { return fileContents(outFile); }
std::string Process::err() const { return fileContents(errFile); }

// Stops waiting once the process has ended without what is awaited, and says
// so, so that a failed start reads as one rather than as a slow process.
bool Process::endedWithout(const std::string& what)
{
    if (!wait(std::chrono::milliseconds(0)))
        return false;
    std::fprintf(stderr, "process %d ended (%s %d) before %s\n", static_cast<int>(pid),
                 *status < 0 ? "signal" : "exit code", *status < 0 ? -*status : *status, what.c_str());
    return true;
}

bool Process::waitForLines(std::size_t lines, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto enough = [&] { return countOf(out(), "\n") >= lines; };
    while (!enough()) {
        // A last look after the end: what it wrote before it ended counts.
        if (endedWithout(std::to_string(lines) + " lines were on its standard output"))
            return enough();
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Process::waitForSaying(const std::string& text, std::chrono::milliseconds limit, std::size_t times)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto enough = [&] { return countOf(err(), text) >= times; };
    while (!enough()) {
        if (endedWithout("it said \"" + text + "\"" + (times > 1 ? " " + std::to_string(times) + " times" : "")))
            return enough();
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
