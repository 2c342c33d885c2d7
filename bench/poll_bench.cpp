// What a poll costs bench-host, beside its floor: a bare libmodbus master
// asking meter-sim for the same 58 registers over the same kind of
// pseudo-terminal, in rounds that take turns. Behind a gateway too: Modbus
// TCP and RTU over TCP on loopback, beside a bare libmodbus TCP master.
//
// The device's own 801 text, asked as often alone, says how much of
// bench-host's part is the device's.
//
//   poll_bench           5 rounds of 2,000 polls each
//   poll_bench --quick   1 round of 200, as CI runs it
//
// Processor time (user and system) per poll of each, and their ratio;
// bench-host's is the difference between a long and a short run, so that
// its start and end are left out. Nothing is asserted.
#include "host/harness.h"
#include "host/plugin_library.h"
#include "meter/control_codes.h"
#include "meter/record.h"
#include "tests/support/process.h"
#include "tests/support/sample_reading.h"
#include "tools/line/command_line.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

double ownCpuSeconds()
{
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

std::string simulatedLine(Process& sim)
{
    if (!sim.waitForLines(1, 10s))
        throw std::runtime_error("meter-sim served no port");
    return linesOf(sim.out()).at(0);
}

// How meter-sim serves the line: a pseudo-terminal, or as a gateway.
struct Served {
    const char* name;
    std::vector<std::string> simArgs;
};
const Served kPseudoTerminal{"a pseudo-terminal", {}};
const Served kModbusTcp{"Modbus TCP on loopback", {"--listen", "tcp://127.0.0.1:0"}};
const Served kRtuOverTcp{"RTU over TCP on loopback", {"--listen", "rtu-over-tcp://127.0.0.1:0"}};

std::vector<std::string> simOf(const Served& served)
{
    std::vector<std::string> args{MPM_METER_SIM};
    args.insert(args.end(), served.simArgs.begin(), served.simArgs.end());
    return args;
}

// The floor: libmodbus alone, the same read as the device asks for, on a
// pseudo-terminal or to a Modbus TCP gateway.
double bareMaster(int polls, const Served& served)
{
    Process sim(simOf(served));
    const std::string line = simulatedLine(sim);
    modbus_t* master = served.simArgs.empty()
                           ? modbus_new_rtu(line.c_str(), 9600, 'N', 8, 1)
                           : modbus_new_tcp("127.0.0.1", std::stoi(line.substr(line.rfind(':') + 1)));
    if (master == nullptr || modbus_connect(master) != 0)
        throw std::runtime_error("the bare master cannot open the line");
    modbus_set_slave(master, 1);
    std::uint16_t registers[kRegisterCount];
    const double start = ownCpuSeconds();
    for (int k = 0; k < polls; ++k)
        if (modbus_read_registers(master, kFirstRegister, kRegisterCount, registers) != kRegisterCount)
            throw std::runtime_error(std::string("the bare master's read failed: ") + modbus_strerror(errno));
    const double used = ownCpuSeconds() - start;
    modbus_close(master);
    modbus_free(master);
    return used / polls;
}

// bench-host's processor time for `polls` polls, its readings read from a
// pipe as a pipeline reads them, or thrown away.
double benchHostRun(int polls, bool piped, const Served& served = kPseudoTerminal)
{
    Process sim(simOf(served));
    Process host({MPM_BENCH_HOST, "--plugin", MPM_PLUGIN_PATH, "--port", simulatedLine(sim), "--count",
                  std::to_string(polls), "--interval", "0"},
                 piped ? Process::Capture::OutputPipe : Process::Capture::Nowhere);
    char buffer[65536];
    while (piped && read(host.outPipe(), buffer, sizeof buffer) > 0) {
    }
    if (host.wait(60s) != 0)
        throw std::runtime_error("bench-host did not end as asked");
    return host.cpuSeconds();
}

// The device's own part of a poll: a reply taken into a reading, the round
// completed with its "rvSize is" line, and its 801 text asked as
// bench-host asks it after each reading, through the library loaded as the
// host loads it, with no line: what is left of bench-host's time is its
// exchange on the line and its output.
double deviceRound(int polls)
{
    const host::PluginLibrary library(MPM_PLUGIN_PATH);
    const std::unique_ptr<KvelSPDevice> device(library.deviceProvider()->create());
    auto transport = std::make_shared<host::ScriptedTransport>();
    host::DeviceScript script;
    script.transport = transport;
    script.onSave = [](const unsigned char*, unsigned int) {};
    host::script(*device, script);
    Json::Value config;
    config["appSetting"]["b_mode"] = 1;
    device->InitSetting(config);
    // Its lines go where bench-host sends them when nobody reads them.
    std::fflush(stdout);
    const int table = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    const std::vector<std::uint16_t> registers = sampleRegisters();
    std::vector<char> buffer(4096);
    const double start = ownCpuSeconds();
    for (int k = 0; k < polls; ++k) {
        transport->reply(registers);
        device->RefreshStatus();
        int size = 0;
        device->DeviceIoControl(kSnapshotTextCode, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), size);
    }
    const double used = ownCpuSeconds() - start;
    std::fflush(stdout);
    dup2(table, STDOUT_FILENO);
    close(table);
    close(nowhere);
    return used / polls;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"What a poll costs bench-host, beside a bare libmodbus master", "poll_bench"};
    bool quick = false;
    app.add_flag("--quick", quick, "one short round, as CI runs it");
    if (const int code = tools::line::parseCommandLine(app, argc, argv); code >= 0)
        return code;
    const int rounds = quick ? 1 : 5;
    const int polls = quick ? 200 : 2000;
    std::vector<double> bare, host, discarded, text, bareTcp, overTcp, overRtu;
    const auto perPoll = [&](bool piped, const Served& served) {
        return (benchHostRun(polls + polls / 10, piped, served) - benchHostRun(polls / 10, piped, served)) / polls;
    };
    for (int round = 0; round < rounds; ++round) {
        bare.push_back(bareMaster(polls, kPseudoTerminal));
        host.push_back(perPoll(true, kPseudoTerminal));
        discarded.push_back(perPoll(false, kPseudoTerminal));
        text.push_back(deviceRound(polls));
        bareTcp.push_back(bareMaster(polls, kModbusTcp));
        overTcp.push_back(perPoll(true, kModbusTcp));
        overRtu.push_back(perPoll(true, kRtuOverTcp));
    }
    std::printf("| what | processor time a poll (median of %d rounds of %d polls) |\n|---|---|\n", rounds, polls);
    std::printf("| bare libmodbus master, 58 registers | %.1f µs |\n", median(bare) * 1e6);
    std::printf("| bench-host: the device's poll, its 801 text, the reading printed into a pipe that a reader "
                "empties | %.1f µs |\n",
                median(host) * 1e6);
    std::printf("| the same, its readings printed to /dev/null | %.1f µs |\n", median(discarded) * 1e6);
    std::printf("| of which the device's own: its round, its \"rvSize is\" line and its 801 text, without a line | "
                "%.1f µs |\n",
                median(text) * 1e6);
    std::printf("| ratio of bench-host to the bare master | %.2f |\n", median(host) / median(bare));
    std::printf("| the same, the device's own aside | %.2f |\n", (median(host) - median(text)) / median(bare));
    std::printf("| the same, the device's own aside, readings to /dev/null | %.2f |\n",
                (median(discarded) - median(text)) / median(bare));
    std::printf("| bare libmodbus TCP master, 58 registers, %s | %.1f µs |\n", kModbusTcp.name,
                median(bareTcp) * 1e6);
    std::printf("| bench-host over %s, readings into a pipe | %.1f µs |\n", kModbusTcp.name, median(overTcp) * 1e6);
    std::printf("| bench-host over %s, readings into a pipe | %.1f µs |\n", kRtuOverTcp.name,
                median(overRtu) * 1e6);
    std::printf("| Modbus TCP: bench-host, the device's own aside, against the bare TCP master | %.2f |\n",
                (median(overTcp) - median(text)) / median(bareTcp));
    return 0;
}
