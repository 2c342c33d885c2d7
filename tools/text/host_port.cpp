/*
 * Splits an authority at its port's colon: the one right after the ] of a bracketed address,
 * otherwise the only colon there is. Both branches leave in after either nothing or the colon and
 * what follows it, so the port is taken off in one place.
 */
#include "tools/text/host_port.h"

#include <stdexcept>

namespace tools::text {

HostPort splitHostPort(std::string_view authority)
{
    HostPort split;
    std::string_view after;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            throw std::invalid_argument("an IPv6 address without its closing ]");
        // In "[::1]:502" close is 4, so the host is the 3 characters from index 1 and after is
        // ":502".
        split.host = std::string(authority.substr(1, close - 1));
        after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            throw std::invalid_argument("something after the IPv6 address that is not :PORT");
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
            throw std::invalid_argument("an IPv6 address that is not in brackets, as in [::1]:502");
        split.host = std::string(authority.substr(0, colon));
        after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!after.empty()) {
        if (after.size() == 1)
            throw std::invalid_argument("a ':' without a port");
        split.port = std::string(after.substr(1));
    }
    return split;
}

}  // namespace tools::text
