// Runs the meter driver as the controller would: loads the device library,
// makes one meter, polls it and prints each reading as its JSON snapshot.
// The meter is simulated in-process.
//
//   bench-host [--plugin FILE] [--rounds N] [--interval SECONDS] [--raw]
//
// --raw prints the snapshot text exactly as code 801 answers it; otherwise
// it is shown indented, with its names in plain UTF-8.
#include "host/harness.h"
#include "host/plugin_library.h"
#include "meter/control_codes.h"
#include "tools/simulated_meter.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string plugin = MPM_DEFAULT_PLUGIN;
    int rounds = 3;
    double interval = 1.0;
    bool raw = false;
};

[[noreturn]] void usage(const std::string& problem)
{
    std::cerr << "bench-host: " << problem << "\n"
              << "usage: bench-host [--plugin FILE] [--rounds N] [--interval SECONDS] [--raw]\n";
    std::exit(2);
}

// A number from `least` to a million; whole if `whole`.
double number(const std::string& option, const char* value, double least, bool whole)
{
    if (value == nullptr)
        usage(option + " needs a value");
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    if (end == value || *end != '\0' || !(parsed >= least) || parsed > 1e6 ||
        (whole && parsed != static_cast<long>(parsed)))
        usage(option + " takes " + (whole ? "a whole number" : "a number") + " of at least " +
              std::to_string(static_cast<long>(least)) + ", not '" + value + "'");
    return parsed;
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--plugin") {
            if (value == nullptr)
                usage("--plugin needs a library file");
            options.plugin = argv[++i];
        }
        else if (arg == "--rounds")
            options.rounds = static_cast<int>(number(arg, value, 1, true)), ++i;
        else if (arg == "--interval")
            options.interval = number(arg, value, 0, false), ++i;
        else if (arg == "--raw")
            options.raw = true;
        else if (arg == "--help" || arg == "-h")
            usage("runs the meter driver against a simulated meter");
        else
            usage("unknown option '" + arg + "'");
    }
    return options;
}

std::string snapshotText(KvelSPDevice& meter)
{
    int size = 0;
    meter.DeviceIoControl(kSnapshotTextCode, nullptr, 0, nullptr, 0, size);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (meter.DeviceIoControl(kSnapshotTextCode, nullptr, 0, text.data(), size, size) != 0)
        throw std::runtime_error("the meter refused its snapshot");
    return text;
}

std::string readable(const std::string& text)
{
    Json::CharReaderBuilder reader;
    Json::Value snapshot;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(reader, in, &snapshot, &errors))
        throw std::runtime_error("the meter's snapshot is not JSON: " + errors);
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    writer["indentation"] = "  ";
    return Json::writeString(writer, snapshot) + "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    try {
        const host::PluginLibrary library(options.plugin);
        std::unique_ptr<KvelSPDevice> meter(library.deviceProvider()->create());
        host::setRecording(false);
        host::DeviceScript script;
        script.transport = std::make_shared<SimulatedMeter>();
        host::script(*meter, script);

        meter->dataId = 1;
        Json::Value config;
        config["appSetting"]["b_mode"] = 1;
        meter->InitSetting(config);
        std::cout << "device " << meter->DeviceType() << " at " << meter->baudRate
                  << " baud, simulated meter\n";

        for (int round = 1; round <= options.rounds; ++round) {
            if (round > 1)
                std::this_thread::sleep_for(std::chrono::duration<double>(options.interval));
            meter->RefreshStatus();
            const std::string text = snapshotText(*meter);
            std::cout << (options.raw ? text : readable(text)) << std::flush;
        }
    } catch (const std::exception& error) {
        std::cerr << "bench-host: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
