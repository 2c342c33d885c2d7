// What a history costs as it grows to a year of a site: one meter's hour
// exported from a file of 10^5, 10^6 and 10^7 readings of 32 meters, against
// SQLite reading the same rows through the index with nothing around it;
// and what a run pays to open it before its first poll, and to check it
// whole beside the polling; and a day's outages in a run of a year.
//
//   history_scale_bench [--quick] [--keep FOLDER]
//
// --quick: one small file (10^4 readings), as CI runs it. --keep: make the
// files in FOLDER and leave them there (they are made anew otherwise; 10^7
// readings take 2.7 GB and several minutes).
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tools/history/history_export.h"
#include "tools/history/history_store.h"
#include "tools/history/outages.h"
#include "tools/reading/time_text.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMeters = 32;
constexpr int kRepeats = 5;

// Readings of 32 meters, one each a second, from 2026-01-01 on.
void fill(const std::string& path, std::int64_t readings)
{
    auto store = tools::history::HistoryStore::openForAppend(path);
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0});
    std::vector<std::string> images;
    std::vector<tools::history::NewRow> rows;
    for (std::int64_t k = 0; k < readings;) {
        images.clear();
        rows.clear();
        for (int batch = 0; batch < 20000 && k < readings; ++batch, ++k) {
            const std::time_t at = static_cast<std::time_t>(start + k / kMeters);
            std::tm local{};
            localtime_r(&at, &local);
            const TTime time{static_cast<std::uint16_t>(local.tm_year + 1900), static_cast<std::uint8_t>(local.tm_mon + 1),
                             static_cast<std::uint8_t>(local.tm_mday), static_cast<std::uint8_t>(local.tm_hour),
                             static_cast<std::uint8_t>(local.tm_min), static_cast<std::uint8_t>(local.tm_sec)};
            images.push_back(imageText(recordWith(static_cast<std::int32_t>(k % kMeters) + 1,
                                                  sampleRegisters(static_cast<int>(k % 1000)), time)));
        }
        for (const std::string& image : images)
            rows.push_back({{"mirovantpowermeter", "/dev/ttyUSB0", 1}, reinterpret_cast<const unsigned char*>(image.data()),
                            image.size(), std::chrono::system_clock::now()});
        store.append(rows);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double secondsOf(const std::function<void()>& work)
{
    std::vector<double> times;
    for (int k = 0; k < kRepeats; ++k) {
        const auto started = Clock::now();
        work();
        times.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
    return median(times);
}

// A streambuf that keeps nothing: the export's own work, not a terminal's.
class Discard : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize size) override { return size; }
};

struct Figures {
    std::int64_t readings;
    double fileMegabytes;
    std::int64_t rows;
    double exported;
    double indexed;
    double checked;
    double opened;  // as a run opens it, the check left to beside its polling
};

Figures measure(const std::string& path, std::int64_t readings)
{
    Figures figures{readings, 0, 0, 0, 0, 0, 0};
    struct stat info {};
    stat(path.c_str(), &info);
    figures.fileMegabytes = static_cast<double>(info.st_size) / 1e6;
    // The middle of the file: one meter's hour.
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0});
    tools::history::HistoryFilter filter;
    filter.dataId = 7;
    filter.since = start + readings / kMeters / 2;
    filter.until = *filter.since + 3599;
    Discard nothing;
    std::ostream out(&nothing);
    std::ostringstream errors;
    figures.exported = secondsOf([&] {
        const auto store = tools::history::HistoryStore::openForReading(path);
        figures.rows = tools::history::exportHistory(store, tools::history::ExportFormat::Csv, filter, out, errors).written;
    });
    figures.indexed = secondsOf([&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM reading WHERE data_id = ?1 AND reading_epoch BETWEEN ?2 AND ?3", -1,
                           &select, nullptr);
        sqlite3_bind_int64(select, 1, *filter.dataId);
        sqlite3_bind_int64(select, 2, *filter.since);
        sqlite3_bind_int64(select, 3, *filter.until);
        std::size_t bytes = 0;
        while (sqlite3_step(select) == SQLITE_ROW)
            for (int column = 0; column < sqlite3_column_count(select); ++column)
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, column));
        sqlite3_finalize(select);
        sqlite3_close_v2(db);
        if (bytes == 0)
            std::cerr << "history_scale_bench: no rows read through the index\n";
    });
    // What a run's start pays before its first poll, and what knowing the
    // file is whole costs, beside the polling.
    auto started = Clock::now();
    { const auto store = tools::history::HistoryStore::openForAppend(path, tools::history::HistoryStore::Check::Later); }
    figures.opened = std::chrono::duration<double>(Clock::now() - started).count();
    started = Clock::now();
    { const auto store = tools::history::HistoryStore::openForAppend(path); }
    figures.checked = std::chrono::duration<double>(Clock::now() - started).count();
    return figures;
}

