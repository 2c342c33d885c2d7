// bench-host mqtt-forget: what a box (or some of its meters) left retained
// on an MQTT broker, cleared, for a box removed for good.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools::bench {

struct ForgetOptions {
    std::string mqtt;  // the box's URL, as its run had it
    std::string box;   // --site
    std::string credentials;
    std::string ca;
    std::vector<std::int64_t> dataIds;  // only these meters'
};

// Exit code 0, the topics cleared on standard output; throws UsageError for
// settings at fault, std::runtime_error for a broker that cannot be reached.
int forgetRetained(const ForgetOptions& options);

}  // namespace tools::bench
