// A host and its port as a URL or a Host header writes them: "name",
// "name:8080", "10.0.0.9:502", "[fd00::9]" or "[fd00::9]:502", an IPv6
// address always in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tools::text {

struct HostPort {
    std::string host;                 // an IPv6 address without its brackets
    std::optional<std::string> port;  // as written, when a ':' gave one
};

// The host and port of `authority`; throws std::invalid_argument saying
// what is wrong ("an IPv6 address without its closing ]", "a ':' without a
// port", "an IPv6 address that is not in brackets"). The port is not
// checked beyond being there.
HostPort splitHostPort(std::string_view authority);

}  // namespace tools::text
