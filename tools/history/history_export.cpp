#include "tools/history/history_export.h"

#include "meter/record_image.h"
#include "meter/signal_map.h"
#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"
#include "tools/reading/time_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tools::history {

namespace {

// A CSV field as it stands, or quoted when it holds a separator or a quote.
void appendCsvField(std::string& out, const std::string& text)
{
    // Line breaks call for quotes too. A quote inside is doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The members of a JSON line in the order jsoncpp writes an object's: by
// the bytes of their names. -1 stands for the record's members.
enum Member { kTime = -6, kDataId, kPort, kUnit, kReadingTime, kMinute };

struct JsonMember {
    std::string name;
    int member;  // a signal row, or one of Member
};

const std::vector<JsonMember>& jsonMembers()
{
    static const std::vector<JsonMember> members = [] {
        std::vector<JsonMember> all{{"time", kTime}, {"dataId", kDataId}, {"port", kPort}, {"unit", kUnit},
                                    {kReadingTimeKey, kReadingTime}, {"minute", kMinute}};
        for (std::size_t row = 0; row < kMeterSignals.size(); ++row)
            all.push_back({kMeterSignals[row].key, static_cast<int>(row)});
        std::sort(all.begin(), all.end(), [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
        for (JsonMember& member : all)
            member.name = reading::jsonString(member.name) + ":";
        return all;
    }();
    return members;
}

}  // namespace

std::vector<MeterProfile> meterProfiles(const HistoryStore& store, const HistoryFilter& filter,
                                        const std::map<std::int64_t, reading::ProfilePtr>& site, bool siteForAll,
                                        std::vector<std::string>& notes)
{
    const std::map<std::int64_t, std::string> stored = store.storedProfiles();
    std::map<std::int64_t, reading::ProfilePtr> read;
    const auto storedProfile = [&](std::int64_t id) -> reading::ProfilePtr {
        if (const auto found = read.find(id); found != read.end())
            return found->second;
        reading::ProfilePtr profile;
        const auto text = stored.find(id);
        try {
            if (text == stored.end())
                throw std::invalid_argument(store.file() + " names a profile " + std::to_string(id) + " it does not hold");
            profile = reading::profileOfUnitsJson(text->second, store.file() + "'s profile " + std::to_string(id));
        } catch (const std::invalid_argument& error) {
            notes.push_back(std::string(error.what()) + "; the readings taken under it are in counts");
        }
        return read[id] = profile;
    };
    const auto siteProfile = [&](std::int64_t dataId) {
        const auto found = site.find(dataId);
        return found == site.end() ? nullptr : found->second;
    };
    std::vector<MeterProfile> meters;
    std::int64_t differs = -1;
    for (const ProfileUse& use : store.profileUses(filter)) {
        MeterProfile meter{use, nullptr};
        if (!use.profile) {
            meter.profile = siteProfile(use.dataId);
        } else if (!siteForAll) {
            meter.profile = storedProfile(*use.profile);
        } else {
            meter.profile = siteProfile(use.dataId);
            if (differs != use.dataId && !reading::sameUnits(storedProfile(*use.profile), meter.profile)) {
                differs = use.dataId;
                notes.push_back("dataId " + std::to_string(use.dataId) +
                                "'s readings were taken under another profile than the site gives it; they are "
                                "written in the site's, as asked (without --config, each in its own)");
            }
        }
        meters.push_back(std::move(meter));
    }
    return meters;
}

std::map<std::int64_t, reading::ProfilePtr> latestProfiles(const std::vector<MeterProfile>& meters,
                                                           std::vector<std::string>& notes)
{
    std::map<std::int64_t, const MeterProfile*> latest;
    std::map<std::int64_t, bool> mixed;
    for (const MeterProfile& meter : meters) {
        const MeterProfile*& held = latest[meter.use.dataId];
        if (held != nullptr && !reading::sameUnits(held->profile, meter.profile))
            mixed[meter.use.dataId] = true;
        if (held == nullptr || meter.use.lastRow > held->use.lastRow)
            held = &meter;
    }
    std::map<std::int64_t, reading::ProfilePtr> profiles;
    for (const auto& [dataId, meter] : latest) {
        profiles[dataId] = meter->profile;
        if (mixed.count(dataId) != 0)
            notes.push_back("dataId " + std::to_string(dataId) +
                            "'s readings were taken under more than one profile; all are shown in its latest "
                            "reading's (the CSV with --units writes each in its own)");
    }
    return profiles;
}

ExportUnits exportUnits(std::vector<MeterProfile> meters)
{
    // The lowest dataId's latest profile leads, whatever order they come in.
    std::sort(meters.begin(), meters.end(), [](const MeterProfile& a, const MeterProfile& b) {
        return a.use.dataId != b.use.dataId ? a.use.dataId < b.use.dataId : a.use.lastRow > b.use.lastRow;
    });
    const auto keyOf = [](const MeterProfile& meter) {
        return std::make_pair(meter.use.dataId, meter.use.profile.value_or(0));
    };
    ExportUnits units;
    for (const MeterProfile& meter : meters)
        units.factors[keyOf(meter)].fill(1);
    for (std::size_t row = 0; row < kMeterSignals.size(); ++row) {
        // The first one's unit is the column's; the others' convert to it.
        const reading::QuantityUnit* column = nullptr;
        bool counted = meters.empty();
        for (const MeterProfile& meter : meters) {
            if (!meter.profile || !meter.profile->rows[row]) {
                counted = true;
                break;
            }
            if (column == nullptr)
                column = &*meter.profile->rows[row];
        }
        units.counted[row] = counted;
        const std::string name = kMeterSignals[row].key;
        if (counted) {
            units.names[row] = name + " [counts]";
            continue;
        }
        const std::string symbol = column->unit->symbol;
        units.names[row] = name + " [" + (symbol.empty() ? std::string("ratio") : symbol) + "]";
        for (const MeterProfile& meter : meters) {
            const reading::QuantityUnit& unit = *meter.profile->rows[row];
            units.factors[keyOf(meter)][row] = unit.scale * unit.unit->toBase / column->unit->toBase;
        }
    }
    return units;
}

void ExportWriter::appendInUnit(std::string& out, std::uint16_t raw, float divisor, double factor) const
{
    char digits[64];
    // All the decimals the device's value and the factor leave.
    std::snprintf(digits, sizeof digits, "%.*f", reading::precisionOf(factor / static_cast<double>(divisor)),
                  signalValue(raw, divisor) * factor);
    out += digits;
}

void ExportWriter::appendValue(std::string& out, std::uint16_t raw, float divisor) const
{
    if (divisor == kRawCount) {
        reading::appendNumber(out, signalValue(raw, divisor));
        return;
    }
    if (thousandths.empty())
        thousandths.resize(kWrittenValues);
    WrittenValue& slot = thousandths[raw % kWrittenValues];
    if (slot.size == 0 || slot.raw != raw) {
        std::string text;
        reading::appendNumber(text, signalValue(raw, divisor));
        if (text.size() > sizeof slot.text) {
            out += text;
            return;
        }
        slot.raw = raw;
        slot.size = static_cast<std::uint8_t>(text.size());
        std::memcpy(slot.text, text.data(), text.size());
    }
    out.append(slot.text, slot.size);
}

std::string ExportWriter::header() const
{
    if (format != ExportFormat::Csv)
        return "";
    std::string line = "time,data_id,port,unit";
    for (std::size_t row = 0; row < kMeterSignals.size(); ++row) {
        line += ',';
        if (units)
            appendCsvField(line, units->names[row]);
        else
            line += kMeterSignals[row].key;
    }
    if (minutes)
        line += ",minute_of_readings";
    return line + "\n";
}

bool ExportWriter::append(const StoredReading& stored, std::string& out) const
{
    const auto record = recordOf(stored.image.data(), stored.image.size());
    if (!record)
        return false;
    // The device's own table, so every value is the one 801 publishes.
    const RegisterBlock registers = registersOf(*record);
    const auto value = [&](std::size_t row) {
        appendValue(out, registers[kMeterSignals[row].index], kMeterSignals[row].divisor);
    };
    if (format == ExportFormat::Csv) {
        const std::array<double, kMeterSignals.size()>* factors = nullptr;
        if (units) {
            const auto found = units->factors.find({record->id, stored.profile.value_or(0)});
            factors = found == units->factors.end() ? nullptr : &found->second;
        }
        out += reading::isoTime(record->time);
        out += ',';
        out += std::to_string(record->id);
        out += ',';
        appendCsvField(out, stored.port);
        out += ',';
        if (stored.unit)
            out += std::to_string(*stored.unit);
        for (std::size_t row = 0; row < kMeterSignals.size(); ++row) {
            out += ',';
            if (factors != nullptr && !units->counted[row])
                appendInUnit(out, registers[kMeterSignals[row].index], kMeterSignals[row].divisor, (*factors)[row]);
            else
                value(row);
        }
        if (minutes) {
            out += ',';
            if (stored.minute)
                out += std::to_string(stored.minute->readings);
        }
        out += '\n';
        return true;
    }
    out += '{';
    bool first = true;
    for (const JsonMember& member : jsonMembers()) {
        if (member.member == kMinute && !stored.minute)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += member.name;
        switch (member.member) {
        case kTime: out += reading::jsonString(reading::isoTime(record->time)); break;
        case kDataId: out += std::to_string(record->id); break;
        case kPort: out += reading::jsonString(stored.port); break;
        case kUnit: out += stored.unit ? std::to_string(*stored.unit) : std::string("null"); break;
        case kReadingTime: out += reading::jsonString(readingTimeText(record->time)); break;
        case kMinute: appendMinute(out, *stored.minute); break;
        default: value(static_cast<std::size_t>(member.member));
        }
    }
    out += "}\n";
    return true;
}

void ExportWriter::appendMinute(std::string& out, const MinuteSpread& minute) const
{
    const auto quantities = [&](const std::array<std::uint16_t, kMeterSignals.size()>& counts) {
        out += '{';
        bool first = true;
        for (const JsonMember& member : jsonMembers()) {
            if (member.member < 0)
                continue;
            out += first ? "" : ",";
            first = false;
            out += member.name;
            const auto row = static_cast<std::size_t>(member.member);
            appendValue(out, counts[row], kMeterSignals[row].divisor);
        }
        out += '}';
    };
    out += "{\"last\":";
    quantities(minute.last);
    out += ",\"least\":";
    quantities(minute.least);
    out += ",\"most\":";
    quantities(minute.most);
    out += ",\"readings\":" + std::to_string(minute.readings) + "}";
}

std::string skippedRow(const StoredReading& reading)
{
    return "row " + std::to_string(reading.row) + ": an image of " + std::to_string(reading.image.size()) +
           " bytes is not a meter record (127 bytes); skipped";
}

ExportSummary exportHistory(const HistoryStore& store, ExportFormat format, const HistoryFilter& filter,
                            std::ostream& out, std::ostream& errors, const std::optional<ExportUnits>& units)
{
    const ExportWriter writer(format, units, !store.minuteSpans(filter).empty());
    ExportSummary summary;
    out << writer.header();
    std::string lines;
    const auto flush = [&] {
        out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
        lines.clear();
        return out.good();  // a reader that went away wants no more
    };
    store.forEach(filter, [&](const StoredReading& reading) {
        if (!writer.append(reading, lines)) {
            errors << skippedRow(reading) << "\n";
            ++summary.skipped;
            return true;
        }
        ++summary.written;
        return lines.size() < 65536 || flush();
    });
    flush();
    out.flush();
    return summary;
}

}  // namespace tools::history
