// What the library's entry hands out. The host declares these two classes
// identically: it holds each result of get_providers as a Provider and makes
// devices through KvelSPDeviceProvider.
#pragma once

class KvelSPDevice;

class [[gnu::visibility("default")]] Provider {
public:
    virtual ~Provider() = default;
};

class [[gnu::visibility("default")]] KvelSPDeviceProvider : public Provider {
public:
    ~KvelSPDeviceProvider() override = default;
    // A new device, owned by the caller, who deletes it.
    virtual KvelSPDevice* create() const = 0;
};

#include <memory>
#include <vector>

// The entry every device library exports, under this plain name.
constexpr const char* kProvidersEntry = "get_providers";
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
