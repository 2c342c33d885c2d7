// Readings on standard output: the descriptor the process started with,
// written whole by one writer for every line. One meter's reading is the
// device's 801 object; several meters' each say whose it is (the
// envelope). On a terminal they are indented; --raw gives the 801 text
// byte for byte.
#pragma once

#include "tools/bench_host/console.h"
#include "tools/reading/reading.h"

#include <mutex>

namespace tools::bench {

class StdoutSink : public reading::ReadingSink {
public:
    // `enveloped`: each reading says which meter it is (a site of several,
    // or --envelope). On the terminal of `console`'s board, readings are
    // written above the board, never under or into it.
    StdoutSink(int descriptor, bool raw, bool enveloped, Console& console);

    // Throws SinkFailure once the reader has gone away.
    void take(const reading::ReadingPtr& reading) override;

private:
    std::string textOf(const reading::Reading& reading) const;

    std::mutex mutex;
    const int descriptor;
    const bool raw;
    const bool enveloped;
    const bool indented;
    Console& console;
    const bool besideBoard;
};

// All of `text` to `descriptor`; false once it cannot be written.
bool writeAll(int descriptor, const std::string& text);

}  // namespace tools::bench