// A run of a year whose meters fail now and then: `changes` changes of
// state of 8 meters, spread evenly, in one run, as a service that was
// never restarted stores them.
void fillChanges(const std::string& path, std::int64_t changes)
{
    auto store = tools::history::HistoryStore::openForAppend(path);
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0});
    const auto at = [&](double seconds) {
        return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(start)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::vector<tools::history::RunMeter> meters;
    for (int meter = 1; meter <= 8; ++meter)
        meters.push_back({meter, "/dev/ttyUSB0", meter});
    store.beginRun(at(0), meters);
    const double apart = 387.0 * 86400 / static_cast<double>(changes);
    std::vector<tools::history::NewChange> batch;
    for (std::int64_t k = 0; k < changes; ++k) {
        const int meter = static_cast<int>(k % 8) + 1;
        const bool failing = (k / 8) % 2 == 0;
        const double seconds = apart * static_cast<double>(k);
        batch.push_back({meter, "/dev/ttyUSB0", meter, at(seconds), failing ? "silent" : "reading",
                         failing ? "time-out" : "", 3, seconds});
        if (batch.size() == 20000 || k + 1 == changes) {
            store.append({}, batch);
            batch.clear();
        }
    }
    tools::history::Commit end;
    end.aliveAt = at(387.0 * 86400);
    end.aliveSteady = 387.0 * 86400;
    end.runEnded = true;
    store.commit(end);
}

// A day's outages in the middle of that run, of every meter and of one,
// against the outages of the whole run (what reading every change of the
// run costs).
void measureChanges(const std::string& folder, std::int64_t changes)
{
    const std::string path = folder + "/changes-" + std::to_string(changes) + ".db";
    if (!std::filesystem::exists(path))
        fillChanges(path, changes);
    const auto store = tools::history::HistoryStore::openForReading(path);
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0});
    tools::history::HistoryFilter day;
    day.since = start + 200 * 86400;
    day.until = *day.since + 86399;
    tools::history::HistoryFilter meterDay = day;
    meterDay.dataId = 3;
    std::size_t found = 0;
    const double dayAll = secondsOf([&] { found = tools::history::outagesOf(store, day).size(); });
    const double dayOne = secondsOf([&] { tools::history::outagesOf(store, meterDay); });
    const double whole = secondsOf([&] { tools::history::outagesOf(store, {}); });
    std::printf("\n| changes stored | a day's outages, every meter | a day's, one meter | every outage of the run |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| %lld | %.4f s (%zu outages) | %.4f s | %.3f s |\n", static_cast<long long>(changes), dayAll, found,
                dayOne, whole);
    if (found == 0)
        std::cerr << "history_scale_bench: the day held no outages\n";
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    std::string keep;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[k], "--keep") == 0 && k + 1 < argc)
            keep = argv[++k];
        else {
            std::cerr << "usage: history_scale_bench [--quick] [--keep FOLDER]\n";
            return 2;
        }
    }
    tools::reading::settleTimeZone();
    const std::vector<std::int64_t> sizes = quick ? std::vector<std::int64_t>{10000}
                                                  : std::vector<std::int64_t>{100000, 1000000, 10000000};
    const TempFolder scratch;
    const std::string folder = keep.empty() ? scratch.path() : keep;
    std::filesystem::create_directories(folder);
    std::printf("| readings | file | a meter's hour | exported | through the index | ratio | opened, before the first poll | "
                "checked whole |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const std::int64_t readings : sizes) {
        const std::string path = folder + "/history-" + std::to_string(readings) + ".db";
        if (!std::filesystem::exists(path))
            fill(path, readings);
        const Figures f = measure(path, readings);
        std::printf("| %lld | %.0f MB | %lld rows | %.4f s | %.4f s | %.2f | %.4f s | %.3f s |\n",
                    static_cast<long long>(readings), f.fileMegabytes, static_cast<long long>(f.rows), f.exported,
                    f.indexed, f.exported / f.indexed, f.opened, f.checked);
        std::fflush(stdout);
        if (f.rows == 0) {
            std::cerr << "history_scale_bench: the hour held no readings\n";
            return 1;
        }
    }
    measureChanges(folder, quick ? 4000 : 400000);
    return 0;
}
