#include "tools/bench_host/fleet.h"

#include "tools/bench_host/exit_codes.h"
#include "tools/bench_host/installed.h"

#include <algorithm>
#include <future>
#include <optional>

namespace tools::bench {

namespace {

// Compared in order, so the same meters listed in another order count as a changed line.
// std::equal with both ends given returns false for lists of different lengths.
bool sameMeters(const std::vector<MeterEntry>& a, const std::vector<MeterEntry>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const MeterEntry& x, const MeterEntry& y) {
        return x.unit == y.unit && x.dataId == y.dataId && x.name == y.name && x.config == y.config &&
               reading::sameUnits(x.profile, y.profile);
    });
}

// "unit 3" or "units 1, 2, 5"
std::string unitsOf(const LineEntry& line)
{
    std::string units = line.meters.size() == 1 ? "unit " : "units ";
    for (std::size_t k = 0; k < line.meters.size(); ++k)
        units += (k == 0 ? "" : ", ") + std::to_string(line.meters[k].unit);
    return units;
}

std::string counted(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Meters are mentioned only if some came or went: 2 kept, 1 started and 1 meter added give "2
// lines kept, 1 started, 0 stopped; 1 meter polled anew, 0 meters no longer".
std::string Fleet::Change::summary() const
{
    std::string text = counted(kept, "line kept", "lines kept") + ", " + counted(started, "started", "started") + ", " +
                       counted(stopped, "stopped", "stopped");
    if (!added.empty() || !dropped.empty())
        text += "; " + counted(added.size(), "meter", "meters") + " polled anew, " +
                counted(dropped.size(), "meter", "meters") + " no longer";
    return text;
}

// The empty list lets meters() return a non-null pointer even before open().
Fleet::Fleet(Settings given) : settings(std::move(given)), views(std::make_shared<const reading::MeterList>()) {}

Fleet::~Fleet()
{
    // retire() waits for the line's thread, so no poller uses a slot or the settings after this
    // loop. A line opened but never started has no poller.
    for (Line& line : lines)
        if (line.poller)
            line.poller->retire();
}

Fleet::Line Fleet::make(const LineEntry& entry, std::shared_ptr<serial::SerialLine> serial, bool mayBeAway) const
{
    Line line;
    line.entry = entry;
    serial::LineSettings lineSettings = entry.settings;
    const bool simulated = lineSettings.port.empty();
    if (simulated) {
        std::vector<int> units;
        for (const MeterEntry& meter : entry.meters)
            units.push_back(meter.unit);
        line.simulator = std::make_unique<SimulatorProcess>(defaultSimulator(), lineSettings, units);
        lineSettings.port = line.simulator->port();
    }
    const bool gateway = serial::namesGateway(lineSettings.port);
    if (!serial) {
        // A port that is there but cannot be used is the user's to fix: bad
        // input. One that is not there (yet), or that another program
        // holds, is a fault of the line, tried again every cycle. A gateway
        // is dialled by its line's own thread, so that one that does not
        // answer holds up no other line's first poll.
        try {
            serial = gateway && mayBeAway ? std::make_shared<serial::SerialLine>(lineSettings, serial::SerialLine::Later{})
                                          : std::make_shared<serial::SerialLine>(lineSettings, mayBeAway);
        } catch (const serial::PortError& error) {
            throw UsageError(error.what());
        }
    }
    line.serial = std::move(serial);
    for (const MeterEntry& meter : entry.meters)
        line.slots.push_back(std::make_shared<MeterSlot>(*settings.provider, line.serial, meter, entry.meters.size() > 1,
                                                         settings.remember(meter), settings.withAnswers));
    settings.console->info("bench-host: " + line.slots.front()->deviceType() + ", " + unitsOf(entry) + " on " +
                           serial::describe(lineSettings) +
                           (simulated ? entry.meters.size() == 1 ? " (simulated meter)" : " (simulated meters)" : ""));
    // A gateway's line says so itself, after its first try.
    if (!line.serial->isOpen() && !gateway)
        settings.console->message("bench-host: " + line.serial->awayReason() +
                                  "; tried again at every cycle, at most once a second");
    return line;
}

bool Fleet::anyStuck() const
{
    // An exchange waits out a late reply, dials, waits for its reply to
    // begin and for its bytes: a few time-outs at most.
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(lines.begin(), lines.end(), [&](const Line& line) {
        const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(4 * line.entry.settings.timeout + 30));
        return line.poller && line.poller->stuck(now, limit);
    });
}

void Fleet::open(const Site& site)
{
    // Every serial port is opened and locked before the first poll. With
    // --strict-ports every gateway must answer before it too: they are
    // dialled side by side, so that the start waits for the slowest alone.
    std::vector<std::future<std::shared_ptr<serial::SerialLine>>> dialled(site.lines.size());
    if (settings.strictPorts)
        for (std::size_t k = 0; k < site.lines.size(); ++k)
            if (serial::namesGateway(site.lines[k].settings.port))
                dialled[k] = std::async(std::launch::async, [&settings = site.lines[k].settings] {
                    return std::make_shared<serial::SerialLine>(settings, false);
                });
    std::vector<std::shared_ptr<serial::SerialLine>> opened(site.lines.size());
    std::optional<std::string> refused;
    for (std::size_t k = 0; k < dialled.size(); ++k) {
        if (!dialled[k].valid())
            continue;
        try {
            opened[k] = dialled[k].get();
        } catch (const serial::PortError& error) {
            if (!refused)
                refused = error.what();
        }
    }
    if (refused)
        throw UsageError(*refused);
    for (std::size_t k = 0; k < site.lines.size(); ++k)
        lines.push_back(make(site.lines[k], opened[k], !settings.strictPorts));
    publish();
}

