// A program a test or a benchmark starts, with its standard output and
// error in files or on pipes. It is stopped by its process id when the
// object goes, also when the test fails, and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class Process {
public:
    // Where its standard output and error go: files read as a whole
    // (out(), err()), pipes read as they come (outPipe(), errPipe()),
    // standard output on a pipe and standard error thrown away, or both
    // thrown away.
    enum class Capture { Files, Pipes, OutputPipe, Nowhere };
    explicit Process(const std::vector<std::string>& args, Capture capture = Capture::Files);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit code, or nothing if it has not ended within `limit` (or died
    // of a signal: then -signal).
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void signal(int number) const;
    // Asks it to end (SIGTERM) and waits up to `grace`; then kills it.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    pid_t id() const { return pid; }
    // The processor time it used, user and system, once it has ended.
    double cpuSeconds() const { return usedSeconds; }

    std::string out() const;
    std::string err() const;
    // The read ends of its pipes; -1 where it has none.
    int outPipe() const { return outRead; }
    // Closes the read end of its standard output, as a reader that goes away.
    void closeOutPipe();
    int errPipe() const { return errRead; }
    // Waits until standard output holds `lines` whole lines; false after
    // `limit`, or once it has ended without (said on standard error).
    bool waitForLines(std::size_t lines, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits until standard error holds `text` (`times` times); false after
    // `limit`, or once it has ended without (said on standard error).
    bool waitForSaying(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::size_t times = 1);

private:
    bool endedWithout(const std::string& what);

    pid_t pid = -1;
    std::optional<int> status;
    std::string outFile;
    std::string errFile;
    int outRead = -1;
    int errRead = -1;
    double usedSeconds = 0;
};

// A file's bytes; empty if it cannot be read.
std::string fileContents(const std::string& file);
// Lines of a text, without their line feeds.
std::vector<std::string> linesOf(const std::string& text);
// Occurrences of `needle` in `text`.
std::size_t countOf(const std::string& text, const std::string& needle);
