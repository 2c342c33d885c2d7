#include "tools/history/history_sink.h"

#include "meter/record_image.h"

#include <array>
#include <vector>

namespace tools::history {

namespace {

// Readings committed together at most: a slow commit gathers the readings
// of its time for the next.
constexpr std::size_t kLargestGroup = 1024;

NewChange storedChange(const reading::MeterChange& change)
{
    return NewChange{change.meter->dataId,
                     change.meter->port,
                     change.meter->unit,
                     change.at,
                     change.state == reading::MeterState::Waiting ? kStoppedState : reading::stateName(change.state),
                     change.kind,
                     static_cast<std::int64_t>(change.failedPolls)};
}

}  // namespace

HistorySink::HistorySink(HistoryStore store, reading::ReadingSink& next, Options options)
    : store(std::move(store)), next(next), options(std::move(options))
{
    writer = std::thread([this] { write(); });
}

HistorySink::~HistorySink() { close(); }

void HistorySink::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    arrived.notify_all();
    room.notify_all();
    if (writer.joinable())
        writer.join();
}

void HistorySink::take(const reading::ReadingPtr& reading)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!failure.empty())
        throw reading::SinkFailure(failure);
    if (queue.size() >= options.capacity) {
        if (!behind && options.say)
            options.say("bench-host: " + store.file() + ": the disk is " + std::to_string(queue.size()) +
                        " readings behind; lines wait for it");
        behind = true;
        // A run that ends does not wait for the disk: the reading joins
        // the queue, which is stored before the run is over.
        while (queue.size() >= options.capacity && failure.empty() && !closing &&
               !(options.stopping && options.stopping()))
            room.wait_for(lock, std::chrono::milliseconds(100));
        if (!failure.empty())
            throw reading::SinkFailure(failure);
    }
    queue.push_back(reading);
    lock.unlock();
    arrived.notify_one();
}

void HistorySink::changed(const reading::MeterChange& change)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure.empty())
            throw reading::SinkFailure(failure);
        queue.emplace_back(change);
    }
    arrived.notify_one();
}

void HistorySink::fail(const std::string& why)
{
    if (options.onFailure)
        options.onFailure(why);
}

void HistorySink::write()
{
    std::vector<Entry> group;
    std::vector<std::array<unsigned char, kRecordImageSize>> images;
    std::vector<NewRow> rows;
    std::vector<NewChange> changes;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            arrived.wait(lock, [&] { return closing || !queue.empty(); });
            if (queue.empty())
                return;
            group.clear();
            while (!queue.empty() && group.size() < kLargestGroup) {
                group.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            if (behind && queue.size() <= options.capacity / 2) {
                behind = false;
                if (options.say)
                    options.say("bench-host: " + store.file() + ": the disk has caught up");
            }
        }
        room.notify_all();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!failure.empty())
                continue;  // nothing more can be stored, and nothing is passed on unstored
        }
        images.resize(group.size());
        rows.clear();
        changes.clear();
        for (std::size_t k = 0; k < group.size(); ++k) {
            if (const auto* change = std::get_if<reading::MeterChange>(&group[k])) {
                changes.push_back(storedChange(*change));
                continue;
            }
            const reading::Reading& reading = *std::get<reading::ReadingPtr>(group[k]);
            images[k] = imageOf(reading.record);
            rows.push_back(NewRow{ReadingSource{reading.deviceType, reading.meter->port, reading.meter->unit},
                                  images[k].data(), images[k].size(), reading.at});
        }
        try {
            store.append(rows, changes);
        } catch (const HistoryError& error) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                failure = error.what();
            }
            room.notify_all();
            fail(error.what());
            continue;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++done.commits;
            done.readings += rows.size();
            done.changes += changes.size();
        }
        // Stored: now the outputs after the history may have them.
        for (const Entry& entry : group) {
            if (!passingOn)
                break;
            try {
                if (const auto* change = std::get_if<reading::MeterChange>(&entry))
                    next.changed(*change);
                else
                    next.take(std::get<reading::ReadingPtr>(entry));
            } catch (const reading::SinkFailure& error) {
                passingOn = false;
                fail(error.what());
            }
        }
    }
}

HistorySink::Counts HistorySink::counts() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return done;
}

}  // namespace tools::history
