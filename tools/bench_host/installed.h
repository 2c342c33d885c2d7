// Where what bench-host runs with is: the device library, its outputs'
// library and meter-sim, beside it in the build tree, or where the install
// put them relative to it. No path of the build is compiled in: an installed copy works with the
// build tree gone.
#pragma once

#include <string>

namespace tools::bench {

// The device library this bench-host was installed (or built) with.
std::string defaultPlugin();
// The library of the outputs beyond standard output.
std::string outputsLibrary();
// meter-sim beside this program.
std::string defaultSimulator();

}  // namespace tools::bench
