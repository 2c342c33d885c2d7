// A thread with a small stack, for the server's connections. A
// connection's work is shallow (a head parsed, a route that writes a text,
// a query stepped), and 64 threads with the system's 8 MiB stacks take
// half a GiB of address space, which a 32-bit box does not have to spare.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace tools::http {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// frames are larger and whose memory hides a process's own.
constexpr bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// The stack each connection's thread gets: 256 KiB, and more where the
// sanitizers make every frame several times larger.
std::size_t connectionStack();

// Like std::thread, started with a stack of `stackBytes`; joined before it
// goes if nobody joined it.
class SmallThread {
public:
    SmallThread() = default;
    // Throws std::system_error when no thread can be made.
    explicit SmallThread(std::function<void()> work, std::size_t stackBytes = connectionStack());
    ~SmallThread();
    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;
    SmallThread(SmallThread&& other) noexcept;
    SmallThread& operator=(SmallThread&& other) noexcept;

    bool joinable() const { return started; }
    void join();

private:
    pthread_t id{};
    bool started = false;
};

}  // namespace tools::http
