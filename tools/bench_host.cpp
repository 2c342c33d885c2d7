// Runs the meter driver as the controller would: loads the device library,
// makes one meter and polls it over Modbus RTU on a serial line, printing
// each completed reading as the device's 801 answer.
//
// Without --port it starts meter-sim on a pseudo-terminal pair of its own,
// so every reading still crosses a line discipline as RTU frames.
#include "host/harness.h"
#include "host/plugin_library.h"
#include "host/serial_transport.h"
#include "meter/control_codes.h"
#include "tools/history_export.h"
#include "tools/history_store.h"
#include "tools/line_options.h"
#include "tools/line_scan.h"
#include "tools/reading_output.h"
#include "tools/sim_process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Written by the signal handler and read by the polling loop and waitUntil. A volatile
// sig_atomic_t is a type a handler may portably write.
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onStop(int) { stopRequested = 1; }

// Bad usage or input: the run does not start, exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The values here are the defaults. The command line overwrites them during parsing, and
// applyConfigLine then fills in line settings that the command line left alone.
struct Options {
    std::string plugin = MPM_DEFAULT_PLUGIN;
    std::string port;
    std::string configFile;
    tools::LineOptions line;
    double timeout = 1.0;
    double interval = 1.0;
    unsigned long count = 0;  // 0: no limit
    unsigned long polls = 0;
    bool raw = false;
    bool debug = false;
    // Holds "up" or "down"; when empty, run leaves RTS undriven.
    std::string rts;
    std::string historyFile;
};

// The two times stay as text until printHistory parses them, so a bad one ends as a usage error
// with exit code 2.
struct HistoryOptions {
    std::string file;
    bool jsonl = false;
    std::string since;
    std::string until;
};

struct ScanOptions {
    std::string port;
    tools::LineOptions line;
    // Shorter than the polling default because a silent unit costs the whole wait: at 0.1 s for
    // each of 247 units, a scan of an empty line waits about 25 s.
    double timeout = 0.1;
    int first = 1;
    int last = 247;
    bool debug = false;
};

// The device's JSON configuration: handed to InitSetting whole; its
// "dataId" is the device's, its "line" gives line settings the command line
// has not.
Json::Value loadConfig(const std::string& path)
{
    Json::Value config;
    // Without a file the device gets id 1 and mode 1. There is no "line" member, so
    // applyConfigLine has nothing to do.
    if (path.empty()) {
        config["dataId"] = 1;
        config["appSetting"]["b_mode"] = 1;
        return config;
    }
    std::ifstream in(path);
    if (!in)
        throw UsageError(path + ": cannot be read");
    Json::CharReaderBuilder builder;
    // By default a repeated key would silently replace the earlier one; here it is an error.
    builder["rejectDupKeys"] = true;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &config, &errors))
        throw UsageError(path + ": not JSON: " + errors);
    // This has to come before the lookups below, since indexing an array or a plain value by name
    // throws a Json::LogicError instead of giving a usable message.
    if (!config.isObject())
        throw UsageError(path + ": the configuration must be a JSON object");
    // Looking up a missing member of a non-const value inserts it as null, so null has to pass
    // here and in the two checks below. The result may therefore carry null members: run turns a
    // null "dataId" into 1, and a null "appSetting" leaves the device's mode as it was.
    const Json::Value& id = config["dataId"];
    if (!id.isNull() && !id.isInt())
        throw UsageError(path + ": \"dataId\" must be a whole number that fits 32 bits");
    const Json::Value& app = config["appSetting"];
    if (!app.isNull() && !app.isObject())
        throw UsageError(path + ": \"appSetting\" must be an object");
    const Json::Value& line = config["line"];
    if (!line.isNull() && !line.isObject())
        throw UsageError(path + ": \"line\" must be an object");
    return config;
}

