/*
 * Writes a history's readings as CSV or as one JSON object per line, decoding each stored image
 * into a record and its signals first. Images that do not decode are reported to the error stream
 * and counted apart from those written.
 */
#include "tools/history_export.h"

#include "meter/signal_map.h"

namespace tools {

namespace {

// Rows list their values by walking the same kMeterSignals, so a column and its heading stay
// together only while both loops keep that order.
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
    // Without indentation the writer puts no line breaks in an object, which keeps each record on
    // a line of its own.
    lineWriter["indentation"] = "";
    lineWriter["emitUTF8"] = true;
    store.forEach(since, until, [&](const StoredReading& reading) {
        const auto record = recordOf(reading.image.data(), reading.image.size());
        if (!record) {
            errors << "row " << reading.row << ": an image of " << reading.image.size()
                   << " bytes is not a meter record (127 bytes); skipped\n";
            ++summary.skipped;
            return;
        }
        // The device's own object, so every value is the one 801 publishes.
        Json::Value published;
        fillSignals(published, *record);
        if (format == ExportFormat::Csv) {
            out << isoTime(record->time) << ',' << record->id;
            for (const MeterSignal& signal : kMeterSignals)
                out << ',' << Json::valueToString(published[signal.key].asDouble());
            out << "\n";
        } else {
            // Time and id come from the decoded record, not from the row's own columns.
            published["time"] = isoTime(record->time);
            published["dataId"] = record->id;
            out << Json::writeString(lineWriter, published) << '\n';
        }
        ++summary.written;
    });
    out.flush();
    return summary;
}

}  // namespace tools
