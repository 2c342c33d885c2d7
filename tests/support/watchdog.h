// Bounds a wait the test cannot bound itself: a thread stuck on a lock
// never returns to say so. Past the limit the process ends at once with a
// message naming what it waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : waiter([this, limit, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!cancelled.wait_for(lock, limit, [this] { return done; })) {
                  std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cancelled.notify_one();
        waiter.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex;
    std::condition_variable cancelled;
    bool done = false;
    std::thread waiter;
};