// Line settings from the configuration, where the command line gave none.
void applyConfigLine(const CLI::App& app, const Json::Value& line, const std::string& path,
                     Options& options)
{
    if (line.isNull())
        return;
    // True when the option was typed on the command line, even with its default value, so an
    // explicit choice wins over the file.
    const auto given = [&](const char* option) { return app.count(option) > 0; };
    const auto fail = [&](const std::string& member, const std::string& what) {
        throw UsageError(path + ": \"line\"." + member + " " + what);
    };
    // A member is checked even when the command line overrides it, so a mistake in the file is
    // reported either way. A name that matches nothing is an error too, which catches
    // misspellings.
    for (const std::string& member : line.getMemberNames()) {
        const Json::Value& value = line[member];
        if (member == "port") {
            if (!value.isString())
                fail(member, "must be a device path");
            if (!given("--port"))
                options.port = value.asString();
        } else if (member == "parity") {
            // A value that is not a string becomes an empty one, which the next test rejects with
            // the same message.
            const std::string parity = value.isString() ? value.asString() : "";
            if (parity != "N" && parity != "E" && parity != "O")
                fail(member, "must be \"N\", \"E\" or \"O\"");
            if (!given("--parity"))
                options.line.parity = parity;
        } else if (member == "timeout") {
            // The range is tested in negated form so that a NaN, for which both comparisons are
            // false, would be refused as well.
            if (!value.isNumeric() || !(value.asDouble() >= 0.01 && value.asDouble() <= 60))
                fail(member, "must be a number of seconds from 0.01 to 60");
            if (!given("--timeout"))
                options.timeout = value.asDouble();
        } else {
            // Whole-number settings share one path: a row ties the file's name to the option that
            // overrides it, the field to fill and the inclusive limits. A new setting of this kind
            // needs a row here and a mention in the error text below.
            struct Whole {
                const char* member;
                const char* option;
                int* target;
                int least, most;
            };
            const Whole wholes[] = {
                {"baud", "--baud", &options.line.baud, 110, 921600},
                {"dataBits", "--data-bits", &options.line.settings.dataBits, 5, 8},
                {"stopBits", "--stop-bits", &options.line.settings.stopBits, 1, 2},
                {"unit", "--unit", &options.line.settings.unit, 1, 247},
            };
            const Whole* found = nullptr;
            for (const Whole& whole : wholes)
                if (member == whole.member)
                    found = &whole;
            if (found == nullptr)
                fail(member, "is not a line setting (port, baud, parity, dataBits, stopBits, unit, timeout)");
            // The type is tested first because asInt throws on a value it cannot convert. A real
            // without a fraction, such as 8.0, counts as a whole number here.
            if (!value.isInt() || value.asInt() < found->least || value.asInt() > found->most)
                fail(member, "must be a whole number from " + std::to_string(found->least) + " to " +
                                 std::to_string(found->most));
            // Wrapping the literal in a string makes this compare the text and not two pointers. A
            // speed may lie within 110 to 921600 and still be missing from the list, hence the
            // second test.
            if (found->member == std::string("baud")) {
                const auto& bauds = tools::standardBauds();
                if (std::find(bauds.begin(), bauds.end(), value.asInt()) == bauds.end())
                    fail(member, "is not a standard line speed");
            }
            if (!given(found->option))
                *found->target = value.asInt();
        }
    }
}

std::string snapshotText(KvelSPDevice& meter)
{
    int size = 0;
    // This call passes no buffer and is made for the size it reports; its result is not looked at.
    // The second call fills a buffer of that size, and its result decides whether there is a
    // snapshot.
    meter.DeviceIoControl(kSnapshotTextCode, nullptr, 0, nullptr, 0, size);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (meter.DeviceIoControl(kSnapshotTextCode, nullptr, 0, text.data(), size, size) != 0)
        throw std::runtime_error("the meter refused its snapshot (code 801)");
    return text;
}

