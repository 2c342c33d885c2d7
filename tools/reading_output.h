// Where the bench host's readings go: a descriptor of their own (the
// process's original standard output), one reading per line for a pipe,
// indented for a person; and the status line on a terminal's standard error.
#pragma once

#include <string>

namespace tools {

class ReadingOutput {
public:
    // `raw`: the 801 text exactly as the device answered it.
    ReadingOutput(int descriptor, bool raw);

    // One reading; false once the reader has gone away.
    bool write(const std::string& snapshotText);

    // The snapshot as one line of JSON with plain UTF-8 names, or indented.
    static std::string format(const std::string& snapshotText, bool indented);

private:
    int descriptor;
    bool raw;
    bool indented;
};

// One line on standard error, rewritten in place; only on a terminal.
class StatusLine {
public:
    StatusLine();
    ~StatusLine() { clear(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Whether anything is shown at all (standard error is a terminal).
    bool active() const { return enabled; }
    void show(const std::string& text);
    void clear();

private:
    bool enabled;
    bool shown = false;
    std::string current;
};

}  // namespace tools
