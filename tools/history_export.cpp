#include "tools/history_export.h"

#include "meter/signal_map.h"

#include <cstdio>
#include <cstring>

namespace tools {

namespace {

std::string isoTime(const TTime& t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
    return text;
}

void writeCsvHeader(std::ostream& out)
{
    out << "time,data_id";
    for (const MeterSignal& signal : kMeterSignals)
        out << ',' << signal.key;
    out << "\n";
}

}  // namespace

ExportSummary exportHistory(const HistoryStore& store, ExportFormat format,
                            std::optional<std::int64_t> since, std::optional<std::int64_t> until,
                            std::ostream& out, std::ostream& errors)
{
    ExportSummary summary;
    if (format == ExportFormat::Csv)
        writeCsvHeader(out);
    Json::StreamWriterBuilder lineWriter;
    lineWriter["indentation"] = "";
    lineWriter["emitUTF8"] = true;
    store.forEach(since, until, [&](const StoredReading& reading) {
        if (reading.image.size() != sizeof(MirovantPowerMeter_Data_t)) {
            errors << "row " << reading.row << ": an image of " << reading.image.size()
                   << " bytes is not a meter record (127 bytes); skipped\n";
            ++summary.skipped;
            return;
        }
        MirovantPowerMeter_Data_t record;
        std::memcpy(&record, reading.image.data(), sizeof record);
        // The device's own object, so every value is the one 801 publishes.
        Json::Value published;
        fillSignals(published, record);
        if (format == ExportFormat::Csv) {
            out << isoTime(record.time) << ',' << record.id;
            for (const MeterSignal& signal : kMeterSignals)
                out << ',' << Json::valueToString(published[signal.key].asDouble());
            out << "\n";
        } else {
            published["time"] = isoTime(record.time);
            published["dataId"] = record.id;
            out << Json::writeString(lineWriter, published) << '\n';
        }
        ++summary.written;
    });
    out.flush();
    return summary;
}

}  // namespace tools
