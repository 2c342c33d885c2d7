#include "tools/bench_host/service_manager.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace tools::bench {

namespace {

// STATUS= is one line.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

}  // namespace

ServiceManager::ServiceManager()
{
    if (std::getenv("NOTIFY_SOCKET") == nullptr)
        return;
    library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        why = std::string("the service manager cannot be told how bench-host is: ") + dlerror();
        return;
    }
    notify = reinterpret_cast<int (*)(int, const char*)>(dlsym(library, "sd_notify"));
    const auto enabled = reinterpret_cast<int (*)(int, std::uint64_t*)>(dlsym(library, "sd_watchdog_enabled"));
    if (notify == nullptr || enabled == nullptr) {
        notify = nullptr;
        why = "the service manager cannot be told how bench-host is: libsystemd.so.0 has no sd_notify";
        return;
    }
    std::uint64_t usec = 0;
    if (enabled(0, &usec) > 0 && usec > 0)
        every = std::chrono::microseconds(usec);
}

ServiceManager::~ServiceManager()
{
    if (library != nullptr)
        dlclose(library);
}

void ServiceManager::tell(const std::string& message)
{
    if (notify != nullptr)
        notify(0, message.c_str());
}

void ServiceManager::ready(const std::string& status) { tell("READY=1\nSTATUS=" + oneLine(status)); }

void ServiceManager::reloading(const std::string& status)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    tell("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=" + oneLine(status));
}

void ServiceManager::status(const std::string& status) { tell("STATUS=" + oneLine(status)); }

void ServiceManager::stopping(const std::string& status) { tell("STOPPING=1\nSTATUS=" + oneLine(status)); }

void ServiceManager::alive() { tell("WATCHDOG=1"); }

}  // namespace tools::bench