void Fleet::start(reading::ReadingSink& sink)
{
    // Kept for reload(), whose new pollers write to the same sink; it has to outlive them.
    outputs = &sink;
    for (Line& line : lines) {
        line.poller = std::make_unique<LinePoller>(line.serial, line.slots, settings.plan, sink, *settings.console,
                                                   *settings.control);
        line.poller->start();
    }
}

Fleet::Change Fleet::reload(const Site& site)
{
    Change change;
    // What the new site keeps, and the lines it makes, all made before any
    // line stops: `next[k]` is a line kept when `keptFrom[k]` names it.
    std::vector<Line> next;
    std::vector<std::optional<std::size_t>> keptFrom;
    std::vector<bool> kept(lines.size(), false);
    for (const LineEntry& entry : site.lines) {
        std::optional<std::size_t> same;
        for (std::size_t k = 0; k < lines.size() && !same; ++k)
            if (!kept[k] && lines[k].entry.settings == entry.settings && sameMeters(lines[k].entry.meters, entry.meters))
                same = k;
        if (same) {
            kept[*same] = true;
            keptFrom.push_back(same);
            next.emplace_back();
            continue;
        }
        // The same port with the same settings: its line is used again by
        // the new meters. A port that a running line holds otherwise is
        // opened once that line has let it go.
        std::shared_ptr<serial::SerialLine> serial;
        for (std::size_t k = 0; k < lines.size() && !serial && !entry.settings.port.empty(); ++k) {
            if (kept[k] || serial::deviceOf(lines[k].entry.settings.port) != serial::deviceOf(entry.settings.port))
                continue;
            serial = lines[k].entry.settings == entry.settings
                         ? lines[k].serial
                         : std::make_shared<serial::SerialLine>(entry.settings, serial::SerialLine::Later{});
        }
        try {
            next.push_back(make(entry, serial, true));
        } catch (const UsageError& error) {
            throw SiteError(error.what());
        }
        keptFrom.push_back(std::nullopt);
    }
    // Now the change: the lines not kept end after their current exchange.
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (kept[k])
            continue;
        lines[k].poller->retire();
        change.dropped.insert(change.dropped.end(), lines[k].slots.begin(), lines[k].slots.end());
        ++change.stopped;
    }
    for (std::size_t k = 0; k < next.size(); ++k) {
        if (keptFrom[k]) {
            next[k] = std::move(lines[*keptFrom[k]]);
            ++change.kept;
            continue;
        }
        Line& line = next[k];
        line.poller = std::make_unique<LinePoller>(line.serial, line.slots, settings.plan, *outputs, *settings.console,
                                                   *settings.control);
        change.added.insert(change.added.end(), line.slots.begin(), line.slots.end());
        ++change.started;
    }
    // The meters of a line made anew from the same meters are no news.
    const auto sameMeter = [](const std::shared_ptr<const MeterSlot>& a, const std::shared_ptr<const MeterSlot>& b) {
        return a->identity().dataId == b->identity().dataId && a->identity().port == b->identity().port &&
               a->identity().unit == b->identity().unit;
    };
    const auto addedBefore = change.added;
    change.added.erase(std::remove_if(change.added.begin(), change.added.end(),
                                      [&](const auto& meter) {
                                          return std::any_of(change.dropped.begin(), change.dropped.end(),
                                                             [&](const auto& gone) { return sameMeter(meter, gone); });
                                      }),
                       change.added.end());
    change.dropped.erase(std::remove_if(change.dropped.begin(), change.dropped.end(),
                                        [&](const auto& gone) {
                                            return std::any_of(addedBefore.begin(), addedBefore.end(),
                                                               [&](const auto& meter) { return sameMeter(meter, gone); });
                                        }),
                         change.dropped.end());
    lines = std::move(next);
    publish();
    for (Line& line : lines)
        if (!line.poller->started())
            line.poller->start();
    return change;
}

void Fleet::join()
{
    // This asks no line to stop: it returns once the lines end by their poll limit or by a stop of
    // the run.
    for (Line& line : lines)
        if (line.poller)
            line.poller->join();
}

void Fleet::publish()
{
    // New lists are built aside and swapped in under the lock, so a reader that holds the previous
    // list can go on using it.
    auto list = std::make_shared<reading::MeterList>();
    std::vector<std::shared_ptr<const MeterSlot>> slots;
    for (const Line& line : lines)
        for (const auto& slot : line.slots) {
            list->push_back(slot);
            slots.push_back(slot);
        }
    settings.control->watch(slots);
    const std::lock_guard<std::mutex> lock(mutex);
    views = std::move(list);
    all = std::move(slots);
}

std::shared_ptr<const reading::MeterList> Fleet::meters() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return views;
}

std::vector<std::shared_ptr<const MeterSlot>> Fleet::slots() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return all;
}

}  // namespace tools::bench