// The device's own verdict on its latest reading.
std::string verdict(const KvelSPDevice& meter)
{
    // The device gives its state through the text of an out_of_range exception, so asking for an
    // empty name serves as a query. Texts other than the one for a fresh reading are passed on as
    // they are.
    try {
        meter.Get_Value(0, "");
    } catch (const std::out_of_range& answer) {
        // "Variable not supported" is what a fresh reading answers.
        return answer.what() == std::string("不支持变量") ? "ready" : answer.what();
    }
    return "ready";
}

// Sleeps until `until` or a stop request, refreshing the status as it goes.
template <typename Status>
void waitUntil(Clock::time_point until, const Status& status)
{
    // A stop request only sets a flag, so the wait is cut into naps of at most 100 ms. With an
    // interval of up to a day, one long sleep could hold the program back for that long.
    while (stopRequested == 0) {
        const auto now = Clock::now();
        if (now >= until)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
        status();
    }
}

// A port that cannot be opened is the user's to fix: bad input.
std::shared_ptr<host::SerialTransport> openLine(const host::LineSettings& line)
{
    try {
        return std::make_shared<host::SerialTransport>(line);
    } catch (const host::PortError& error) {
        // As a UsageError this ends with exit code 2; left as it was, it could end as a general
        // failure with code 1.
        throw UsageError(error.what());
    }
}

