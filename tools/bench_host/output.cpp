/*
 * Turns snapshot text into output lines and keeps a block of status lines redrawn at the bottom of
 * a terminal. ReadingWriter picks a form (raw, compact, indented, with or without an envelope) and
 * writes it whole under its mutex. Console erases its board, prints a message and draws the board
 * again under one mutex. When it takes over standard output, a pipe and a thread bring those lines
 * through the same message path until finish() puts the descriptor back.
 */
#include "tools/bench_host/output.h"

#include "framework/json.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace tools {

namespace {

// A write may take only part of the text, so it goes on from `done`. An interrupted call is
// repeated; any other error, or zero bytes, ends it with false.
bool writeAll(int descriptor, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The columns a text takes on a terminal: the device's Chinese verdicts
// take two each.
std::string fitted(const std::string& text, std::size_t columns)
{
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        // The lead byte gives the UTF-8 length, so a cut never splits a character. With 5 columns,
        // "ab" and two Chinese characters keep "ab" and the first: 4 columns are used and the
        // second would need 6.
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
    // A size of zero counts as unknown too; draw() subtracts one from the columns and relies on
    // them not being zero.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        size.ws_col = 80;
        size.ws_row = 24;
    }
    return size;
}

}  // namespace

Json::Value parseSnapshot(const std::string& snapshotText)
{
    Json::CharReaderBuilder reader;
    Json::Value snapshot;
    std::string errors;
    std::istringstream in(snapshotText);
    // Valid JSON that is not an object, such as an array, is refused as well.
    if (!Json::parseFromStream(reader, in, &snapshot, &errors) || !snapshot.isObject())
        throw std::runtime_error("the meter's snapshot (code 801) is not a JSON object: " + errors);
    return snapshot;
}

std::string written(const Json::Value& value, bool indented)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    writer["indentation"] = indented ? "  " : "";
    return Json::writeString(writer, value);
}

std::string withUtf8Names(const std::string& text)
{
    // Gives -1 for a cut or malformed escape, which the test below then copies unchanged.
    const auto hex = [&](std::size_t at) -> long {
        if (at + 4 > text.size())
            return -1;
        long value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char c = text[k];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    const auto append = [](std::string& out, long code) {
        if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (code & 0x3F));
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Up to the next escape as it stands.
        const std::size_t escape = std::min(text.find('\\', at), text.size());
        out.append(text, at, escape - at);
        at = escape;
        if (at + 1 >= text.size()) {
            if (at < text.size())
                out += text[at];
            continue;
        }
        // An escape: the pair is copied as it stands unless it is a
        // character beyond ASCII (or a surrogate pair of one).
        long code = text[at + 1] == 'u' ? hex(at + 2) : -1;
        std::size_t length = 6;
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, from 12 characters
        // of text. A high half without its low half stays as it was written.
        if (code >= 0xD800 && code < 0xDC00 && at + 7 < text.size() && text[at + 6] == '\\' &&
            text[at + 7] == 'u') {
            const long low = hex(at + 8);
            code = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : -1;
            length = 12;
        }
        if (code < 0x80 || (code >= 0xD800 && code < 0xE000)) {
            out += text[at];
            out += text[++at];
            continue;
        }
        append(out, code);
        // The loop's own increment makes the last step.
        at += length - 1;
    }
    return out;
}

namespace {

// The device's compact text with plain UTF-8 names and without the line
// feed its writer ends with.
std::string compactSnapshot(const std::string& snapshotText)
{
    std::string line = withUtf8Names(snapshotText);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

}  // namespace

// Only the indented form parses the text and can throw for bad JSON; the compact form passes it on
// unparsed.
std::string formatSnapshot(const std::string& snapshotText, bool indented)
{
    return (indented ? written(parseSnapshot(snapshotText), true) : compactSnapshot(snapshotText)) + "\n";
}

std::string envelope(const MeterIdentity& meter, const std::string& snapshotText, bool raw, bool indented)
{
    if (indented) {
        Json::Value whole;
        whole["port"] = meter.port;
        whole["unit"] = meter.unit;
        whole["dataId"] = meter.dataId;
        whole["reading"] = raw ? Json::Value(snapshotText) : parseSnapshot(snapshotText);
        return written(whole, true) + "\n";
    }
    // Raw puts the snapshot in as one quoted JSON string, otherwise it is spliced in as a nested
    // value.
    const std::string reading = raw ? written(Json::Value(snapshotText), false) : compactSnapshot(snapshotText);
    // In the order a reader looks for them, which jsoncpp's sorted objects
    // would not keep.
    return "{\"port\":" + written(Json::Value(meter.port), false) + ",\"unit\":" + std::to_string(meter.unit) +
           ",\"dataId\":" + std::to_string(meter.dataId) + ",\"reading\":" + reading + "}\n";
}

ReadingWriter::ReadingWriter(int descriptor, bool raw, bool enveloped)
    : descriptor(descriptor), raw(raw), enveloped(enveloped), indented(isatty(descriptor) == 1)
{
}

bool ReadingWriter::write(const MeterIdentity& meter, const std::string& snapshotText)
{
    // Raw text without an envelope goes out untouched, with no line feed added.
    const std::string text = enveloped ? envelope(meter, snapshotText, raw, indented)
                             : raw     ? snapshotText
                                       : formatSnapshot(snapshotText, indented);
    const std::lock_guard<std::mutex> lock(mutex);
    return writeAll(descriptor, text);
}

Console::Console(bool takeStandardOutput) : onTerminal(isatty(STDERR_FILENO) == 1)
{
    // Under a board the device's lines are taken in whole, so that they
    // never land inside it.
    int ends[2];
    if (!onTerminal || !takeStandardOutput || pipe2(ends, O_CLOEXEC) != 0)
        return;
    // Text already buffered must reach the old standard output before the descriptor is switched
    // to the pipe.
    std::fflush(stdout);
    standardOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (standardOutput < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    // Standard output is now this process's only write end; with this one left open the pump would
    // never see the end.
    close(ends[1]);
    pumping = std::thread([this, from = ends[0]] { pump(from); });
}

Console::~Console() { finish(); }

// Runs on its own thread and owns the read end. An incomplete line waits in `pending` for its line
// feed, or for the end of the pipe.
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

// Called with the mutex held. The cursor rests on the last drawn line, so three lines need two
// steps up before clearing downwards.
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
    // On 24 rows, 23 are usable: 30 lines become 22 and "... and 8 more meters".
    if (shown.size() > rows) {
        const std::size_t hidden = shown.size() - rows + 1;
        shown.resize(rows - 1);
        shown.push_back("... and " + std::to_string(hidden) + " more meters");
    }
    std::string text;
    // Lines stay short of the full width: a wrapped one would take two rows and erase() would go
    // up too few.
    for (std::size_t k = 0; k < shown.size(); ++k)
        text += (k == 0 ? "" : "\n") + fitted(shown[k], size.ws_col - 1u);
    writeAll(STDERR_FILENO, text);
    drawn = shown.size();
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

// A second call returns early, so the destructor may follow an explicit call. Messages still print
// afterwards, without a board.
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
    // The mutex is released by now, because the pump needs it in message() and joining under it
    // would deadlock. Flushing comes before dup2 so that buffered text still goes through the
    // pipe.
    if (pumping.joinable()) {
        // Standard output back where it was: the pump sees the end.
        std::cout.flush();
        std::fflush(stdout);
        dup2(standardOutput, STDOUT_FILENO);
        close(standardOutput);
        pumping.join();
    }
}

}  // namespace tools
