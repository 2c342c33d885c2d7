// What bench-host tells a service manager that asked to be told (systemd's
// Type=notify, NOTIFY_SOCKET in the environment): ready once its lines are
// open, reloading and ready again around a reload, the site's state in one
// line, and a watchdog fed while the lines make progress. Through
// libsystemd's sd_notify, loaded only when a manager asked: a run started by
// hand loads nothing more, and tells nobody.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tools::bench {

class ServiceManager {
public:
    ServiceManager();
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Whether a manager listens (and libsystemd could be loaded).
    bool listening() const { return notify != nullptr; }
    // Why a manager that asked cannot be told; empty otherwise.
    const std::string& trouble() const { return why; }

    void ready(const std::string& status);
    void reloading(const std::string& status);
    void status(const std::string& status);
    void stopping(const std::string& status);
    void alive();
    // How often the manager wants to hear that the run is alive, if it does.
    std::optional<std::chrono::microseconds> watchdog() const { return every; }

private:
    void tell(const std::string& message);

    void* library = nullptr;
    int (*notify)(int unsetEnvironment, const char* state) = nullptr;
    std::optional<std::chrono::microseconds> every;
    std::string why;
};

}  // namespace tools::bench
