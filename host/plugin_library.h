// A device library opened as the controller opens it.
#pragma once

#include "framework/kvel_device.h"
#include "plugin/provider.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

// A library that does not load or is not a device library.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PluginLibrary {
public:
    // Throws PluginError naming the file and the loader's reason.
    explicit PluginLibrary(const std::string& path);
    // The library stays loaded: devices and providers made from it may
    // outlive this object, and their code is in it.
    ~PluginLibrary() = default;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    std::vector<std::shared_ptr<Provider>> providers() const;

    // The first provider of serial-port devices; throws PluginError if
    // the library has none.
    std::shared_ptr<KvelSPDeviceProvider> deviceProvider() const;

private:
    std::string path;
    GetProvidersFn entry = nullptr;
};

}  // namespace host
