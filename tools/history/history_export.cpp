#include "tools/history/history_export.h"

#include "meter/record_image.h"
#include "meter/signal_map.h"

namespace tools {

namespace {

void writeCsvHeader(std::ostream& out)
{
    out << "time,data_id,port,unit";
    for (const MeterSignal& signal : kMeterSignals)
        out << ',' << signal.key;
    out << "\n";
}

// A CSV field as it stands, or quoted when it holds a separator or a quote.
std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

ExportSummary exportHistory(const HistoryStore& store, ExportFormat format, const HistoryFilter& filter,
                            std::ostream& out, std::ostream& errors)
{
    ExportSummary summary;
    if (format == ExportFormat::Csv)
        writeCsvHeader(out);
    Json::StreamWriterBuilder lineWriter;
    lineWriter["indentation"] = "";
    lineWriter["emitUTF8"] = true;
    store.forEach(filter, [&](const StoredReading& reading) {
        const auto record = recordOf(reading.image.data(), reading.image.size());
        if (!record) {
            errors << "row " << reading.row << ": an image of " << reading.image.size()
                   << " bytes is not a meter record (127 bytes); skipped\n";
            ++summary.skipped;
            return true;
        }
        // The device's own object, so every value is the one 801 publishes.
        Json::Value published;
        fillSignals(published, *record);
        if (format == ExportFormat::Csv) {
            out << isoTime(record->time) << ',' << record->id << ',' << csvField(reading.port) << ','
                << (reading.unit ? std::to_string(*reading.unit) : std::string());
            for (const MeterSignal& signal : kMeterSignals)
                out << ',' << Json::valueToString(published[signal.key].asDouble());
            out << "\n";
        } else {
            published["time"] = isoTime(record->time);
            published["dataId"] = record->id;
            published["port"] = reading.port;
            published["unit"] = reading.unit ? Json::Value(*reading.unit) : Json::Value();
            out << Json::writeString(lineWriter, published) << '\n';
        }
        ++summary.written;
        return out.good();  // a reader that went away wants no more
    });
    out.flush();
    return summary;
}

}  // namespace tools
