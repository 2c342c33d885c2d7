/*
 * Turns each reading into one text and writes it out whole under a mutex, so that readings taken
 * at the same time do not mix. take() has textOf() choose the form before it locks, then writes
 * through the console when the board shares the descriptor's terminal, and through writeAll()
 * otherwise. A write that fails leaves as a SinkFailure worded from errno.
 */
#include "tools/bench_host/stdout_sink.h"

#include "tools/reading/reading_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools::bench {

bool writeAll(int descriptor, const std::string& text)
{
    // write() may accept only part of the text, so the rest is offered again from `done`.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        // A signal came before a byte was taken: the same bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

StdoutSink::StdoutSink(int descriptor, bool raw, bool enveloped, Console& console)
    : descriptor(descriptor), raw(raw), enveloped(enveloped), indented(isatty(descriptor) == 1), console(console),
      besideBoard(console.sharesTerminal(descriptor))
{
}

std::string StdoutSink::textOf(const reading::Reading& reading) const
{
    if (enveloped) {
        if (indented)
            return reading::indentedEnvelope(*reading.meter, reading.text, raw) + "\n";
        return (raw ? reading::envelope(*reading.meter, reading::jsonString(reading.text)) : reading.answerEnvelope()) + "\n";
    }
    if (raw)
        return reading.text;
    if (indented)
        return reading::written(reading::parseSnapshot(reading.text), true) + "\n";
    return reading.answerLine() + "\n";
}

void StdoutSink::take(const reading::ReadingPtr& reading)
{
    const std::string text = textOf(*reading);
    const std::lock_guard<std::mutex> lock(mutex);
    // Cleared so that a failure that sets no errno, such as a write of 0 bytes, is not reported
    // with an older call's reason.
    errno = 0;
    if (besideBoard ? console.print(descriptor, text) : writeAll(descriptor, text))
        return;
    // A pipe whose reader went, or a file on a disk that filled.
    const int reason = errno;
    if (reason == EPIPE || reason == 0)
        throw reading::SinkFailure("standard output was closed: its reader went away");
    if (reason == ENOSPC || reason == EDQUOT)
        throw reading::SinkFailure("standard output cannot be written: the disk is full");
    throw reading::SinkFailure(std::string("standard output cannot be written: ") + std::strerror(reason));
}

}  // namespace tools::bench
