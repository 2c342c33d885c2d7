// bench-host mqtt-forget, in the outputs' library: it alone has libmosquitto.
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/outputs.h"
#include "tools/mqtt/mqtt_forget.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tools::bench {

namespace {

mqtt::ForgetOptions settingsOf(const ForgetOptions& given)
{
    mqtt::ForgetOptions options;
    try {
        options.address = mqtt::parseMqttAddress(given.mqtt, "bench-host/" + given.box);
        options.credentials = given.credentials.empty() ? mqtt::credentialsFromEnvironment()
                                                        : mqtt::readCredentials(given.credentials);
    } catch (const mqtt::MqttError& error) {
        throw UsageError(error.what());
    }
    if (!given.ca.empty() && !options.address.tls)
        throw UsageError("--mqtt-ca: the broker is reached without TLS (mqtt://); use mqtts://");
    if (!given.ca.empty() && access(given.ca.c_str(), R_OK) != 0)
        throw UsageError("--mqtt-ca: " + given.ca + " cannot be read: " + std::strerror(errno));
    options.caFile = given.ca;
    options.box = given.box;
    for (const std::int64_t dataId : given.dataIds)
        options.dataIds.push_back(static_cast<std::int32_t>(dataId));
    return options;
}

}  // namespace

}  // namespace tools::bench

extern "C" __attribute__((visibility("default"))) int bench_host_forget_retained(
    const tools::bench::ForgetOptions& given)
{
    const tools::mqtt::ForgetOptions options = tools::bench::settingsOf(given);
    const std::vector<std::string> cleared = tools::mqtt::forgetRetained(options);
    for (const std::string& topic : cleared)
        std::cout << topic << "\n";
    std::cout << std::flush;
    std::cerr << "bench-host: " << options.address.text() << ": " << cleared.size()
              << (cleared.size() == 1 ? " retained topic" : " retained topics") << " of " << options.box
              << (options.dataIds.empty() ? "" : "'s meters asked for") << " cleared\n";
    return 0;
}
