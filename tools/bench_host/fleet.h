// The site's lines as they run: each with its own meter-sim where it has no
// port, its serial line, its meters and its poller. A reload of the site
// file keeps a line that it leaves as it was (it goes on polling, its counts
// and all), makes anew one it changes, starts what it adds and stops what
// it drops.
#pragma once

#include "tools/serial/serial_line.h"
#include "plugin/provider.h"
#include "tools/bench_host/console.h"
#include "tools/bench_host/line_poller.h"
#include "tools/bench_host/meter_slot.h"
#include "tools/bench_host/sim_process.h"
#include "tools/bench_host/site.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tools::bench {

class Fleet : public reading::MeterDirectory {
public:
    struct Settings {
        const KvelSPDeviceProvider* provider = nullptr;
        Console* console = nullptr;
        RunControl* control = nullptr;
        PollPlan plan;
        bool strictPorts = false;
        bool withAnswers = true;  // readings carry the device's 801 text
        // What the history holds of a meter from the runs before.
        std::function<MeterSlot::Remembered(const MeterEntry&)> remember;
    };
    explicit Fleet(Settings settings);
    // Ends every line after its current exchange.
    ~Fleet() override;
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // The first site: every port opened and locked, every meter made, none
    // polled yet. Throws UsageError (a port that cannot be used) or
    // SiteError (a meter the device refuses).
    void open(const Site& site);
    // Starts polling; each line hands its readings to `outputs`.
    void start(reading::ReadingSink& outputs);

    // What a reload did.
    struct Change {
        std::size_t kept = 0, started = 0, stopped = 0;  // lines
        std::vector<std::shared_ptr<const MeterSlot>> added;    // meters polled from now on
        std::vector<std::shared_ptr<const MeterSlot>> dropped;  // meters no longer polled
        std::string summary() const;
    };
    // Another site while polling. Everything it needs is made first: a
    // meter that cannot be made (SiteError) leaves the running site as it
    // is. A port that cannot be opened is a line fault, tried again every
    // cycle, as one lost during the run.
    Change reload(const Site& site);

    // Waits for every line's end (the run is stopping).
    void join();
    std::shared_ptr<const reading::MeterList> meters() const override;
    std::vector<std::shared_ptr<const MeterSlot>> slots() const;
    // The lines of the site now; the main thread's.
    std::size_t lineCount() const { return lines.size(); }
    // Whether a line's thread is stuck in one exchange, far beyond what its
    // time-out allows; the main thread's.
    bool anyStuck() const;

private:
    struct Line {
        LineEntry entry;  // as the site gave it: an empty port is a simulated line
        std::unique_ptr<SimulatorProcess> simulator;
        std::shared_ptr<serial::SerialLine> serial;
        std::vector<std::shared_ptr<MeterSlot>> slots;
        std::unique_ptr<LinePoller> poller;
    };
    // A line of `entry` on `serial` (made for it when null), not polling.
    Line make(const LineEntry& entry, std::shared_ptr<serial::SerialLine> serial, bool mayBeAway) const;
    void publish();

    const Settings settings;
    reading::ReadingSink* outputs = nullptr;
    std::vector<Line> lines;  // the main thread's
    mutable std::mutex mutex;  // the lists below, which threads read
    std::shared_ptr<const reading::MeterList> views;
    std::vector<std::shared_ptr<const MeterSlot>> all;
};

}  // namespace tools::bench
