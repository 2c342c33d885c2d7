// What the bench host polls: a site of lines, each a serial port with its
// settings and the meters on it, each meter a unit id and the device's own
// configuration. Read and checked once, before anything is polled.
#pragma once

#include "framework/json.h"
#include "tools/serial/line_settings.h"
#include "tools/line/line_fields.h"
#include "tools/reading/profile.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::bench {

// A site that cannot be polled; what() names the place and the fault.
class SiteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The longest a history may be told to keep readings as read: a century.
constexpr int kMostKeptDays = 36500;

struct MeterEntry {
    int unit = 1;
    std::int32_t dataId = 1;
    std::string name;    // what the site calls it, if anything
    reading::ProfilePtr profile;  // its quantities' units, if the site gives them
    Json::Value config;  // handed whole to the device's InitSetting
};

struct LineEntry {
    serial::LineSettings settings;  // an empty port: a simulated meter of the line's own
    std::vector<MeterEntry> meters;
};

struct Site {
    // None: a site not described yet (a service's first start), that waits
    // for its file to be edited and read again.
    std::vector<LineEntry> lines;
    std::string file;  // where it came from, if a file
    // How many days the history keeps readings as read ("keep"), if the
    // site says.
    std::optional<int> keepDays;

    std::size_t meterCount() const;
};

// What the command line says of the site.
struct SiteRequest {
    std::string configFile;       // may be empty
    const line::LineOptions* line = nullptr;
    std::vector<int> units;       // --unit, empty when not given
    serial::LineSettings defaults;  // the line before the file and the command line
};

// The configuration file as JSON; a missing file name gives the default
// device configuration. Throws SiteError.
Json::Value loadConfiguration(const std::string& path);

// A site from a configuration that is either a site ({"lines": [...]}) or
// one device's configuration ({"dataId", "appSetting", "line"}), with the
// command line's line settings over the file's. Throws SiteError.
Site buildSite(const Json::Value& config, const SiteRequest& request);

}  // namespace tools::bench
