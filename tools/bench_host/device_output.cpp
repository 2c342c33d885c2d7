#include "tools/bench_host/device_output.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>

namespace tools::bench {

namespace {

thread_local const reading::MeterIdentity* speaking = nullptr;
// Lines are held per thread until whole: two lines' devices print at once.
thread_local std::string pending;

std::mutex installed;  // guards the one DeviceOutput's delivery
std::function<void(const std::string&)> delivery;
bool dropping = false;

}  // namespace

// No put area: every character comes to overflow() or xsputn(), which keep
// their state per thread, so that threads printing at once never share it.
class DeviceOutput::LineBuffer : public std::streambuf {
protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof())
            append(static_cast<char>(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override
    {
        for (std::streamsize k = 0; k < size; ++k)
            append(text[k]);
        return size;
    }

private:
    static void append(char c)
    {
        if (c != '\n') {
            pending += c;
            return;
        }
        std::string line;
        line.swap(pending);
        if (!DeviceOutput::take(line))
            std::cerr << line << std::endl;
    }
};

DeviceOutput::DeviceOutput(std::function<void(const std::string& line)> deliver, bool dropped)
    : buffer(std::make_unique<LineBuffer>())
{
    {
        const std::lock_guard<std::mutex> lock(installed);
        delivery = std::move(deliver);
        dropping = dropped;
    }
    std::cout.flush();
    previous = std::cout.rdbuf(buffer.get());
}

DeviceOutput::~DeviceOutput()
{
    std::cout.rdbuf(previous);
    const std::lock_guard<std::mutex> lock(installed);
    delivery = nullptr;
}

DeviceOutput::Speaker::Speaker(const reading::MeterIdentity& meter) : before(speaking) { speaking = &meter; }

DeviceOutput::Speaker::~Speaker() { speaking = before; }

bool DeviceOutput::take(const std::string& line)
{
    std::function<void(const std::string&)> deliver;
    {
        const std::lock_guard<std::mutex> lock(installed);
        if (!delivery)
            return false;
        if (dropping)
            return true;
        deliver = delivery;
    }
    deliver(speaking != nullptr ? speaking->label() + ": " + line : line);
    return true;
}

}  // namespace tools::bench

// The devices' puts, which the process supplies them: their lines go where
// the run sends them. (bench-host exports its symbols, so a device library
// it loads binds to this one.)
extern "C" int puts(const char* text)
{
    if (tools::bench::DeviceOutput::take(text))
        return 1;
    using Puts = int (*)(const char*);
    static const auto real = reinterpret_cast<Puts>(dlsym(RTLD_NEXT, "puts"));
    return real(text);
}
