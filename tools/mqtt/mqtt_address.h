// Where the MQTT output publishes, as a user writes it, and the broker's
// credentials, which never come from the command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace tools::mqtt {

// The input was not one to use; what() says what was wrong and what to do.
class MqttError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct MqttAddress {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string prefix;  // topics begin with it: PREFIX/DATAID/reading

    // "mqtt://127.0.0.1:1883/site", for messages.
    std::string text() const;
};

// "mqtt://HOST[:PORT][/PREFIX]" or "mqtts://..."; a host may be a name, an
// IPv4 address or an IPv6 one in brackets. The prefix defaults to
// `defaultPrefix`; it may hold levels ("site/meters") but no wildcard, no
// empty level and no '$' at its start. Throws MqttError.
MqttAddress parseMqttAddress(const std::string& url, const std::string& defaultPrefix);

struct Credentials {
    std::string username;
    std::string password;
    // Where the file that holds them can be read by others, what to do.
    std::string warning;
};

// From FILE: the user name on its first line, the password on its second.
// Throws MqttError when it cannot be read or holds no user name.
Credentials readCredentials(const std::string& path);
// From MPM_MQTT_USERNAME and MPM_MQTT_PASSWORD, if the first is set.
std::optional<Credentials> credentialsFromEnvironment();

}  // namespace tools::mqtt
