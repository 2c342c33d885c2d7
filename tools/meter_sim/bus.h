// The simulated meters on one line: a Modbus RTU slave (libmodbus) that
// answers for each unit it serves with that unit's own values and keeps
// silent for every other unit, as the meters on an RS-485 bus do. Behind a
// gateway it takes its requests from a TCP connection, as Modbus TCP or as
// RTU frames; as a Modbus TCP gateway it answers for a unit it does not
// serve with exception 0B, "gateway target device failed to respond", as
// such gateways do.
#pragma once

#include "tools/serial/gateway.h"
#include "tools/serial/line_settings.h"
#include "tools/meter_sim/faults.h"
#include "tools/meter_sim/register_sources.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

struct _modbus;
struct _modbus_mapping_t;

namespace meter_sim {

struct ServedUnit {
    int unit = 1;
    std::unique_ptr<RegisterSource> source;
    unsigned long requests = 0;  // this unit's, counted from 1
};

struct BusOptions {
    std::vector<Fault> faults;
    double lateBy = 2.0;
    int exceptionCode = 4;
    // Each exchange takes the time a real line needs at the line's speed
    // and framing: a pseudo-terminal carries bytes at once.
    bool pace = false;
    bool verbose = false;
    // RTU on a serial line; Modbus TCP's frames behind a tcp:// gateway.
    tools::serial::Framing framing = tools::serial::Framing::Rtu;
};

// The line, or the gateway's connection, is gone.
struct LineGone : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Set from signal handlers.
struct BusSignals {
    volatile std::sig_atomic_t* stop;
    volatile std::sig_atomic_t* silence;  // every unit silent while set
};

class Bus {
public:
    // Serves `units` on `descriptor`, which it does not own.
    Bus(const tools::serial::LineSettings& line, int descriptor, std::vector<ServedUnit> units, BusOptions options);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Until a stop is signalled or the line goes away (LineGone). Behind a
    // gateway, `newcomers` is the socket the next master connects to: one
    // waiting there takes the place of a master that has sent nothing for
    // a while (gone without a word, as a master's box that lost power).
    void serve(const BusSignals& signals, int newcomers = -1);
    // Serves `descriptor` from now on: a gateway's next connection. The
    // units keep their counts of requests, and with them their faults.
    void attach(int descriptor);

private:
    struct Request;
    bool receive(Request& request);
    _modbus* newContext(int unit) const;
    void listen();
    void answer(Request& request, bool silent);
    // `frame` from `start` on, paced or at once.
    void send(const std::vector<std::uint8_t>& frame, std::chrono::steady_clock::time_point start);

    tools::serial::LineSettings line;
    int descriptor;
    std::vector<ServedUnit> units;
    BusOptions options;
    _modbus* listener = nullptr;  // receives for units.front(); other units' frames come back unchecked
    std::vector<_modbus*> contexts;  // one per served unit, in the order of `units`
    _modbus_mapping_t* map = nullptr;
    double characterSeconds;
    std::chrono::steady_clock::time_point lineFreeAt{};
};

}  // namespace meter_sim
