/*
 * Keeps a status board at the bottom of standard error while messages scroll by above it.
 * message() and print() erase the board, write their text and draw the board again under one
 * mutex, so threads cannot mix their output. On a terminal, standard output can be led through a
 * pipe to a pump thread, which turns its lines into messages. finish() ends both, and the
 * destructor calls it.
 */
#include "tools/bench_host/console.h"

#include "tools/bench_host/stdout_sink.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace tools::bench {

namespace {

// The columns a text takes on a terminal: the device's Chinese verdicts
// take two each.
std::string fitted(const std::string& text, std::size_t columns)
{
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        // The UTF-8 lead byte gives the length, and characters of three or four bytes count as two
        // columns. With 5 columns, "ab" and two Chinese characters are cut after the first of the
        // two: 4 are used, and 6 would be too many.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::size_t width = length >= 3 ? 2 : 1;
        if (used + width > columns)
            break;
        used += width;
        at += length;
    }
    return text.substr(0, at);
}

winsize terminalSize()
{
    winsize size{};
    // A width of zero must not get through: draw() subtracts 1 from it unsigned.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        size.ws_col = 80;
        size.ws_row = 24;
    }
    return size;
}

}  // namespace

Console::Console(bool takeStandardOutput, bool quiet) : onTerminal(isatty(STDERR_FILENO) == 1), quiet(quiet)
{
    // Under a board the device's lines are taken in whole, so that they
    // never land inside it.
    int ends[2];
    if (!onTerminal || !takeStandardOutput || pipe2(ends, O_CLOEXEC) != 0)
        return;
    std::fflush(stdout);
    standardOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (standardOutput < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    // Standard output is now the pipe's only write end, so finish() ends the pump by putting the
    // old one back.
    close(ends[1]);
    pumping = std::thread([this, from = ends[0]] { pump(from); });
}

Console::~Console() { finish(); }

void Console::pump(int descriptor)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            message(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty())
        message(pending);
    close(descriptor);
}

// The caller holds the mutex. The cursor rests on the board's last line, so it goes up drawn - 1
// lines before clearing downwards.
void Console::erase()
{
    if (drawn == 0)
        return;
    std::string text = "\r";
    for (std::size_t line = 1; line < drawn; ++line)
        text += "\033[A";
    writeAll(STDERR_FILENO, text + "\033[J");
    drawn = 0;
}

void Console::draw()
{
    if (board.empty() || finished)
        return;
    const winsize size = terminalSize();
    const std::size_t rows = size.ws_row > 1 ? size.ws_row - 1u : 1u;
    std::vector<std::string> shown = board;
    if (shown.size() > rows) {
        // With 24 rows and 30 meters 23 lines fit: 22 meters and one line for the other 8.
        const std::size_t hidden = shown.size() - rows + 1;
        shown.resize(rows - 1);
        shown.push_back("... and " + std::to_string(hidden) + " more meters");
    }
    std::string text;
    // The last column stays free and no line feed follows the last line: wrapping or scrolling
    // would make erase() miscount.
    for (std::size_t k = 0; k < shown.size(); ++k)
        text += (k == 0 ? "" : "\n") + fitted(shown[k], size.ws_col - 1u);
    writeAll(STDERR_FILENO, text);
    drawn = shown.size();
}

void Console::info(const std::string& text)
{
    if (!quiet)
        message(text);
}

bool Console::sharesTerminal(int descriptor) const
{
    struct stat mine {}, theirs {};
    return onTerminal && isatty(descriptor) == 1 && fstat(STDERR_FILENO, &mine) == 0 &&
           fstat(descriptor, &theirs) == 0 && mine.st_rdev == theirs.st_rdev;
}

// `text` needs its own final line feed, or the board starts on its last line and the next erase()
// clears both.
bool Console::print(int descriptor, const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    erase();
    const bool written = writeAll(descriptor, text);
    draw();
    return written;
}

void Console::message(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    erase();
    writeAll(STDERR_FILENO, text + "\n");
    draw();
}

void Console::showBoard(std::vector<std::string> lines)
{
    if (!onTerminal)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (finished || lines == board)
        return;
    erase();
    board = std::move(lines);
    draw();
}

void Console::finish()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (finished)
            return;
        erase();
        finished = true;
        board.clear();
    }
    // This runs outside the lock, since the pump's last lines go through message(), which takes
    // it.
    if (pumping.joinable()) {
        // Standard output back where it was: the pump sees the end.
        std::cout.flush();
        std::fflush(stdout);
        dup2(standardOutput, STDOUT_FILENO);
        close(standardOutput);
        pumping.join();
    }
}

}  // namespace tools::bench
