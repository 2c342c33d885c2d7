#include "tools/http/small_thread.h"

#include <system_error>
#include <utility>

namespace tools::http {

namespace {

extern "C" void* runWork(void* given)
{
    // Takes ownership, so the callable and its captures are destroyed on this thread once the work
    // returns.
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(given));
    (*work)();
    return nullptr;
}

}  // namespace

// 4 << 20 is 4 MiB, 256 << 10 is 262144 bytes.
std::size_t connectionStack() { return sanitized() ? std::size_t{4} << 20 : std::size_t{256} << 10; }

SmallThread::SmallThread(std::function<void()> work, std::size_t stackBytes)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    auto task = std::make_unique<std::function<void()>>(std::move(work));
    const int failed = pthread_create(&id, &attributes, runWork, task.get());
    pthread_attr_destroy(&attributes);
    if (failed != 0)
        throw std::system_error(failed, std::generic_category(), "cannot start a connection's thread");
    // Released only after success, so the throw above still frees it; the thread may already have
    // deleted it by now.
    task.release();  // the thread's own now
    started = true;
}

SmallThread::~SmallThread() { join(); }

SmallThread::SmallThread(SmallThread&& other) noexcept : id(other.id), started(std::exchange(other.started, false)) {}

SmallThread& SmallThread::operator=(SmallThread&& other) noexcept
{
    if (this != &other) {
        // Waits for the old thread to end, since overwriting `id` would lose its only handle.
        join();
        id = other.id;
        started = std::exchange(other.started, false);
    }
    return *this;
}

void SmallThread::join()
{
    // Makes a repeated join, or one on an empty or moved-from object, do nothing.
    if (!started)
        return;
    pthread_join(id, nullptr);
    started = false;
}

}  // namespace tools::http
