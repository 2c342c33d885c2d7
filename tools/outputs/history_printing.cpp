// bench-host history: the stored readings and outages printed, or the
// report written.
#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/outputs.h"
#include "tools/history/history_export.h"
#include "tools/history/history_store.h"
#include "tools/history/outages.h"
#include "tools/reading/time_text.h"
#include "tools/web/report.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

namespace tools::bench {

namespace {

// An empty value means no bound on that side and gives nullopt. Text that does not parse throws
// instead of counting as no bound, so a mistyped time never widens what is printed. The option's
// name serves only the message.
std::optional<std::int64_t> timeOption(const std::string& option, const std::string& value)
{
    if (value.empty())
        return std::nullopt;
    const auto epoch = reading::parseLocalTime(value);
    if (!epoch)
        throw UsageError(option + " takes " + reading::kLocalTimeForm + ", not '" + value + "'");
    return epoch;
}

// The report goes to OUT only once it is whole.
void writeReportFile(const history::HistoryStore& store, const history::HistoryFilter& filter,
                     const HistoryOptions& options, const std::map<std::int64_t, reading::ProfilePtr>& profiles)
{
    // The report is written beside its target, as report.html.partial for report.html, so the
    // rename below stays within one directory and a report already there is untouched until then.
    const std::string partial = options.html + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
        throw UsageError(options.html + ": cannot be written");
    std::string title = options.file;
    // With only a since of S and a file h.db the title reads "h.db, S to the end"; with neither
    // bound it is the file's name alone.
    if (!options.since.empty() || !options.until.empty())
        title += ", " + (options.since.empty() ? std::string("the start") : options.since) + " to " +
                 (options.until.empty() ? std::string("the end") : options.until);
    const auto summary = web::writeReport(store, filter, title, out, profiles);
    // Closed before the check: the last buffered bytes go out here, so a full disk may show only
    // now. The rename is tried only if the stream is still good, and either failure removes the
    // partial file.
    out.close();
    if (!out || std::rename(partial.c_str(), options.html.c_str()) != 0) {
        std::remove(partial.c_str());
        throw std::runtime_error(options.html + ": cannot be written");
    }
    std::cerr << "bench-host: " << options.html << ": " << summary.readings << " readings of " << summary.meters
              << (summary.meters == 1 ? " meter" : " meters") << ", " << summary.outages
              << (summary.outages == 1 ? " outage" : " outages")
              << (summary.reduced ? "; charts reduced to the extremes of each stretch of time" : "") << "\n";
}

int printStored(const HistoryOptions& options, const std::map<std::int64_t, reading::ProfilePtr>& profiles)
{
    history::HistoryFilter filter;
    filter.since = timeOption("--since", options.since);
    filter.until = timeOption("--until", options.until);
    filter.dataId = options.dataId;
    try {
        const history::HistoryStore store = history::HistoryStore::openForReading(options.file);
        if (!store.readingNote().empty())
            std::cerr << "bench-host: " << store.readingNote() << "\n";
        // Each reading in the profile it was taken under, unless a site
        // file was named to write them all in.
        std::vector<std::string> notes;
        const auto meters = [&] {
            return history::meterProfiles(store, filter, profiles, !options.config.empty(), notes);
        };
        const auto sayNotes = [&] {
            for (const std::string& note : notes)
                std::cerr << "bench-host: " << note << "\n";
        };
        if (!options.html.empty()) {
            const auto latest = history::latestProfiles(meters(), notes);
            sayNotes();
            writeReportFile(store, filter, options, latest);
            return 0;
        }
        if (options.outages) {
            if (store.schema() < 3)
                std::cerr << "bench-host: " << options.file << " is of schema " << store.schema()
                          << ", which kept readings only: no outages to tell\n";
            history::writeOutagesCsv(history::outagesOf(store, filter), std::cout);
            std::cout.flush();
            return 0;
        }
        std::optional<history::ExportUnits> units;
        if (options.units) {
            units = history::exportUnits(meters());
            sayNotes();
        }
        const auto summary = history::exportHistory(
            store, options.jsonl ? history::ExportFormat::JsonLines : history::ExportFormat::Csv, filter, std::cout,
            std::cerr, units);
        if (summary.skipped != 0)
            std::cerr << "bench-host: " << summary.skipped << " rows skipped, " << summary.written << " written\n";
    } catch (const history::HistoryError& error) {
        throw UsageError(error.what());
    }
    return 0;
}

}  // namespace

}  // namespace tools::bench

// C linkage keeps the name unmangled and the visibility keeps it exported, so it can be looked up
// by name at run time. The parameters are still C++ types: caller and callee must be built from
// the same headers with a matching compiler and library.
extern "C" __attribute__((visibility("default"))) int bench_host_print_history(
    const tools::bench::HistoryOptions& options, const std::map<std::int64_t, tools::reading::ProfilePtr>& profiles)
{
    return tools::bench::printStored(options, profiles);
}
