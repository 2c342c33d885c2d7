// What the page charts over the run: the last hour of each meter's charted
// quantities, one point a second (readings in the same second share the
// device's time stamp, the latest of them kept). Bounded by the hour,
// however long the run.
//
// A line adds a reading under the window's lock for the time it takes to
// store one point; a request takes a snapshot (pointers to blocks of
// points that never change once written) and formats it outside the lock,
// and a meter's answer is formatted once per reading however many ask.
#pragma once

#include "tools/reading/quantities.h"
#include "tools/reading/reading.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tools::web {

class ReadingWindow : public reading::ReadingSink {
public:
    // Each meter has its own lock: a line adding to one meter never waits
    // for a request about another. `meters` are those known at the start;
    // others are added as they come.
    explicit ReadingWindow(std::vector<std::int32_t> meters = {}, std::chrono::seconds span = std::chrono::hours(1));

    // A reading: its values at the second it was taken; any thread.
    void take(const reading::ReadingPtr& reading) override;
    void add(std::int32_t dataId, std::int64_t epochSecond, const reading::Values& values);

    // The meter's next reading comes after an outage: the series breaks
    // there, rather than draw a line across it.
    void gap(std::int32_t dataId);

    // {"t": [epoch seconds...], "A相相电压": [...], ...} as uPlot takes it;
    // a break is a time with null values, a second after the last point
    // before it.
    std::shared_ptr<const std::string> seriesJson(std::int32_t dataId) const;
    // Points kept, over every meter.
    std::size_t size() const;

    // For the test of the lock only: called while a series is being
    // formatted, outside the window's lock.
    std::function<void()> whileFormatting;

private:
    struct Point {
        std::int64_t second = 0;
        bool afterGap = false;
        std::array<float, reading::kPageRows.size()> values{};  // as the device computes them
    };
    static constexpr std::size_t kBlock = 256;
    // Points are written once each, at the block's end; a block is never
    // moved or changed below `filled`, so a snapshot may read it unlocked.
    struct Block {
        std::array<Point, kBlock> points;
    };
    struct Series {
        std::mutex mutex;  // what follows
        std::deque<std::shared_ptr<Block>> blocks;
        std::size_t first = 0;   // in blocks.front()
        std::size_t filled = 0;  // in blocks.back()
        std::optional<Point> open;  // the latest second's point, which a later reading in it replaces
        bool gapNext = false;
        std::uint64_t version = 0;
        std::shared_ptr<const std::string> formatted;
        std::uint64_t formattedVersion = 0;
    };
    struct Snapshot {
        std::vector<std::shared_ptr<const Block>> blocks;
        std::size_t first = 0;
        std::size_t filled = 0;
        std::optional<Point> open;
    };
    static std::string format(const Snapshot& snapshot);
    static void push(Series& series, const Point& point);
    Series& seriesOf(std::int32_t dataId) const;

    const std::chrono::seconds span;
    // The meters known at the start, by dataId, never changed after: found
    // without a lock.
    std::vector<std::pair<std::int32_t, std::unique_ptr<Series>>> known;
    mutable std::mutex othersMutex;
    mutable std::map<std::int32_t, std::unique_ptr<Series>> others;
};

}  // namespace tools::web
