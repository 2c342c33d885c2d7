// What a history costs as it grows to a year of a site: one meter's hour
// exported from a file of 10^5, 10^6 and 10^7 readings of 32 meters, against
// SQLite reading the same rows through the index with nothing around it;
// and what a run pays to open it before its first poll, and to check it
// whole beside the polling; a day's outages in a run of a year; and what
// keeping hours as minutes saves.
//
//   history_scale_bench [--quick] [--keep FOLDER] [--up-to READINGS]
//
// --quick: one small file (10^4 readings), as CI runs it. --keep: make the
// files in FOLDER and leave them there (they are made anew otherwise; 10^7
// readings take 2.7 GB and several minutes). --up-to: only the files of at
// most that many readings.
#include "tests/support/sample_reading.h"
#include "tests/support/temp_files.h"
#include "tools/history/history_export.h"
#include "tools/history/history_store.h"
#include "tools/history/outages.h"
#include "tools/meter_sim/register_sources.h"
#include "tools/reading/time_text.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Also the number of readings that share one second in fill, so each meter has one reading a
// second.
constexpr int kMeters = 32;
constexpr int kRepeats = 5;

// What packing cost as the file filled: each call packs a meter's hour, and
// a cycle that arrives meanwhile waits for it.
std::vector<double> packTimes;

// Readings of 32 meters of a site (meter-sim's: a day's curve, noise,
// energy counted from the power), one each a second, from 2026-01-01 on,
// saved some milliseconds after they were taken. Packed: each hour is packed
// 15 minutes after it ended, as a run packs it; otherwise every reading
// stays a row, as before blocks. `from`: seconds after the start, as a
// clock set back would store them.
void fill(const std::string& path, std::int64_t readings, bool packed, std::int64_t from = 0)
{
    auto store = tools::history::HistoryStore::openForAppend(path);
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0}) + from;
    std::vector<meter_sim::SiteMeter> meters;
    for (int meter = 0; meter < kMeters; ++meter)
        meters.emplace_back(meter % 8, meter % 8 + 1);
    std::uint32_t jitter = 2463534242u;
    std::vector<std::string> images;
    std::vector<tools::history::NewRow> rows;
    const std::vector<std::string> ports{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"};
    for (std::int64_t k = 0; k < readings;) {
        images.clear();
        rows.clear();
        std::vector<std::chrono::system_clock::time_point> saved;
        for (int batch = 0; batch < 3600 * kMeters && k < readings; ++batch, ++k) {
            const std::int64_t second = k / kMeters;
            const std::time_t at = static_cast<std::time_t>(start + second);
            std::tm local{};
            localtime_r(&at, &local);
            const TTime time{static_cast<std::uint16_t>(local.tm_year + 1900), static_cast<std::uint8_t>(local.tm_mon + 1),
                             static_cast<std::uint8_t>(local.tm_mday), static_cast<std::uint8_t>(local.tm_hour),
                             static_cast<std::uint8_t>(local.tm_min), static_cast<std::uint8_t>(local.tm_sec)};
            const double hour = local.tm_hour + local.tm_min / 60.0 + local.tm_sec / 3600.0;
            const auto meter = static_cast<std::size_t>(k % kMeters);
            const RegisterBlock values = meters[meter].at(
                hour, second == 0 ? std::nullopt : std::optional<std::chrono::duration<double>>(std::chrono::seconds(1)));
            MirovantPowerMeter_Data_t record{};
            record.id = static_cast<std::int32_t>(meter) + 1;
            setRegisters(record, values);
            record.time = time;
            const auto image = imageOf(record);
            images.emplace_back(image.begin(), image.end());
            jitter ^= jitter << 13;
            jitter ^= jitter >> 17;
            jitter ^= jitter << 5;
            saved.push_back(std::chrono::system_clock::from_time_t(at) + std::chrono::milliseconds(40 + jitter % 160));
        }
        for (std::size_t r = 0; r < images.size(); ++r) {
            const int meter = static_cast<int>(r % kMeters);
            rows.push_back({{"mirovantpowermeter", ports[static_cast<std::size_t>(meter / 8)], meter % 8 + 1},
                            reinterpret_cast<const unsigned char*>(images[r].data()), images[r].size(), saved[r]});
        }
        store.append(rows);
        const std::int64_t now = start + k / kMeters;
        for (bool more = packed; more;) {
            const auto started = Clock::now();
            more = store.compact(now - 15 * 60);
            if (more)
                packTimes.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        }
    }
    if (packed)  // the rest, as the next day's run would
        while (store.compact(start + readings / kMeters + 7200)) {
        }
}

