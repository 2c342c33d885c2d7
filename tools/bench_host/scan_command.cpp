#include "tools/bench_host/scan_command.h"

#include "tools/serial/serial_line.h"
#include "tools/bench_host/console.h"
#include "tools/bench_host/exit_codes.h"
#include "tools/line/line_scan.h"

#include <iostream>

namespace tools::bench {

int scanLine(const ScanOptions& options)
{
    if (options.first > options.last)
        throw UsageError("--from must not be above --to");
    serial::LineSettings line;
    line.timeout = 0.1;
    options.line.applyTo(line);
    for (const line::LineField& field : line::kLineFields)
        if (const auto problem = line::refusedOnGateway(field, line); problem && options.line.given(field.member))
            throw UsageError(std::string(field.option) + " " + *problem);
    std::shared_ptr<serial::SerialLine> serial;
    try {
        serial = std::make_shared<serial::SerialLine>(line);
    } catch (const serial::PortError& error) {
        throw UsageError(error.what());
    }
    Console console(false);
    const int total = options.last - options.first + 1;
    const auto answers = line::scanUnits(*serial, options.first, options.last, [&](int unit) {
        console.showBoard({"scanning unit " + std::to_string(unit) + " (" + std::to_string(unit - options.first + 1) +
                           " of " + std::to_string(total) + ")"});
    });
    console.finish();
    bool meterFound = false;
    for (const auto& answer : answers) {
        std::cout << "unit " << answer.unit << ": " << line::describe(answer) << "\n" << std::flush;
        meterFound = meterFound || answer.outcome.error == serial::LineError::None;
    }
    std::cerr << "bench-host: " << answers.size() << " of " << total << " unit ids answered on "
              << serial::describe(line) << "\n";
    if (const std::string command = line::pollCommand(line, answers); !command.empty())
        std::cerr << "bench-host: to poll the meters found: " << command << "\n";
    return meterFound ? 0 : 1;
}

}  // namespace tools::bench
