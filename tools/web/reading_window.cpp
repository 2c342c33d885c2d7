/*
 * Keeps a sliding window of points for each meter and turns it into the JSON a chart draws. A
 * reading passes through take and add to its meter's series, where the newest second waits in
 * `open` until a later one arrives and push seals it into a block. seriesJson copies block
 * pointers and bounds under the series's lock, formats them without it, and keeps the text with
 * the version it was made from.
 */
#include "tools/web/reading_window.h"

#include "tools/reading/reading_text.h"

#include <algorithm>
#include <optional>

namespace tools::web {

ReadingWindow::ReadingWindow(std::vector<std::int32_t> meters, std::chrono::seconds span) : span(span)
{
    // Sorted and free of duplicates, so that seriesOf can search by halves and no id has a second
    // series it would miss.
    std::sort(meters.begin(), meters.end());
    meters.erase(std::unique(meters.begin(), meters.end()), meters.end());
    for (const std::int32_t dataId : meters)
        known.emplace_back(dataId, std::make_unique<Series>());
}

// The reference stays good after the lock is released: each series has its own allocation, and
// none is erased. An id not met before gets an empty series.
ReadingWindow::Series& ReadingWindow::seriesOf(std::int32_t dataId) const
{
    const auto found = std::lower_bound(known.begin(), known.end(), dataId,
                                        [](const auto& entry, std::int32_t id) { return entry.first < id; });
    if (found != known.end() && found->first == dataId)
        return *found->second;
    const std::lock_guard<std::mutex> lock(othersMutex);
    auto& series = others[dataId];
    if (!series)
        series = std::make_unique<Series>();
    return *series;
}

void ReadingWindow::take(const reading::ReadingPtr& reading)
{
    add(reading->meter->dataId, reading->epochSecond(), reading->values);
}

void ReadingWindow::push(Series& series, const Point& point)
{
    if (series.blocks.empty() || series.filled == kBlock) {
        series.blocks.push_back(std::make_shared<Block>());
        series.filled = 0;
    }
    series.blocks.back()->points[series.filled++] = point;
}

void ReadingWindow::add(std::int32_t dataId, std::int64_t epochSecond, const reading::Values& values)
{
    Point point;
    point.second = epochSecond;
    for (std::size_t k = 0; k < reading::kPageRows.size(); ++k)
        point.values[k] = static_cast<float>(values[reading::kPageRows[k]]);
    Series& series = seriesOf(dataId);
    const std::lock_guard<std::mutex> lock(series.mutex);
    ++series.version;
    // A later second closes the open one. Readings at 100, 100 and 101 seal one point for 100, the
    // second of them, and leave 101 open.
    if (series.open && series.open->second < epochSecond)
        push(series, *series.open);
    // A reading older than the open second is dropped and leaves `gapNext` for the next one kept.
    // One in the same second inherits the break mark, or replacing the point would lose it.
    if (!series.open || series.open->second <= epochSecond) {
        point.afterGap = series.gapNext || (series.open && series.open->second == epochSecond && series.open->afterGap);
        series.gapNext = false;
        series.open = point;
    }
    // The hour: whole blocks that fell out of it go, and the first block's
    // older points are skipped.
    const std::int64_t oldest = epochSecond - span.count();
    // With a span of 3600, a reading at 10000 drops points up to 6400 and keeps 6401. A lone block
    // stays even when all its points are skipped, since push goes on filling it.
    while (!series.blocks.empty()) {
        const std::size_t end = series.blocks.size() == 1 ? series.filled : kBlock;
        Block& front = *series.blocks.front();
        while (series.first < end && front.points[series.first].second <= oldest)
            ++series.first;
        if (series.first < end || series.blocks.size() == 1)
            break;
        series.blocks.pop_front();
        series.first = 0;
    }
}

void ReadingWindow::gap(std::int32_t dataId)
{
    Series& series = seriesOf(dataId);
    const std::lock_guard<std::mutex> lock(series.mutex);
    // The version stays: the text changes only when the next reading comes.
    series.gapNext = true;
}

std::shared_ptr<const std::string> ReadingWindow::seriesJson(std::int32_t dataId) const
{
    Snapshot snapshot;
    std::uint64_t version = 0;
    Series& series = seriesOf(dataId);
    {
        const std::lock_guard<std::mutex> lock(series.mutex);
        if (series.formatted && series.formattedVersion == series.version)
            return series.formatted;
        snapshot.blocks.assign(series.blocks.begin(), series.blocks.end());
        snapshot.first = series.first;
        snapshot.filled = series.filled;
        snapshot.open = series.open;
        version = series.version;
    }
    if (whileFormatting)
        whileFormatting();
    auto formatted = std::make_shared<const std::string>(format(snapshot));
    const std::lock_guard<std::mutex> lock(series.mutex);
    // Another request may have stored a newer text meanwhile, which this one must not replace.
    if (version >= series.formattedVersion) {
        series.formatted = formatted;
        series.formattedVersion = version;
    }
    return formatted;
}

std::string ReadingWindow::format(const Snapshot& snapshot)
{
    std::string times = "[";
    std::array<std::string, reading::kPageRows.size()> columns;
    for (std::string& column : columns)
        column = "[";
    std::optional<std::int64_t> previous;
    const auto add = [&](const Point& point) {
        // After 100, a marked point at 160 puts nulls at 101; one at 101 leaves no second free for
        // a break.
        if (point.afterGap && previous && *previous + 1 < point.second) {
            times += "," + std::to_string(*previous + 1);
            for (std::string& column : columns)
                column += ",null";
        }
        previous = point.second;
        const char* separator = times.size() > 1 ? "," : "";
        times += separator + std::to_string(point.second);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            columns[k] += separator;
            reading::appendNumber(columns[k], static_cast<double>(point.values[k]));
        }
    };
    for (std::size_t b = 0; b < snapshot.blocks.size(); ++b) {
        const std::size_t from = b == 0 ? snapshot.first : 0;
        const std::size_t to = b + 1 == snapshot.blocks.size() ? snapshot.filled : kBlock;
        for (std::size_t k = from; k < to; ++k)
            add(snapshot.blocks[b]->points[k]);
    }
    if (snapshot.open)
        add(*snapshot.open);
    std::string json = "{\"t\":" + times + "]";
    for (std::size_t k = 0; k < columns.size(); ++k)
        json += "," + reading::jsonString(reading::deviceName(reading::kPageRows[k])) + ":" + columns[k] + "]";
    return json + "}";
}

std::size_t ReadingWindow::size() const
{
    std::size_t points = 0;
    const auto count = [&](Series& series) {
        const std::lock_guard<std::mutex> lock(series.mutex);
        // Three blocks with `first` 10 and `filled` 20 hold 512 + 20 - 10 = 522 points, besides
        // the open one.
        if (!series.blocks.empty())
            points += (series.blocks.size() - 1) * kBlock + series.filled - series.first;
        points += series.open ? 1 : 0;
    };
    for (const auto& [id, series] : known)
        count(*series);
    const std::lock_guard<std::mutex> lock(othersMutex);
    for (const auto& [id, series] : others)
        count(*series);
    return points;
}

}  // namespace tools::web
