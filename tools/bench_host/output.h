// Where a run's output goes. Readings go to a descriptor of their own (the
// process's original standard output), written whole by one writer for
// every line's thread. Messages go to standard error, where a terminal also
// shows a status board of one line per meter.
#pragma once

#include "framework/json.h"
#include "tools/bench_host/meter_slot.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tools {

// The device's 801 text as a value; throws std::runtime_error if it is not
// a JSON object.
Json::Value parseSnapshot(const std::string& snapshotText);

// JSON with plain UTF-8, on one line or indented by two spaces.
std::string written(const Json::Value& value, bool indented);

// The snapshot as one line of JSON with plain UTF-8 names, or indented
// (which throws as parseSnapshot does).
std::string formatSnapshot(const std::string& snapshotText, bool indented);

// A JSON text with its \uXXXX escapes of characters beyond ASCII written
// as UTF-8, everything else as it stands: the device's compact writer
// escapes every Chinese character, and this gives what jsoncpp would write
// back with plain UTF-8 after a parse, at a fraction of the cost.
std::string withUtf8Names(const std::string& text);

// {"port": ..., "unit": U, "dataId": D, "reading": <the 801 object>} on one
// line; with `raw`, "reading" is the 801 text as a JSON string, unchanged.
std::string envelope(const MeterIdentity& meter, const std::string& snapshotText, bool raw, bool indented = false);

class ReadingWriter {
public:
    // `enveloped`: each reading says which meter it is (a site of several).
    ReadingWriter(int descriptor, bool raw, bool enveloped);

    // One reading, whole; false once the reader has gone away.
    bool write(const MeterIdentity& meter, const std::string& snapshotText);

private:
    std::mutex mutex;
    int descriptor;
    bool raw;
    bool enveloped;
    bool indented;
};

class Console {
public:
    // With `takeStandardOutput`, on a terminal, what is printed on standard
    // output (the device's own lines, pointed at standard error) is taken in
    // and shown above the board; elsewhere it goes on as it comes.
    explicit Console(bool takeStandardOutput);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool terminal() const { return onTerminal; }
    // One line of text (without its line feed); any thread.
    void message(const std::string& text);
    // The status board, one line per meter; only on a terminal.
    void showBoard(std::vector<std::string> lines);
    // Takes the board away and lets the device's last lines out.
    void finish();

private:
    void erase();
    void draw();
    void pump(int descriptor);

    bool onTerminal;
    std::mutex mutex;
    std::vector<std::string> board;
    std::size_t drawn = 0;  // board lines on the screen
    std::thread pumping;
    int standardOutput = -1;  // what standard output was before it was taken in
    bool finished = false;
};

}  // namespace tools