// Takes a copy because it sorts. The list must not be empty; with an even count this is the upper
// of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of kRepeats runs keeps one slow run, such as a first one with cold caches, from
// setting the figure.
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
    // Returning the character, and the full size below, reports success; otherwise the ostream
    // would go bad and later output would be skipped.
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize size) override { return size; }
};

struct Figures {
    std::int64_t readings;
    double fileMegabytes;
    double rowsMegabytes;  // the same readings a row each
    double usedMegabytes;  // of the packed file, without the pages free for the next hours' rows
    std::int64_t rows;
    double exported;
    double indexed;
    std::int64_t dayRows;
    double dayExported;
    double dayIndexed;
    double checked;
    double opened;  // as a run opens it, the check left to beside its polling
};

// `path` packed, `rows` the same readings a row each.
Figures measure(const std::string& path, const std::string& rows, std::int64_t readings)
{
    Figures figures{readings, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        const auto pragma = [&](const char* sql) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
            const double value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_double(statement, 0) : 0;
            sqlite3_finalize(statement);
            return value;
        };
        figures.usedMegabytes =
            (pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) * pragma("PRAGMA page_size") / 1e6;
        sqlite3_close_v2(db);
    }
    struct stat info {};
    stat(path.c_str(), &info);
    figures.fileMegabytes = static_cast<double>(info.st_size) / 1e6;
    stat(rows.c_str(), &info);
    figures.rowsMegabytes = static_cast<double>(info.st_size) / 1e6;
    // From the middle of the file: one meter's hour, and its day where the
    // file holds one.
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0});
    const auto read = [&](std::int64_t seconds, std::int64_t& found, double& exported, double& indexed) {
        tools::history::HistoryFilter filter;
        filter.dataId = 7;
        filter.since = start + std::max<std::int64_t>(0, readings / kMeters / 2 - seconds / 2);
        filter.until = *filter.since + seconds - 1;
        Discard nothing;
        std::ostream out(&nothing);
        std::ostringstream errors;
        exported = secondsOf([&] {
            const auto store = tools::history::HistoryStore::openForReading(path);
            found = tools::history::exportHistory(store, tools::history::ExportFormat::Csv, filter, out, errors).written;
        });
        indexed = secondsOf([&] {
            sqlite3* db = nullptr;
            sqlite3_open_v2(rows.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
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
    };
    read(3600, figures.rows, figures.exported, figures.indexed);
    if (readings / kMeters >= 86400)
        read(86400, figures.dayRows, figures.dayExported, figures.dayIndexed);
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

// An hour stored twice: the clock set back into the middle of the file,
// and an hour of the site stored again, after everything else. The same
// meter's hour, and every meter's, exported from the file before and after.
void measureStepped(const std::string& folder, const std::string& packed, std::int64_t readings)
{
    const std::string path = folder + "/stepped-" + std::to_string(readings) + ".db";
    const std::int64_t middle = readings / kMeters / 2 / 3600 * 3600;
    if (!std::filesystem::exists(path)) {
        std::filesystem::copy_file(packed, path);
        fill(path, 3600 * kMeters, false, middle);
    }
    const std::int64_t start = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0});
    std::printf("\n| an hour stored twice (clock set back) | exported, once stored | exported, twice stored | rows |\n");
    std::printf("|---|---|---|---|\n");
    for (const bool oneMeter : {true, false}) {
        tools::history::HistoryFilter filter;
        if (oneMeter)
            filter.dataId = 7;
        filter.since = start + middle;
        filter.until = *filter.since + 3599;
        Discard nothing;
        std::ostream out(&nothing);
        std::ostringstream errors;
        std::int64_t once = 0, twice = 0;
        const auto exported = [&](const std::string& file, std::int64_t& rows) {
            return secondsOf([&] {
                const auto store = tools::history::HistoryStore::openForReading(file);
                rows = tools::history::exportHistory(store, tools::history::ExportFormat::Csv, filter, out, errors).written;
            });
        };
        const double before = exported(packed, once);
        const double after = exported(path, twice);
        std::printf("| %s | %.4f s | %.4f s | %lld, %lld |\n", oneMeter ? "one meter's" : "every meter's", before, after,
                    static_cast<long long>(once), static_cast<long long>(twice));
        if (twice != 2 * once)
            std::cerr << "history_scale_bench: the hour stored twice gave " << twice << " rows, not " << 2 * once << "\n";
    }
}

// A run of a year whose meters fail now and then: `changes` changes of
// state of 8 meters, spread evenly, in one run, as a service that was
// never restarted stores them.
void fillChanges(const std::string& path, std::int64_t changes, bool stepped)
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
    // Stepped: the wall clock set back an hour on day 100, as a wrong time
    // server might.
    constexpr double kStepAt = 100.0 * 86400, kStep = -3600;
    bool stepSaid = false;
    std::vector<tools::history::NewChange> batch;
    for (std::int64_t k = 0; k < changes; ++k) {
        const int meter = static_cast<int>(k % 8) + 1;
        const bool failing = (k / 8) % 2 == 0;
        const double seconds = apart * static_cast<double>(k);
        if (stepped && seconds >= kStepAt && !stepSaid) {
            store.append({}, batch);
            batch.clear();
            tools::history::Commit step;
            step.clockSteps.push_back({0, *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0}) + kStepAt + kStep, kStepAt,
                                       kStep});
            store.commit(step);
            stepSaid = true;
        }
        const double wall = stepped && seconds >= kStepAt ? seconds + kStep : seconds;
        batch.push_back({meter, "/dev/ttyUSB0", meter, at(wall), failing ? "silent" : "reading",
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
void measureChanges(const std::string& folder, std::int64_t changes, bool stepped)
{
    const std::string path =
        folder + (stepped ? "/changes-stepped-" : "/changes-") + std::to_string(changes) + ".db";
    if (!std::filesystem::exists(path))
        fillChanges(path, changes, stepped);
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
    // What the whole run's outages give for the day: the same, or the
    // narrowing lost some.
    std::size_t expected = 0;
    for (const auto& outage : tools::history::outagesOf(store, {}))
        expected += outage.until() >= static_cast<double>(*day.since) &&
                    outage.from < static_cast<double>(*day.until) + 1;
    if (!stepped) {
        std::printf("\n| changes stored | run | a day's outages, every meter | a day's, one meter | every outage of the run |\n");
        std::printf("|---|---|---|---|---|\n");
    }
    std::printf("| %lld | %s | %.4f s (%zu outages) | %.4f s | %.3f s |\n", static_cast<long long>(changes),
                stepped ? "its clock set back an hour on day 100" : "its clock kept", dayAll, found, dayOne, whole);
    if (found != expected)
        std::cerr << "history_scale_bench: the day's outages were " << found << ", the whole run's of the day " << expected
                  << "\n";
    if (found == 0)
        std::cerr << "history_scale_bench: the day held no outages\n";
}

}  // namespace

// What keeping hours as minutes costs and saves: a copy of the packed file
// with every hour kept as minutes, a meter's hour at a time as a run does
// it; the blocks' bytes before and after, and the time of each step.
void measureRetention(const std::string& folder, const std::string& packed, std::int64_t readings)
{
    const std::string path = folder + "/minutes-" + std::to_string(readings) + ".db";
    std::filesystem::copy_file(packed, path, std::filesystem::copy_options::overwrite_existing);
    const auto blockBytes = [&](const char* which) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, (std::string("SELECT total(length(body) + ifnull(length(minutes), 0) + 64), total(readings), "
                                            "count(*) FROM block WHERE ") + which).c_str(),
                           -1, &select, nullptr);
        std::array<double, 3> figures{};
        if (sqlite3_step(select) == SQLITE_ROW)
            for (int k = 0; k < 3; ++k)
                figures[static_cast<std::size_t>(k)] = sqlite3_column_double(select, k);
        sqlite3_finalize(select);
        sqlite3_close_v2(db);
        return figures;
    };
    const auto asRead = blockBytes("minutes IS NULL");
    std::vector<double> steps;
    {
        auto store = tools::history::HistoryStore::openForAppend(path);
        const std::int64_t end = *tools::reading::epochOf(TTime{2026, 1, 1, 0, 0, 0}) + readings / kMeters + 7200;
        for (bool more = true; more;) {
            const auto started = Clock::now();
            more = store.expire(end);
            if (more)
                steps.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        }
    }
    const auto minutes = blockBytes("minutes IS NOT NULL");
    if (steps.empty() || minutes[1] == 0) {
        std::cerr << "history_scale_bench: no hour was kept as minutes\n";
        return;
    }
    // A block's head (its columns and row) taken as 64 bytes beside the body.
    std::printf("\nkept as minutes, %lld readings of %d meters (%.0f meter-hours): as read %.1f MB (%.1f B a reading); "
                "as minutes %.2f MB (%.1f B a minute, %.2f B a reading it stands for, %.1fx smaller); a meter's hour "
                "kept as minutes in median %.4f s, slowest %.4f s\n",
                static_cast<long long>(readings), kMeters, minutes[2], asRead[0] / 1e6, asRead[0] / asRead[1],
                minutes[0] / 1e6, minutes[0] / minutes[1], minutes[0] / asRead[1], asRead[0] / minutes[0],
                median(steps), *std::max_element(steps.begin(), steps.end()));
    std::printf("a year of %d meters read every second, kept as minutes: %.1f GB (from the bytes a minute above)\n",
                kMeters, minutes[0] / minutes[1] * 60 * 24 * 365 * kMeters / 1e9);
}

