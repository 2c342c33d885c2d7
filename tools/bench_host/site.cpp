#include "tools/bench_host/site.h"

#include "tools/serial/serial_line.h"
#include "tools/line/json_rules.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace tools::bench {

namespace {

// Line fields the command line gives every line of a site alike.
const std::vector<std::string> kEveryLine{"debug", "rts"};

bool isUnit(const Json::Value& value) { return line::isWhole(value) && serial::kUnitIds.contains(value.asInt()); }

std::string unitRule(const Json::Value& value) { return line::mustBe(serial::kUnitIds.rule(), value); }

// The keys each object of a configuration may have.
const std::vector<std::string> kSiteKeys{"lines", "keep"};
const std::vector<std::string> kMeterKeys{"unit", "dataId", "name", "appSetting", "profile"};
// "lines" makes a site; among a device's keys it is what a near miss of it
// ("Lines") meant.
const std::vector<std::string> kDeviceKeys{"dataId", "name", "appSetting", "line", "profile", "lines"};
const std::vector<std::string> kAppSettingKeys{"b_mode"};
const std::vector<std::string> kProfileEntryKeys{"unit", "scale", "precision"};

// The line fields come from kLineFields, so a field added there is accepted here too. `also` is
// the one key that differs between the forms: "meters" on a site's line, "unit" on a device's.
std::vector<std::string> lineKeys(const char* also)
{
    std::vector<std::string> keys;
    for (const line::LineField& field : line::kLineFields)
        keys.emplace_back(field.member);
    keys.emplace_back(also);
    keys.emplace_back("profile");
    return keys;
}

void refuseUnknownKeys(const Json::Value& object, const std::string& place, const std::vector<std::string>& known)
{
    if (const std::string unknown = line::unknownKey(object, place, known); !unknown.empty())
        throw SiteError(unknown);
}

// Where a site file's profile files are found: beside it.
std::string folderOf(const std::string& file)
{
    const auto slash = file.rfind('/');
    // The slash is kept, so a file name can be appended as it is: "conf/site.json" gives "conf/",
    // and "site.json" gives nothing, which leaves the name relative to the working directory.
    return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

// Every quantity's names, as a profile may key it.
std::vector<std::string> quantityNames()
{
    // Two names go in for each quantity, so a profile may use either. profileOf checks its keys
    // against this list before it asks rowNamed for them, so both must know the same names.
    std::vector<std::string> names;
    for (const reading::QuantityView& quantity : reading::kQuantities) {
        names.emplace_back(reading::deviceName(quantity.row));
        names.push_back(reading::quantityId(quantity));
    }
    return names;
}

// A quantity's unit, scale and precision in a profile.
reading::QuantityUnit profileEntryOf(const Json::Value& entry, const reading::QuantityView& quantity,
                                     const std::string& at)
{
    if (!entry.isObject())
        throw SiteError(at + " " + line::mustBe("an object with the quantity's \"unit\" and \"scale\"", entry));
    refuseUnknownKeys(entry, at, kProfileEntryKeys);
    // A missing "unit" reads as null and is refused here too; unlike scale and precision it has no
    // default.
    if (!entry["unit"].isString())
        throw SiteError(at + ".unit " + line::mustBe(reading::unitsOf(quantity.dimension), entry["unit"]));
    const reading::UnitView* symbol = reading::unitOf(quantity.dimension, entry["unit"].asString());
    // The symbol is looked up within the quantity's own dimension, so a unit that belongs to
    // another kind of quantity is refused like an unknown one.
    if (symbol == nullptr)
        throw SiteError(at + ".unit " + line::mustBe(reading::unitsOf(quantity.dimension), entry["unit"]));
    const Json::Value& scale = entry["scale"];
    // Written as !(x > 0) rather than x <= 0, so that NaN is refused along with 0 and negative
    // numbers. A missing or null scale passes and counts as 1 below.
    if (!scale.isNull() && (!scale.isNumeric() || scale.isBool() || !(scale.asDouble() > 0) ||
                            !std::isfinite(scale.asDouble())))
        throw SiteError(at + ".scale " + line::mustBe("a number above 0, the unit's worth of one of the device's", scale));
    reading::QuantityUnit unit = reading::quantityUnit(symbol, quantity.row, scale.isNull() ? 1 : scale.asDouble());
    const Json::Value& precision = entry["precision"];
    if (!precision.isNull() && (!line::isWhole(precision) || precision.asInt() < 0 || precision.asInt() > 9))
        throw SiteError(at + ".precision " + line::mustBe("a whole number of decimals from 0 to 9", precision));
    // A given precision replaces the one quantityUnit set; without it that one stays.
    if (!precision.isNull())
        unit.precision = precision.asInt();
    return unit;
}

// A profile over `base`: an object from each quantity (the device's name,
// or the tools' id such as "phase_voltage_a") to its unit and scale; or
// the name of a file that holds one, beside the site file.
reading::ProfilePtr profileOf(const Json::Value& value, const std::string& at, const std::string& siteFile,
                              const reading::ProfilePtr& base)
{
    // Without a profile of its own, a meter shares its line's object, or has a null pointer when
    // the line has none either.
    if (value.isNull())
        return base;
    Json::Value object = value;
    std::string place = at;
    // A copy, because other meters may share `base`. If the line's profile sets quantities A and B
    // and the meter's sets B and C, the meter gets A from the line and B and C from its own.
    auto profile = std::make_shared<reading::Profile>(base ? *base : reading::Profile{});
    profile->source = siteFile.empty() ? "the configuration" : siteFile;
    if (value.isString()) {
        // An absolute path is used as it stands. Any other is taken from the site file's folder:
        // "volts.json" named in "conf/site.json" is read from "conf/volts.json", wherever the
        // program was started.
        const std::string file = !value.asString().empty() && value.asString().front() == '/'
                                     ? value.asString()
                                     : folderOf(siteFile) + value.asString();
        try {
            object = line::readJsonFile(file);
        } catch (const line::FileError& error) {
            throw SiteError(at + ": " + error.what());
        }
        // From here on, faults are in the profile file, so messages name that file instead of the
        // place that referred to it.
        place = file;
        profile->source = file;
    }
    if (!object.isObject())
        throw SiteError(place + " " + line::mustBe("a profile: an object from each quantity to its unit and scale, or "
                                                   "the name of a file that holds one",
                                                   object));
    refuseUnknownKeys(object, place, quantityNames());
    for (const std::string& name : object.getMemberNames()) {
        // Dereferenced without a check: refuseUnknownKeys has just let through only names from
        // quantityNames().
        const std::size_t row = *reading::rowNamed(name);
        profile->rows[row] = profileEntryOf(object[name], reading::viewOf(row), place + "[\"" + name + "\"]");
    }
    return profile;
}

// Checks the members one device's configuration shares with the host;
// `at` is its place, ending in "." (or empty at the top of a file).
void checkDeviceConfig(const Json::Value& config, const std::string& at)
{
    // Absent members read as null and pass here, as for appSetting and name below; the callers
    // fill in what is missing.
    const Json::Value& id = config["dataId"];
    if (!id.isNull() && !id.isInt())
        throw SiteError(at + "dataId " + line::mustBe("a whole number that fits 32 bits", id));
    const Json::Value& app = config["appSetting"];
    if (!app.isNull() && !app.isObject())
        throw SiteError(at + "appSetting " + line::mustBe("an object", app));
    refuseUnknownKeys(app, at + "appSetting", kAppSettingKeys);
    const Json::Value& name = config["name"];
    if (!name.isNull() && !name.isString())
        throw SiteError(at + "name " + line::mustBe("a string", name));
}

// A gateway's line given a serial port's settings, in the file (`entry`)
// or on the command line.
void refuseSerialOnGateway(const Json::Value& entry, const SiteRequest& request, const serial::LineSettings& settings,
                           const std::string& at)
{
    for (const line::LineField& field : line::kLineFields) {
        const bool inFile = entry.isObject() && entry.isMember(field.member);
        if (!inFile && (request.line == nullptr || !request.line->given(field.member)))
            continue;
        if (const auto problem = line::refusedOnGateway(field, settings))
            throw SiteError((inFile ? at + "." + field.member : std::string(field.option)) + " " + *problem);
    }
}

// The settings of a site's line: its members but "meters", over the
// defaults, and the command line's over them.
serial::LineSettings lineSettingsOf(const Json::Value& entry, const SiteRequest& request, const std::string& at)
{
    serial::LineSettings settings = request.defaults;
    std::vector<std::string> keys = lineKeys("meters");
    keys.emplace_back("sharedGateway");
    refuseUnknownKeys(entry, at, keys);
    for (const std::string& member : entry.getMemberNames()) {
        if (member == "meters" || member == "profile" || member == "sharedGateway")
            continue;
        if (const auto problem = line::applyLineField(*line::findLineField(member), entry[member], settings))
            throw SiteError(at + "." + member + " " + *problem);
    }
    if (request.line != nullptr)
        request.line->applyTo(settings);
    refuseSerialOnGateway(entry, request, settings, at);
    return settings;
}

MeterEntry meterOf(const Json::Value& meter, const std::string& at, const std::string& siteFile,
                   const reading::ProfilePtr& lineProfile)
{
    if (!meter.isObject())
        throw SiteError(at + " " + line::mustBe("the meter's configuration, an object with its unit", meter));
    refuseUnknownKeys(meter, at, kMeterKeys);
    // Asked apart from the range check, so that a forgotten unit gets a message of its own.
    if (!meter.isMember("unit"))
        throw SiteError(at + ": the meter has no \"unit\"; each meter needs its unit id");
    if (!isUnit(meter["unit"]))
        throw SiteError(at + ".unit " + unitRule(meter["unit"]));
    checkDeviceConfig(meter, at + ".");
    MeterEntry entry;
    entry.unit = meter["unit"].asInt();
    // Without a dataId the meter goes by its unit: unit 3 gets dataId 3. On a site of several
    // lines this can clash, which lineOf refuses.
    entry.dataId = meter.isMember("dataId") ? meter["dataId"].asInt() : entry.unit;
    // A missing name gives an empty string.
    entry.name = meter["name"].asString();
    entry.profile = profileOf(meter["profile"], at + ".profile", siteFile, lineProfile);
    entry.config = meter;
    return entry;
}

// Where each unit, dataId and port of the site is, so that none is taken
// twice.
struct Taken {
    struct Port {
        std::string line;      // where it is
        bool shared = false;   // a gateway that serves several masters, this line one of them
        std::set<int> units;
    };
    std::map<std::int64_t, std::string> dataIds;  // id -> where it is
    // A serial port's device (through any link), or each address a
    // gateway's name resolves to: one line to each, however it is named.
    std::map<std::string, Port> ports;
};

// Two lines on one port garble each other's frames; two on one gateway talk
// to one RS-485 line at once, unless the gateway serves several masters,
// each its own units.
void takePort(const LineEntry& line, bool shared, const std::string& prefix, const std::string& where, Taken& taken)
{
    const std::string& port = line.settings.port;
    std::vector<std::string> keys;
    if (serial::namesGateway(port))
        keys = serial::addressesOf(serial::parseGateway(port));
    else
        keys.push_back(serial::deviceOf(port));
    std::set<int> units;
    for (const MeterEntry& meter : line.meters)
        units.insert(meter.unit);
    for (const std::string& key : keys) {
        const auto found = taken.ports.find(key);
        if (found == taken.ports.end())
            continue;
        const Taken::Port& other = found->second;
        if (!shared || !other.shared)
            throw SiteError(prefix + where + ".port: " + port + " is also " + other.line + "'s port" +
                            (key != port ? " (both lead to " + key + ")" : "") +
                            "; one line per port, or \"sharedGateway\": true on each line of a gateway that serves "
                            "several masters at once");
        for (const int unit : units)
            if (other.units.count(unit) != 0)
                throw SiteError(prefix + where + ".meters: unit " + std::to_string(unit) + " is also on " + other.line +
                                ", on the same gateway " + key + "; each line of a shared gateway needs units of its own");
    }
    for (const std::string& key : keys) {
        Taken::Port& entry = taken.ports[key];
        if (entry.line.empty())
            entry.line = where;
        entry.shared = shared;
        entry.units.insert(units.begin(), units.end());
    }
}

LineEntry lineOf(const Json::Value& entry, const SiteRequest& request, const std::string& prefix,
                 const std::string& where, Taken& taken)
{
    if (!entry.isObject())
        throw SiteError(prefix + where + " " + line::mustBe("an object with the line's settings and its meters", entry));
    LineEntry line;
    line.settings = lineSettingsOf(entry, request, prefix + where);
    const Json::Value& shared = entry["sharedGateway"];
    if (!shared.isNull() && !shared.isBool())
        throw SiteError(prefix + where + ".sharedGateway " + line::mustBe("true or false", shared));
    if (shared.asBool() && !serial::namesGateway(line.settings.port))
        throw SiteError(prefix + where + ".sharedGateway: only a gateway's line can share its port");
    const Json::Value& meters = entry["meters"];
    if (!meters.isNull() && !meters.isArray())
        throw SiteError(prefix + where + ".meters " + line::mustBe("an array of meters", meters));
    if (meters.empty())
        throw SiteError(prefix + where + ".meters: a line needs at least one meter");
    // A line's profile is each of its meters', which a meter's own adds to.
    const reading::ProfilePtr lineProfile = profileOf(entry["profile"], prefix + where + ".profile", request.configFile,
                                                      nullptr);
    std::map<int, std::string> units;
    for (Json::ArrayIndex j = 0; j < meters.size(); ++j) {
        const std::string at = where + ".meters[" + std::to_string(j) + "]";
        MeterEntry meter = meterOf(meters[j], prefix + at, request.configFile, lineProfile);
        if (const auto [other, fresh] = units.emplace(meter.unit, at); !fresh)
            throw SiteError(prefix + at + ".unit: unit " + std::to_string(meter.unit) + " is also " + other->second +
                            "'s; each meter on a line needs its own unit id");
        if (const auto [other, fresh] = taken.dataIds.emplace(meter.dataId, at); !fresh)
            throw SiteError(prefix + at + ".dataId: " + std::to_string(meter.dataId) + " is also " + other->second +
                            "'s; each meter of a site needs its own");
        line.meters.push_back(std::move(meter));
    }
    if (!line.settings.port.empty())
        takePort(line, shared.asBool(), prefix, where, taken);
    return line;
}

Site siteFromLines(const Json::Value& config, const SiteRequest& request, const std::string& file)
{
    const std::string prefix = file + ": ";
    refuseUnknownKeys(config, file, kSiteKeys);
    const Json::Value& lines = config["lines"];
    if (!lines.isArray())
        throw SiteError(prefix + "lines " + line::mustBe("an array of lines, each with its meters", lines));
    if (!request.units.empty())
        throw SiteError("--unit: the site file " + file + " names the units of its lines");
    if (lines.size() > 1 && request.line != nullptr && request.line->anyGiven(kEveryLine))
        throw SiteError("the command line's line settings cannot apply to a site of " + std::to_string(lines.size()) +
                        " lines (" + file + "): set them in the file, per line");
    Site site;
    if (config.isMember("keep")) {
        const Json::Value& keep = config["keep"];
        if (!line::isWhole(keep) || keep.asInt64() < 1 || keep.asInt64() > kMostKeptDays)
            throw SiteError(prefix + "keep " + line::mustBe("a whole number of days from 1 to " +
                                                                std::to_string(kMostKeptDays),
                                                            keep));
        site.keepDays = keep.asInt();
    }
    Taken taken;
    for (Json::ArrayIndex i = 0; i < lines.size(); ++i)
        site.lines.push_back(lineOf(lines[i], request, prefix, "lines[" + std::to_string(i) + "]", taken));
    return site;
}

// The units of a device's configuration: the command line's, else its
// line's "unit", else 1.
std::vector<int> unitsOf(const Json::Value& lineConfig, const SiteRequest& request, const std::string& prefix)
{
    // The command line's units replace the file's and are not added to it: units 3 and 4 with
    // "unit": 7 in the file give 3 and 4. The file's unit is still checked, so a bad one is
    // refused even where it would not be used.
    std::vector<int> units = request.units;
    if (lineConfig.isMember("unit")) {
        if (!isUnit(lineConfig["unit"]))
            throw SiteError(prefix + "line.unit " + unitRule(lineConfig["unit"]));
        if (units.empty())
            units.push_back(lineConfig["unit"].asInt());
    }
    if (units.empty())
        units.push_back(1);
    return units;
}

// One device's configuration, as the controller would hand it, and the
// units of the command line on the line it names.
Site siteFromDevice(const Json::Value& config, const SiteRequest& request, const std::string& file)
{
    // A configuration that came from no file has no name to put before its places.
    const std::string prefix = file.empty() ? "" : file + ": ";
    refuseUnknownKeys(config, file.empty() ? "the configuration" : file, kDeviceKeys);
    checkDeviceConfig(config, prefix);
    const Json::Value& lineConfig = config["line"];
    if (!lineConfig.isNull() && !lineConfig.isObject())
        throw SiteError(prefix + "line " + line::mustBe("an object", lineConfig));
    refuseUnknownKeys(lineConfig, prefix + "line", lineKeys("unit"));

    LineEntry line;
    line.settings = request.defaults;
    for (const std::string& member : lineConfig.isObject() ? lineConfig.getMemberNames() : std::vector<std::string>{}) {
        // "unit" is read by unitsOf and "profile" further down; neither is a field applyLineField
        // could set.
        if (member == "unit" || member == "profile")
            continue;
        if (const auto problem = line::applyLineField(*line::findLineField(member), lineConfig[member], line.settings))
            throw SiteError(prefix + "line." + member + " " + *problem);
    }
    if (request.line != nullptr)
        request.line->applyTo(line.settings);
    refuseSerialOnGateway(lineConfig, request, line.settings, prefix + "line");
    const std::vector<int> units = unitsOf(lineConfig, request, prefix);

    const bool ownId = config.isMember("dataId");
    // dataIds tell meters apart, so one cannot serve several: units 1 and 2 with a dataId of 500
    // are refused, while without it they get 1 and 2.
    if (ownId && units.size() > 1)
        throw SiteError(prefix + "dataId " + std::to_string(config["dataId"].asInt()) +
                        " would be every meter's on a line of " + std::to_string(units.size()) +
                        " units: leave it out (each meter's is then its unit) or describe the site in a file "
                        "of \"lines\"");
    // The inner call builds the line's profile over nothing, the outer lays the device's own over
    // that. Where both name a quantity, the device's entry counts.
    const reading::ProfilePtr profile =
        profileOf(config["profile"], prefix + "profile", request.configFile,
                  profileOf(lineConfig["profile"], prefix + "line.profile", request.configFile, nullptr));
    std::map<int, bool> seen;
    for (const int unit : units) {
        // The file can give one unit at most, so a repeat must come from the command line, which
        // is why the message names --unit.
        if (!seen.emplace(unit, true).second)
            throw SiteError("--unit: unit " + std::to_string(unit) + " is named twice");
        MeterEntry meter;
        meter.unit = unit;
        meter.dataId = ownId ? config["dataId"].asInt() : unit;
        meter.name = config["name"].asString();
        // The meters of this line share one profile object, so a change made through one of them
        // would show in the others.
        meter.profile = profile;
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
        // Without a file this small device configuration stands in. It has no "lines", so
        // buildSite takes the single-device form, with the request's defaults and the command
        // line's settings.
        config["appSetting"]["b_mode"] = 1;
        return config;
    }
    try {
        config = line::readJsonFile(path);
    } catch (const line::FileError& error) {
        throw SiteError(error.what());
    }
    // buildSite asks for members by name, which needs an object; a file that holds an array or a
    // bare number ends here.
    if (!config.isObject())
        throw SiteError(path + ": the configuration " + line::mustBe("a JSON object", config));
    return config;
}

Site buildSite(const Json::Value& config, const SiteRequest& request)
{
    Site site = config.isMember("lines") ? siteFromLines(config, request, request.configFile)
                                         : siteFromDevice(config, request, request.configFile);
    site.file = request.configFile;
    return site;
}

}  // namespace tools::bench
