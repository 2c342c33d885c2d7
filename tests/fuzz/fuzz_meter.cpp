/*
 * Builds the meters a fuzz target drives, feeds them readings and takes their answers back as text
 * and JSON. The first newMeter loads the library, silences stdout and freezes the clock; later
 * calls share that setup and add only a fresh device and scripted line. An answer that breaks a
 * helper's expectation is reported on stderr and aborts the process.
 */
#include "tests/fuzz/fuzz_meter.h"

#include "tests/support/built_library.h"
#include "tests/support/device_answers.h"
#include "tests/support/fake_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

const host::PluginLibrary& library()
{
    static const host::PluginLibrary* const loaded = [] {
        // The device's own lines would drown libFuzzer's.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        close(quiet);
        fake_clock::useUtc();
        fake_clock::freeze(1797580800);
        return &builtLibrary();
    }();
    return *loaded;
}

}  // namespace

Meter newMeter()
{
    Meter meter;
    meter.device.reset(library().deviceProvider()->create());
    meter.line = std::make_shared<host::ScriptedTransport>();
    host::DeviceScript script;
    script.transport = meter.line;
    host::script(*meter.device, script);
    return meter;
}

void readRegisters(Meter& meter, const std::vector<std::uint16_t>& registers)
{
    // The snapshot is rebuilt only when the reading's time changes; within the same second 801
    // would still answer the old registers.
    fake_clock::advance(1);
    meter.line->reply(registers);
    meter.device->RefreshStatus();
}

std::string snapshotText(KvelSPDevice& device)
{
    const auto text = snapshotTextOf(device);
    // finding does not return, so the dereference below is reached only with a value.
    if (!text)
        finding("801 refused a buffer of the size it asked for");
    return *text;
}

Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        finding("801 answered text that is not JSON: " + errors);
    return value;
}

void finding(const std::string& what)
{
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzz
