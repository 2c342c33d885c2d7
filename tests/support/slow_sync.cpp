// Loaded before SQLite (LD_PRELOAD), it makes every sync of a file to the
// disk take SLOW_SYNC_MS milliseconds (300 unless set), as a slow flash or
// a busy disk does: a test of what a slow disk costs the polling.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void wait()
{
    const char* given = std::getenv("SLOW_SYNC_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(given != nullptr ? std::atoi(given) : 300));
}

template <typename Call>
Call real(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int descriptor)
{
    wait();
    static const auto call = real<int (*)(int)>("fsync");
    return call(descriptor);
}

extern "C" int fdatasync(int descriptor)
{
    wait();
    static const auto call = real<int (*)(int)>("fdatasync");
    return call(descriptor);
}
