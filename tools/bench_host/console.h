// Where a run's messages go: standard error, where a terminal also shows a
// status board of one line per meter, drawn under the messages.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tools::bench {

class Console {
public:
    // With `takeStandardOutput`, on a terminal, what is printed on standard
    // output (pointed at standard error: libmodbus's frames with --debug) is
    // taken in and shown above the board; elsewhere it goes on as it comes.
    // `quiet`: what is only news (info()) is not shown.
    explicit Console(bool takeStandardOutput, bool quiet = false);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool terminal() const { return onTerminal; }
    // One line of text (without its line feed), whole; any thread.
    void message(const std::string& text);
    // The same, unless the console is quiet.
    void info(const std::string& text);
    // Whether `descriptor` is the terminal the board is drawn on.
    bool sharesTerminal(int descriptor) const;
    // `text` on `descriptor`, that terminal, above the board, never under
    // or into it; false once it cannot be written.
    bool print(int descriptor, const std::string& text);
    // The status board, one line per meter; only on a terminal.
    void showBoard(std::vector<std::string> lines);
    // Takes the board away and lets the device's last lines out.
    void finish();

private:
    void erase();
    void draw();
    void pump(int descriptor);

    bool onTerminal;
    bool quiet;
    std::mutex mutex;
    std::vector<std::string> board;
    std::size_t drawn = 0;  // board lines on the screen
    std::thread pumping;
    int standardOutput = -1;  // what standard output was before it was taken in
    bool finished = false;
};

}  // namespace tools::bench
