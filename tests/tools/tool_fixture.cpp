#include "tests/tools/tool_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

MeterSim::MeterSim(std::vector<std::string> args)
{
    args.insert(args.begin(), MPM_METER_SIM);
    sim = std::make_unique<Process>(args);
    if (!sim->waitForLines(1, std::chrono::seconds(10)))
        throw std::runtime_error("meter-sim served no port: " + sim->err());
    path = linesOf(sim->out()).at(0);
}

std::vector<std::string> benchHost(std::vector<std::string> args)
{
    if (std::find(args.begin(), args.end(), "--plugin") == args.end())
        args.insert(args.begin(), {"--plugin", MPM_PLUGIN_PATH});
    args.insert(args.begin(), MPM_BENCH_HOST);
    return args;
}

TempFile::TempFile(const std::string& contents, const std::string& suffix)
{
    name = std::string(P_tmpdir) + "/mpm-file-XXXXXX" + suffix;
    const int descriptor = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0)
        throw std::runtime_error("mkstemps failed");
    close(descriptor);
    std::ofstream(name, std::ios::binary) << contents;
}

TempFile::~TempFile() { unlink(name.c_str()); }

TempLink::~TempLink() { unlink(name.c_str()); }

std::string registerFileText(const std::vector<std::uint16_t>& values)
{
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k)
        text += (k == 0 ? "" : ", ") + std::to_string(values[k]);
    return text + "]";
}
