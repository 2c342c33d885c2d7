/*
 * Turns a broker URL into its parts and fetches the broker's credentials from a file or the
 * environment. The parser takes off the scheme, cuts the rest at its first slash into authority
 * and prefix, and checks the prefix only after the default has been filled in, so a default meets
 * the same rules. Input that cannot be used ends in an MqttError written for the user. The two
 * credential readers do not depend on the parser or on each other.
 */
#include "tools/mqtt/mqtt_address.h"

#include "tools/text/host_port.h"
#include "tools/text/whole_number.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tools::mqtt {

namespace {

constexpr const char* kForm = "mqtt://HOST[:PORT][/PREFIX] or mqtts://HOST[:PORT][/PREFIX]";

// Never returns, so the parser can go on after a call as if the check had passed, with no else
// branch.
[[noreturn]] void refuse(const std::string& url, const std::string& why)
{
    throw MqttError("--mqtt: " + why + " in '" + url + "'; it takes " + kForm);
}

}  // namespace

std::string MqttAddress::text() const
{
    const bool bracketed = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (bracketed ? "[" + host + "]" : host) + ":" +
           std::to_string(port) + "/" + prefix;
}

MqttAddress parseMqttAddress(const std::string& url, const std::string& defaultPrefix)
{
    MqttAddress address;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        address.tls = true;
        address.port = 8883;
        rest = url.substr(8);
    } else {
        refuse(url, "no mqtt:// or mqtts:// scheme");
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    address.prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // Checked before the split, where the colon of user:password could be taken for the one before
    // a port.
    if (authority.find('@') != std::string::npos)
        refuse(url, "a user name or password (give them with --mqtt-credentials FILE or MPM_MQTT_USERNAME and "
                    "MPM_MQTT_PASSWORD, never on the command line)");
    text::HostPort split;
    try {
        split = text::splitHostPort(authority);
    } catch (const std::invalid_argument& error) {
        refuse(url, error.what());
    }
    address.host = split.host;
    if (address.host.empty())
        refuse(url, "no broker host");
    if (address.host.find_first_of(" \t/?#") != std::string::npos)
        refuse(url, "a host that is not a name or an address");
    // Without a port in the URL the scheme's default stands: 1883, or 8883 for TLS.
    if (split.port) {
        const auto port = text::wholeNumber(*split.port);
        if (!port || *port < 1 || *port > 65535)
            refuse(url, "a port that is not a whole number from 1 to 65535");
        address.port = static_cast<int>(*port);
    }
    if (address.prefix.empty())
        address.prefix = defaultPrefix;
    // Topics add their own slash after the prefix: "site/" left as it is would give
    // "site//7/reading".
    if (address.prefix.back() == '/')
        address.prefix.pop_back();
    if (address.prefix.find_first_of("+#") != std::string::npos)
        refuse(url, "a wildcard (+ or #) in the topic prefix");
    if (address.prefix.find("//") != std::string::npos || address.prefix.front() == '/')
        refuse(url, "an empty level in the topic prefix");
    if (address.prefix.front() == '$')
        refuse(url, "a topic prefix that begins with $, which brokers keep for themselves");
    // The sink hands topics to libmosquitto as C strings, which would end at the NUL.
    if (address.prefix.find('\0') != std::string::npos)
        refuse(url, "a NUL in the topic prefix");
    return address;
}

Credentials readCredentials(const std::string& path)
{
    struct stat info {};
    // The mode read here also serves the warning below.
    if (stat(path.c_str(), &info) != 0)
        throw MqttError("--mqtt-credentials: " + path + " cannot be read: " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw MqttError("--mqtt-credentials: " + path + " is a folder, not a file");
    std::ifstream in(path);
    if (!in)
        throw MqttError("--mqtt-credentials: " + path + " cannot be read: " + std::strerror(errno));
    Credentials credentials;
    std::getline(in, credentials.username);
    std::getline(in, credentials.password);
    // getline takes off only the newline; in a file with CRLF line ends the \r would become part
    // of the name or password.
    for (std::string* line : {&credentials.username, &credentials.password})
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
    if (credentials.username.empty())
        throw MqttError("--mqtt-credentials: " + path +
                        " holds no user name: it takes the user name on its first line and the password on its second");
    // Only a warning, the credentials are still returned. Mode 0640 has the group's read bit and
    // warns; 0600 does not.
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        credentials.warning = "--mqtt-credentials: " + path + " can be read by other users (mode " + mode +
                              "); keep it to its owner: chmod 600 " + path;
    }
    return credentials;
}

std::optional<Credentials> credentialsFromEnvironment()
{
    const char* user = std::getenv("MPM_MQTT_USERNAME");
    if (user == nullptr || *user == '\0')
        return std::nullopt;
    // A user name alone is enough: a password that is not set becomes an empty one.
    const char* password = std::getenv("MPM_MQTT_PASSWORD");
    return Credentials{user, password != nullptr ? password : "", ""};
}

}  // namespace tools::mqtt
