#include "tools/bench_host/installed.h"

#include <unistd.h>

namespace tools::bench {

namespace {

// The folder this program is in, with its slash.
std::string programFolder()
{
    char self[4096];
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0)
        return "./";
    const std::string path(self, static_cast<std::size_t>(size));
    return path.substr(0, path.rfind('/') + 1);
}

bool usable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// A library of this program's, beside it in the build tree or, installed,
// in a folder of their own, as the install lays them out from the
// programs' folder.
std::string ownLibrary(const std::string& name)
{
    const std::string folder = programFolder();
    if (usable(folder + name))
        return folder + name;
    return folder + MPM_LIBRARIES_FROM_PROGRAMS + "/" + name;
}

}  // namespace

std::string defaultPlugin() { return ownLibrary("mirovantpowermeter.so"); }

std::string outputsLibrary() { return ownLibrary("bench-host-outputs.so"); }

std::string defaultSimulator() { return programFolder() + "meter-sim"; }

}  // namespace tools::bench
