// The library's one exported entry. Loading the library starts nothing; the
// host calls this to obtain the meter's provider.
#include "plugin/mirovant_power_meter_provider.h"
#include "plugin/provider.h"

#include <memory>
#include <vector>

// The host looks the entry up by its plain name; its result is a C++ object
// all the same, which host and library share through one standard library.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" [[gnu::visibility("default")]] std::vector<std::shared_ptr<Provider>> get_providers()
{
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<Provider> provider = std::make_shared<MirovantPowerMeterProvider>();
    providers.push_back(std::move(provider));
    return providers;
}
