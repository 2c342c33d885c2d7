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
    for (const std::string& text : line::scanLines(answers))
        std::cout << text << "\n" << std::flush;
    bool meterFound = false;
    std::size_t answering = 0, silent = 0;
    for (const auto& answer : answers) {
        meterFound = meterFound || answer.outcome.error == serial::LineError::None;
        answering += line::answered(answer) ? 1 : 0;
        silent += answer.outcome.error == serial::LineError::Timeout ? 1 : 0;
    }
    const std::size_t nobody = answers.size() - answering - silent;
    std::cerr << "bench-host: " << answering << " of " << total << " unit ids answered on " << serial::describe(line)
              << " (" << silent << " silent"
              << (nobody > 0 ? ", " + std::to_string(nobody) + " with no device behind the gateway" : std::string())
              << ")\n";
    if (const std::string command = line::pollCommand(line, answers); !command.empty())
        std::cerr << "bench-host: to poll the meters found: " << command << "\n";
    return meterFound ? 0 : 1;
}

}  // namespace tools::bench
