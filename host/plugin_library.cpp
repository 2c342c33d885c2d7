/*
 * Loads a shared library, finds its provider entry point and calls that anew for each request.
 */
#include "host/plugin_library.h"

#include <dlfcn.h>


namespace host {

PluginLibrary::PluginLibrary(const std::string& file) : path(file)
{
    // RTLD_NOW resolves the library's functions at once, so a missing one fails here and not in a
    // later call; RTLD_LOCAL keeps its symbols from libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw PluginError("cannot load device library " + path + ": " + dlerror());
    entry = reinterpret_cast<GetProvidersFn>(dlsym(handle, kProvidersEntry));
    if (entry == nullptr)
        throw PluginError(path + " is not a device library: it exports no " +
                                 kProvidersEntry);
}

std::vector<std::shared_ptr<Provider>> PluginLibrary::providers() const { return entry(); }

std::shared_ptr<KvelSPDeviceProvider> PluginLibrary::deviceProvider() const
{
    for (const auto& provider : providers())
        if (auto device = std::dynamic_pointer_cast<KvelSPDeviceProvider>(provider))
            return device;
    throw PluginError(path + " offers no serial-port device provider");
}

}  // namespace host