int main(int argc, char** argv)
{
    bool quick = false;
    std::string keep;
    long long upTo = 0;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[k], "--keep") == 0 && k + 1 < argc)
            keep = argv[++k];
        else if (std::strcmp(argv[k], "--up-to") == 0 && k + 1 < argc)
            upTo = std::atoll(argv[++k]);
        else {
            std::cerr << "usage: history_scale_bench [--quick] [--keep FOLDER] [--up-to READINGS]\n";
            return 2;
        }
    }
    tools::reading::settleTimeZone();
    std::vector<std::int64_t> sizes = quick ? std::vector<std::int64_t>{10000}
                                            : std::vector<std::int64_t>{100000, 1000000, 10000000};
    if (upTo > 0)
        sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [&](std::int64_t size) { return size > upTo; }),
                    sizes.end());
    if (sizes.empty()) {
        std::cerr << "history_scale_bench: --up-to leaves no size (the least is " << (quick ? 10000 : 100000) << ")\n";
        return 2;
    }
    const TempFolder scratch;
    const std::string folder = keep.empty() ? scratch.path() : keep;
    std::filesystem::create_directories(folder);
    std::printf("| readings | file, packed | bytes a reading | in use, a reading | a row each | a meter's hour | exported | through the "
                "index, rows | ratio | opened, before the first poll | checked whole |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::int64_t readings : sizes) {
        const std::string path = folder + "/packed-" + std::to_string(readings) + ".db";
        const std::string rows = folder + "/rows-" + std::to_string(readings) + ".db";
        if (!std::filesystem::exists(path))
            fill(path, readings, true);
        if (!std::filesystem::exists(rows))
            fill(rows, readings, false);
        const Figures f = measure(path, rows, readings);
        std::printf("| %lld | %.1f MB | %.1f | %.1f | %.0f MB | %lld rows | %.4f s | %.4f s | %.2f | %.4f s | %.3f s |\n",
                    static_cast<long long>(readings), f.fileMegabytes, f.fileMegabytes * 1e6 / static_cast<double>(readings),
                    f.usedMegabytes * 1e6 / static_cast<double>(readings), f.rowsMegabytes, static_cast<long long>(f.rows), f.exported, f.indexed, f.exported / f.indexed,
                    f.opened, f.checked);
        if (f.dayRows > 0)
            std::printf("|  | a meter's day: | %lld rows | exported %.4f s | through the index, rows %.4f s | ratio %.2f |\n",
                        static_cast<long long>(f.dayRows), f.dayExported, f.dayIndexed, f.dayExported / f.dayIndexed);
        std::fflush(stdout);
        if (f.rows == 0) {
            std::cerr << "history_scale_bench: the hour held no readings\n";
            return 1;
        }
    }
    if (!quick)
        measureStepped(folder, folder + "/packed-" + std::to_string(sizes.back()) + ".db", sizes.back());
    const std::int64_t minuteSize = std::min<std::int64_t>(sizes.back(), quick ? sizes.front() : 1000000);
    measureRetention(folder, folder + "/packed-" + std::to_string(minuteSize) + ".db", minuteSize);
    if (!packTimes.empty())
        std::printf("\npacking a meter's hour, as the files filled: median %.4f s, slowest %.4f s (%zu hours)\n",
                    median(packTimes), *std::max_element(packTimes.begin(), packTimes.end()), packTimes.size());
    for (const bool stepped : {false, true})
        measureChanges(folder, quick ? 4000 : 400000, stepped);
    return 0;
}