int run(const Options& options, const Json::Value& config, int readingsDescriptor)
{
    // Declared before the meter and so destroyed after it: the meter's code, its destructor
    // included, comes from this library.
    const host::PluginLibrary library(options.plugin);
    std::unique_ptr<KvelSPDevice> meter(library.deviceProvider()->create());
    // Opened before the line and the simulator, so a history file that cannot be used stops the
    // run before the first poll.
    std::optional<tools::HistoryStore> history;
    if (!options.historyFile.empty()) {
        try {
            history = tools::HistoryStore::openForAppend(options.historyFile);
        } catch (const tools::HistoryError& error) {
            throw UsageError(error.what());
        }
    }

    // The meter's own baud rate is passed in for the case where neither the command line nor the
    // configuration chose one, which is why the meter has to exist first.
    host::LineSettings line = options.line.resolve(meter->baudRate);
    line.timeout = options.timeout;
    line.debug = options.debug;
    using Rts = host::LineSettings::Rts;
    line.rts = options.rts == "up" ? Rts::Up : options.rts == "down" ? Rts::Down : Rts::None;
    // Held until run returns, because the line it provides is needed for as long as polling goes
    // on. It is given the same line settings as the transport, so that both ends agree, and its
    // port then replaces the empty one.
    std::unique_ptr<tools::SimulatorProcess> simulator;
    if (options.port.empty()) {
        simulator = std::make_unique<tools::SimulatorProcess>(tools::defaultSimulator(), line);
        line.port = simulator->port();
    } else {
        line.port = options.port;
    }
    const auto transport = openLine(line);
    // The host callback below runs while the device is still inside its poll. A storage error is
    // kept here as text instead of being thrown through the device's code, and the loop looks at
    // it once the poll has returned.
    std::string historyFailure;

    host::setRecording(false);
    unsigned long readings = 0;
    std::optional<Clock::time_point> latest;
    bool completed = false;
    host::DeviceScript script;
    script.transport = transport;
    // The lambda captures by reference and uses locals of run, so the script must not be called
    // after run has returned. A SaveDeviceHistory call is what marks a reading as completed; other
    // calls are ignored.
    script.onCall = [&](const host::Call& call) {
        if (call.op != "SaveDeviceHistory")
            return;
        // Stored before the poll is over, so a killed run keeps it.
        if (history && historyFailure.empty()) {
            // After the first failure nothing more is appended, so the message kept is that of the
            // original error.
            try {
                history->append(meter->DeviceType(), call.bytes.data(), call.bytes.size());
            } catch (const tools::HistoryError& error) {
                historyFailure = error.what();
            }
        }
        // Counted even when storing failed: the reading itself was completed and will still be
        // printed.
        ++readings;
        latest = Clock::now();
        completed = true;
    };
    // The script must be in place before InitSetting, which already calls the host.
    host::script(*meter, script);

    // Set before InitSetting, which copies the id into the record. A missing or null "dataId"
    // becomes 1.
    meter->dataId = config["dataId"].isInt() ? config["dataId"].asInt() : 1;
    try {
        meter->InitSetting(config);
    } catch (const Json::Exception& error) {
        // Reached, for example, when "b_mode" is an array: loadConfig checks that "appSetting" is
        // an object but not what is in it.
        throw UsageError(options.configFile + ": the device refused its settings: " + error.what());
    }
    std::cerr << "bench-host: " << meter->DeviceType() << ", unit " << line.unit << " on " << line.port
              << " at " << line.baud << " baud " << line.dataBits << line.parity << line.stopBits
              << (simulator ? " (simulated meter)" : "") << "\n";

    // Writes to the descriptor main saved, not to standard output, which by now leads to standard
    // error.
    tools::ReadingOutput output(readingsDescriptor, options.raw);
    tools::StatusLine status;
    unsigned long polls = 0;
    // Also passed to waitUntil, so the age of the latest reading goes on counting between polls.
    // The text is not built when no status line is shown.
    const auto showStatus = [&] {
        if (!status.active())
            return;
        std::ostringstream text;
        text << readings << (readings == 1 ? " reading, " : " readings, ") << transport->counts().summary();
        if (latest)
            text << ", latest "
                 << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *latest).count()
                 << " s ago";
        text << ", " << verdict(*meter);
        status.show(text.str());
    };

    // The option is a real number of seconds, so it is converted to the clock's own ticks: 0.25
    // becomes 250 ms.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.interval));
    auto next = Clock::now();
    while (stopRequested == 0) {
        ++polls;
        // Reset before the poll because the callback only ever sets it; a value left from the last
        // poll would make a failed one look like a reading.
        completed = false;
        status.clear();  // the device's own lines come next
        meter->RefreshStatus();
        if (completed) {
            // SIGPIPE is ignored, so a closed pipe shows up here as a failed write. The run then
            // ends with its usual summary and exit code 0.
            if (!output.write(snapshotText(*meter)))
                break;  // the reader went away
        } else {
            // The poll brought no reading, so the transport's last outcome gives the reason. The
            // exception code is added only when the error is a Modbus exception.
            const auto& outcome = transport->lastOutcome();
            std::cerr << "bench-host: poll " << polls << ": no reading: "
                      << host::lineErrorName(outcome.error)
                      << (outcome.error == host::LineError::Exception
                              ? " " + std::to_string(outcome.exceptionCode)
                              : std::string())
                      << " (" << outcome.message << ")\n";
        }
        // Checked after the output, so the reading that could not be stored is still printed
        // before the run stops.
        if (!historyFailure.empty())
            break;
        // A limit of 0 is no limit, and whichever limit is met first ends the run. Testing before
        // the wait means that the last poll is not followed by an idle interval.
        if ((options.count != 0 && readings >= options.count) ||
            (options.polls != 0 && polls >= options.polls))
            break;
        showStatus();
        // A slow exchange delays the next poll; polls missed are not made up.
        next = std::max(next + interval, Clock::now());
        // With an interval of 1 s and a poll due at 10.0 s, an exchange that ends at 10.4 s leaves
        // the next one due at 11.0 s. If it ends at 12.5 s, the next poll starts at once and later
        // ones are timed from 12.5 s.
        waitUntil(next, showStatus);
    }
    status.clear();
    std::cerr << "bench-host: " << readings << (readings == 1 ? " reading in " : " readings in ")
              << polls << (polls == 1 ? " poll, " : " polls, ")
              << transport->counts().summary() << "\n";
    if (!historyFailure.empty()) {
        // Polling on would lose readings without a word.
        std::cerr << "bench-host: stopped: " << historyFailure << "\n";
        return 1;
    }
    return 0;
}

