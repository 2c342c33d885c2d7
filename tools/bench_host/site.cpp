#include "tools/bench_host/site.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>

namespace tools {

namespace {

constexpr int kLeastUnit = 1;
constexpr int kMostUnit = 247;

bool isUnit(const Json::Value& value)
{
    return value.isInt() && value.asInt() >= kLeastUnit && value.asInt() <= kMostUnit;
}

const char* const kUnitRule = "must be a whole number from 1 to 247";

// The same port may be named through a link: compare what the names lead to.
std::string deviceOf(const std::string& port)
{
    char* resolved = realpath(port.c_str(), nullptr);
    if (resolved == nullptr)
        return port;
    const std::string device = resolved;
    std::free(resolved);
    return device;
}

// Checks the members one device's configuration shares with the host.
void checkDeviceConfig(const Json::Value& config, const std::string& where, const std::string& quote)
{
    const Json::Value& id = config["dataId"];
    if (!id.isNull() && !id.isInt())
        throw SiteError(where + quote + "dataId" + quote + " must be a whole number that fits 32 bits");
    const Json::Value& app = config["appSetting"];
    if (!app.isNull() && !app.isObject())
        throw SiteError(where + quote + "appSetting" + quote + " must be an object");
}

Site siteFromLines(const Json::Value& config, const SiteRequest& request, const std::string& file)
{
    const std::string prefix = file + ": ";
    for (const std::string& member : config.getMemberNames())
        if (member != "lines")
            throw SiteError(prefix + member + ": not a member of a site (lines)");
    const Json::Value& lines = config["lines"];
    if (!lines.isArray() || lines.empty())
        throw SiteError(prefix + "lines: must be an array of lines, each with its meters");
    if (!request.units.empty())
        throw SiteError("--unit: the site file " + file + " names the units of its lines");
    if (lines.size() > 1 && request.line != nullptr && request.line->anyGiven())
        throw SiteError("the command line's line settings cannot apply to a site of " +
                        std::to_string(lines.size()) + " lines (" + file + "): set them in the file, per line");

    Site site;
    std::map<std::int64_t, std::string> dataIds;  // id -> where it is
    std::map<std::string, std::string> ports;     // device -> which line
    for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
        const std::string where = "lines[" + std::to_string(i) + "]";
        const Json::Value& entry = lines[i];
        if (!entry.isObject())
            throw SiteError(prefix + where + ": must be an object with the line's settings and its meters");
        LineEntry line;
        line.settings = request.defaults;
        for (const std::string& member : entry.getMemberNames()) {
            if (member == "meters")
                continue;
            const LineField* field = findLineField(member);
            if (field == nullptr)
                throw SiteError(prefix + where + "." + member + ": not a line setting (" + lineFieldNames() +
                                ", meters)");
            if (const auto problem = applyLineField(*field, entry[member], line.settings))
                throw SiteError(prefix + where + "." + member + ": " + *problem);
        }
        if (request.line != nullptr)
            request.line->applyTo(line.settings);
        if (!line.settings.port.empty()) {
            const auto [other, fresh] = ports.emplace(deviceOf(line.settings.port), where);
            if (!fresh)
                throw SiteError(prefix + where + ".port: " + line.settings.port + " is also " + other->second +
                                "'s port; one line per port");
        }

        const Json::Value& meters = entry["meters"];
        if (!meters.isNull() && !meters.isArray())
            throw SiteError(prefix + where + ".meters: must be an array of meters");
        if (meters.empty())
            throw SiteError(prefix + where + ".meters: a line needs at least one meter");
        std::map<int, std::string> units;
        for (Json::ArrayIndex j = 0; j < meters.size(); ++j) {
            const std::string at = where + ".meters[" + std::to_string(j) + "]";
            const Json::Value& meter = meters[j];
            if (!meter.isObject())
                throw SiteError(prefix + at + ": must be the meter's configuration, an object with its unit");
            if (!meter.isMember("unit"))
                throw SiteError(prefix + at + ".unit: missing; each meter needs its unit id");
            if (!isUnit(meter["unit"]))
                throw SiteError(prefix + at + ".unit: " + kUnitRule);
            checkDeviceConfig(meter, prefix + at + ".", "");
            MeterEntry parsed;
            parsed.unit = meter["unit"].asInt();
            parsed.dataId = meter.isMember("dataId") ? meter["dataId"].asInt() : parsed.unit;
            parsed.config = meter;
            if (const auto [other, fresh] = units.emplace(parsed.unit, at); !fresh)
                throw SiteError(prefix + at + ".unit: unit " + std::to_string(parsed.unit) + " is also " +
                                other->second + "'s; each meter on a line needs its own unit id");
            if (const auto [other, fresh] = dataIds.emplace(parsed.dataId, at); !fresh)
                throw SiteError(prefix + at + ".dataId: " + std::to_string(parsed.dataId) + " is also " +
                                other->second + "'s; each meter of a site needs its own");
            line.meters.push_back(std::move(parsed));
        }
        site.lines.push_back(std::move(line));
    }
    return site;
}

// One device's configuration, as the controller would hand it, and the
// units of the command line on the line it names.
Site siteFromDevice(const Json::Value& config, const SiteRequest& request, const std::string& file)
{
    const std::string prefix = file.empty() ? "" : file + ": ";
    checkDeviceConfig(config, prefix, "\"");
    const Json::Value& lineConfig = config["line"];
    if (!lineConfig.isNull() && !lineConfig.isObject())
        throw SiteError(prefix + "\"line\" must be an object");

    LineEntry line;
    line.settings = request.defaults;
    std::vector<int> units = request.units;
    for (const std::string& member : lineConfig.isObject() ? lineConfig.getMemberNames() : std::vector<std::string>{}) {
        const Json::Value& value = lineConfig[member];
        if (member == "unit") {
            if (!isUnit(value))
                throw SiteError(prefix + "\"line\".unit " + kUnitRule);
            if (units.empty())
                units.push_back(value.asInt());
            continue;
        }
        const LineField* field = findLineField(member);
        if (field == nullptr)
            throw SiteError(prefix + "\"line\"." + member + " is not a line setting (" + lineFieldNames() + ", unit)");
        if (const auto problem = applyLineField(*field, value, line.settings))
            throw SiteError(prefix + "\"line\"." + member + " " + *problem);
    }
    if (request.line != nullptr)
        request.line->applyTo(line.settings);
    if (units.empty())
        units.push_back(1);

    const bool ownId = config.isMember("dataId");
    if (ownId && units.size() > 1)
        throw SiteError(prefix + "\"dataId\" " + std::to_string(config["dataId"].asInt()) +
                        " would be every meter's on a line of " + std::to_string(units.size()) +
                        " units: leave it out (each meter's is then its unit) or describe the site in a file "
                        "of \"lines\"");
    std::map<int, bool> seen;
    for (const int unit : units) {
        if (!seen.emplace(unit, true).second)
            throw SiteError("--unit: unit " + std::to_string(unit) + " is named twice");
        MeterEntry meter;
        meter.unit = unit;
        meter.dataId = ownId ? config["dataId"].asInt() : unit;
        meter.config = config;
        line.meters.push_back(std::move(meter));
    }
    Site site;
    site.lines.push_back(std::move(line));
    return site;
}

}  // namespace

std::size_t Site::meterCount() const
{
    std::size_t count = 0;
    for (const LineEntry& line : lines)
        count += line.meters.size();
    return count;
}

Json::Value loadConfiguration(const std::string& path)
{
    Json::Value config;
    if (path.empty()) {
        config["appSetting"]["b_mode"] = 1;
        return config;
    }
    std::ifstream in(path);
    if (!in)
        throw SiteError(path + ": cannot be read");
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &config, &errors))
        throw SiteError(path + ": not JSON: " + errors);
    if (!config.isObject())
        throw SiteError(path + ": the configuration must be a JSON object");
    return config;
}

Site buildSite(const Json::Value& config, const SiteRequest& request)
{
    return config.isMember("lines") ? siteFromLines(config, request, request.configFile)
                                    : siteFromDevice(config, request, request.configFile);
}

}  // namespace tools
