#include "tools/history/history_export.h"

#include "meter/record_image.h"
#include "meter/signal_map.h"
#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"
#include "tools/reading/time_text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tools::history {

namespace {

// A CSV field as it stands, or quoted when it holds a separator or a quote.
void appendCsvField(std::string& out, const std::string& text)
{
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
enum Member { kTime = -5, kDataId, kPort, kUnit, kReadingTime };

struct JsonMember {
    std::string name;
    int member;  // a signal row, or one of Member
};

const std::vector<JsonMember>& jsonMembers()
{
    static const std::vector<JsonMember> members = [] {
        std::vector<JsonMember> all{{"time", kTime}, {"dataId", kDataId}, {"port", kPort}, {"unit", kUnit},
                                    {kReadingTimeKey, kReadingTime}};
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

void ExportWriter::appendValue(std::string& out, std::uint16_t raw, float divisor) const
{
    if (divisor == kRawCount) {
        reading::appendNumber(out, signalValue(raw, divisor));
        return;
    }
    auto found = thousandths.find(raw);
    if (found == thousandths.end()) {
        std::string text;
        reading::appendNumber(text, signalValue(raw, divisor));
        found = thousandths.emplace(raw, std::move(text)).first;
    }
    out += found->second;
}

std::string ExportWriter::header() const
{
    if (format != ExportFormat::Csv)
        return "";
    std::string line = "time,data_id,port,unit";
    for (const MeterSignal& signal : kMeterSignals)
        line += std::string(",") + signal.key;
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
            value(row);
        }
        out += '\n';
        return true;
    }
    out += '{';
    bool first = true;
    for (const JsonMember& member : jsonMembers()) {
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
        default: value(static_cast<std::size_t>(member.member));
        }
    }
    out += "}\n";
    return true;
}

std::string skippedRow(const StoredReading& reading)
{
    return "row " + std::to_string(reading.row) + ": an image of " + std::to_string(reading.image.size()) +
           " bytes is not a meter record (127 bytes); skipped";
}

ExportSummary exportHistory(const HistoryStore& store, ExportFormat format, const HistoryFilter& filter,
                            std::ostream& out, std::ostream& errors)
{
    const ExportWriter writer(format);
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
