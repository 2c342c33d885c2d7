/*
 * Reformats a JSON snapshot and pushes it in full to a file descriptor, and separately redraws one
 * line of text on standard error. Both classes ask isatty once, at construction, and go by that
 * answer from then on. ReadingOutput keeps nothing between readings, while StatusLine remembers
 * the text it last drew.
 */
#include "tools/reading_output.h"

#include "framework/json.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace tools {

ReadingOutput::ReadingOutput(int descriptor, bool raw)
    : descriptor(descriptor), raw(raw), indented(isatty(descriptor) == 1)
{
}

std::string ReadingOutput::format(const std::string& snapshotText, bool indented)
{
    Json::CharReaderBuilder reader;
    Json::Value snapshot;
    std::string errors;
    std::istringstream in(snapshotText);
    if (!Json::parseFromStream(reader, in, &snapshot, &errors))
        throw std::runtime_error("the meter's snapshot is not JSON: " + errors);
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    writer["indentation"] = indented ? "  " : "";
    return Json::writeString(writer, snapshot) + "\n";
}

bool ReadingOutput::write(const std::string& snapshotText)
{
    // Raw text goes out unparsed and with no newline added; otherwise format() throws on text that
    // is not JSON, before a byte is written.
    const std::string text = raw ? snapshotText : format(snapshotText, indented);
    std::size_t done = 0;
    // A write may take only part of the text, so each pass resumes at done.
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

StatusLine::StatusLine() : enabled(isatty(STDERR_FILENO) == 1) {}

void StatusLine::show(const std::string& text)
{
    if (!enabled || (shown && text == current))
        return;
    current = text;
    const std::string line = "\r\033[K" + text;
    shown = ::write(STDERR_FILENO, line.data(), line.size()) > 0;
}

void StatusLine::clear()
{
    if (!enabled || !shown)
        return;
    const char erase[] = "\r\033[K";
    // A failed erase leaves the line marked as shown, so that a later clear() tries again.
    shown = ::write(STDERR_FILENO, erase, sizeof erase - 1) < 0;
}

}  // namespace tools