std::optional<std::int64_t> timeOption(const std::string& option, const std::string& value)
{
    // An option that was not given sets no bound on that side.
    if (value.empty())
        return std::nullopt;
    const auto epoch = tools::parseLocalTime(value);
    if (!epoch)
        throw UsageError(option + " takes a local time such as 2026-12-18 or \"2026-12-18 07:30[:00]\", not '" +
                         value + "'");
    return epoch;
}

int printHistory(const HistoryOptions& options)
{
    // Both times are parsed before the file is opened, so a mistyped one is reported first.
    const auto since = timeOption("--since", options.since);
    const auto until = timeOption("--until", options.until);
    try {
        const tools::HistoryStore store = tools::HistoryStore::openForReading(options.file);
        const auto summary = tools::exportHistory(
            store, options.jsonl ? tools::ExportFormat::JsonLines : tools::ExportFormat::Csv, since, until,
            std::cout, std::cerr);
        // Skipped rows are reported on standard error, which keeps the exported text whole, and
        // they do not change the exit code.
        if (summary.skipped != 0)
            std::cerr << "bench-host: " << summary.skipped << " rows skipped, " << summary.written
                      << " written\n";
    } catch (const tools::HistoryError& error) {
        throw UsageError(error.what());
    }
    return 0;
}

int scanLine(const ScanOptions& options)
{
    // The parser checks each bound alone, so their order is checked here. Equal bounds are allowed
    // and scan a single unit.
    if (options.first > options.last)
        throw UsageError("--from must not be above --to");
    // No device library is loaded for a scan, so there is no meter to ask for its baud rate and
    // 9600 is passed instead.
    host::LineSettings line = options.line.resolve(9600);
    line.port = options.port;
    line.timeout = options.timeout;
    line.debug = options.debug;
    const auto transport = openLine(line);
    tools::StatusLine status;
    const int total = options.last - options.first + 1;
    // Called with the unit id, from which the position is worked out: in a scan from 10 to 20,
    // unit 12 shows as 3 of 11.
    const auto answers = tools::scanUnits(*transport, options.first, options.last, [&](int unit) {
        status.show("scanning unit " + std::to_string(unit) + " (" + std::to_string(unit - options.first + 1) +
                    " of " + std::to_string(total) + ")");
    });
    status.clear();
    bool meterFound = false;
    for (const auto& answer : answers) {
        std::cout << "unit " << answer.unit << ": " << tools::describe(answer) << "\n" << std::flush;
        // Units that answered with an error are listed too, but only an answer without one makes
        // the exit code 0. A line with nothing but exception replies therefore ends with 1.
        meterFound = meterFound || answer.outcome.error == host::LineError::None;
    }
    std::cerr << "bench-host: " << answers.size() << " of " << total << " unit ids answered on " << line.port
              << " at " << line.baud << " baud " << line.dataBits << line.parity << line.stopBits << "\n";
    return meterFound ? 0 : 1;
}

