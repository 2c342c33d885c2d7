// One device through a long run of readings, with 801 and 803 asked after
// each: its resident memory must stay flat, and every completed reading must
// be published. Reports both; exits 1 if either fails.
//
//   soak [CYCLES] [--no-resident-check]    (default 1000000)
//
// Under valgrind the resident size says nothing (memcheck holds freed
// blocks back), so the check can be left to valgrind's own leak report.
#include "host/plugin_library.h"
#include "meter/control_codes.h"
#include "meter/record.h"
#include "tests/support/built_library.h"
#include "tests/support/device_answers.h"
#include "tests/support/fake_clock.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv)
{
    const long cycles = argc > 1 ? std::atol(argv[1]) : 1000000;
    const bool checkResident = !(argc > 2 && std::string(argv[2]) == "--no-resident-check");
    if (cycles < 1 || argc > 3 || (argc > 2 && checkResident)) {
        std::cerr << "usage: soak [CYCLES] [--no-resident-check]\n";
        return 2;
    }
    fake_clock::useUtc();
    fake_clock::freeze(1797580800);
    std::unique_ptr<KvelSPDevice> meter(builtLibrary().deviceProvider()->create());
    std::streambuf* console = std::cout.rdbuf(nullptr);  // the device's line per reading

    std::vector<unsigned char> reply(2 * kRegisterCount);
    std::string text(4096, '\0');
    std::string previous;
    const Json::Value* address = nullptr;
    long completed = 0, published = 0;
    long startKiB = 0;
    const long warmUp = std::min<long>(1000, cycles / 10);
    for (long cycle = 0; cycle < cycles; ++cycle) {
        if (cycle == warmUp)
            startKiB = residentKiB();
        for (int k = 0; k < kRegisterCount; ++k) {
            const auto value = static_cast<std::uint16_t>(cycle * 7 + k);
            reply[2 * k] = static_cast<unsigned char>(value >> 8);
            reply[2 * k + 1] = static_cast<unsigned char>(value & 0xFF);
        }
        // Each reading a second after the last, so each is a new one.
        fake_clock::advance(1);
        meter->currentCmd = kRegisterReadCmd;
        if (meter->process(reply.data(), static_cast<unsigned>(reply.size())) == 0)
            ++completed;

        int size = 0;
        if (meter->DeviceIoControl(kSnapshotTextCode, nullptr, 0, text.data(), static_cast<int>(text.size()), size) == 0) {
            const std::string answer(text.data(), static_cast<std::size_t>(size));
            if (answer != previous)
                ++published;
            previous = answer;
        }
        unsigned char out[sizeof(void*)];
        if (meter->DeviceIoControl(kSnapshotObjectCode, nullptr, 0, out, sizeof out, size) == 0) {
            const Json::Value* now = snapshotAddressIn(out);
            if (address != nullptr && now != address) {
                std::cout.rdbuf(console);
                std::cerr << "soak: 803's address moved at cycle " << cycle << "\n";
                return 1;
            }
            address = now;
        }
        if (cycles >= 10 && cycle % (cycles / 10) == 0 && isatty(STDERR_FILENO))
            std::cerr << "\rsoak: " << cycle << " of " << cycles << " cycles, " << residentKiB() << " KiB resident"
                      << std::flush;
    }
    const long endKiB = residentKiB();
    std::cout.rdbuf(console);
    if (isatty(STDERR_FILENO))
        std::cerr << "\r\033[K";
    std::cout << "soak: " << cycles << " cycles; " << completed << " readings completed, " << published
              << " published; resident " << startKiB << " KiB after " << warmUp << " cycles, " << endKiB
              << " KiB at the end\n";
    bool passed = true;
    if (published != completed || completed != cycles) {
        std::cerr << "soak: FAILED: every completed reading must be published\n";
        passed = false;
    }
    // A leak of even one byte a cycle would show as a megabyte here.
    if (checkResident && endKiB - startKiB > 512) {
        std::cerr << "soak: FAILED: resident memory grew by " << endKiB - startKiB << " KiB\n";
        passed = false;
    }
    return passed ? 0 : 1;
}