// Runs a command; what it throws becomes one message and the exit code: 2
// for bad usage or input (a library that does not load among them), 1 for
// anything else.
template <typename Command>
int withExitCode(const Command& command)
{
    // UsageError derives from std::exception, so its handler has to stand before the general one;
    // the other way round, bad usage would end with 1 instead of 2.
    try {
        return command();
    } catch (const UsageError& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 2;
    } catch (const host::PluginError& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs the meter driver as the controller would, polling a meter over Modbus RTU.\n"
                 "Without --port it polls a simulated meter on a pseudo-terminal of its own.",
                 "bench-host"};
    // The parser keeps references to these members and writes to them during parsing, so the
    // object has to live until that is done. The same holds for the two option sets below.
    Options options;
    app.add_option("--plugin", options.plugin, "the device library to load")
        ->capture_default_str()
        ->type_name("FILE");
    app.add_option("--port", options.port, "serial device of the meter, e.g. /dev/ttyUSB0")
        ->type_name("DEV");
    options.line.add(app, true, "the device's, 9600");
    app.add_option("--timeout", options.timeout, "seconds a reply may take to begin")
        ->check(CLI::Range(0.01, 60.0))
        ->capture_default_str();
    app.add_option("--interval", options.interval, "seconds from one poll to the next")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--count", options.count, "stop after N completed readings")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    app.add_option("--polls", options.polls, "stop after N polls, whatever their outcome")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    app.add_option("--config", options.configFile,
                   "the device's JSON configuration (dataId, appSetting, line)")
        ->type_name("FILE");
    app.add_flag("--raw", options.raw, "print the 801 text exactly as the device answers it");
    app.add_flag("--debug", options.debug, "print every frame sent and received (on standard error)");
    app.add_option("--rts", options.rts, "drive RTS for an RS-485 transceiver: up or down while sending")
        ->check(CLI::IsMember({"up", "down"}));
    app.add_option("--history", options.historyFile,
                   "store every reading in this SQLite file (created on first use)")
        ->type_name("FILE");

    HistoryOptions historyOptions;
    CLI::App* history = app.add_subcommand("history", "print the readings a --history file holds, oldest first, "
                                                      "as CSV with a header");
    history->add_option("FILE", historyOptions.file, "the history file")->required();
    history->add_flag("--jsonl", historyOptions.jsonl, "one JSON object per line instead");
    history->add_option("--since", historyOptions.since, "only readings at or after this local time")
        ->type_name("TIME");
    history->add_option("--until", historyOptions.until, "only readings at or before this local time")
        ->type_name("TIME");

    ScanOptions scanOptions;
    CLI::App* scan = app.add_subcommand("scan", "ask every unit id on a line for the meter's block and list "
                                                "those that answer; exit code 0 when a meter answered in full");
    scan->add_option("--port", scanOptions.port, "serial device of the line")->required()->type_name("DEV");
    scanOptions.line.add(*scan, false);
    scan->add_option("--from", scanOptions.first, "first unit id")->check(CLI::Range(1, 247))->capture_default_str();
    scan->add_option("--to", scanOptions.last, "last unit id")->check(CLI::Range(1, 247))->capture_default_str();
    scan->add_option("--timeout", scanOptions.timeout, "seconds each unit may take to begin its reply")
        ->check(CLI::Range(0.01, 60.0))
        ->capture_default_str();
    scan->add_flag("--debug", scanOptions.debug, "print every frame sent and received");
    // At most one subcommand is accepted; with none, the program polls.
    app.require_subcommand(0, 1);

    // A negative result means that the program should go on; anything else is the exit code to
    // leave with.
    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    // The subcommands run before standard output is redirected below, so their results go to the
    // real one.
    if (*history || *scan)
        return withExitCode([&] { return *history ? printHistory(historyOptions) : scanLine(scanOptions); });

    // The device prints its own lines on standard output; readings keep the
    // original standard output to themselves.
    const int readings = dup(STDOUT_FILENO);
    // The order matters: the original output is duplicated first, because dup2 then makes
    // descriptor 1 a copy of standard error. From here on, whatever the device prints cannot mix
    // with the readings.
    if (readings < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("bench-host: standard output");
        return 1;
    }
    // Buffering by line lets the device's output appear as it is printed, even when it goes to a
    // file or pipe, where stdio would otherwise hold it back in larger blocks.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Zero-initialised, so no flags are set. Without SA_RESTART a blocking system call can return
    // early when a stop signal arrives.
    struct sigaction stop{};
    stop.sa_handler = onStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // By default, writing to a pipe whose reader has gone would kill the process before it could
    // print its summary or destroy its objects. Ignoring the signal turns this into a write error.
    signal(SIGPIPE, SIG_IGN);

    // Loading the configuration happens inside the wrapper, so that its usage errors also become a
    // message and exit code 2. The file's line settings are applied after the command line was
    // parsed, because they have to know which options were given.
    return withExitCode([&] {
        const Json::Value config = loadConfig(options.configFile);
        applyConfigLine(app, config["line"], options.configFile, options);
        return run(options, config, readings);
    });
}
