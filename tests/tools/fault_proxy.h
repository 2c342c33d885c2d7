// A gateway that misbehaves on request, for the tests: a TCP proxy on
// loopback in front of meter-sim's gateway, reading each request and reply
// frame (Modbus TCP or RTU over TCP) and spoiling the reply to one unit's
// Nth request. Like a cheap gateway it serves one master's connection at a
// time: a new connection takes the place of the one before, and a reply
// held back is sent to whichever connection is there when it is due.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class FaultProxy {
public:
    enum class Fault {
        None,
        NamesAnotherUnit,   // the reply's unit id is another unit's
        AnotherUnitsReply,  // the request goes to another unit, whose reply comes back
        WrongTransaction,   // Modbus TCP: a transaction id never asked for
        TwoReplies,         // the reply, twice, back to back
        Garbage,            // bytes that are no frame
        HalfReply,          // the first half of the reply, then nothing
        Late,               // the reply held back by `lateBy`
        NoReply,            // the reply swallowed
        AcceptAndDrop,      // every connection closed as soon as it is made
    };
    struct Settings {
        std::string upstream;  // meter-sim's gateway: tcp://127.0.0.1:P or rtu-over-tcp://127.0.0.1:P
        Fault fault = Fault::None;
        int unit = 1;          // whose replies are spoilt
        unsigned long request = 1;  // from its Nth request (counted from 1)
        unsigned long count = 1;    // for so many of them (0: every one from then on)
        int otherUnit = 2;     // for AnotherUnitsReply and NamesAnotherUnit
        std::chrono::milliseconds lateBy{0};
    };

    explicit FaultProxy(Settings settings);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // The URL a master reaches it by, with the upstream's scheme.
    const std::string& url() const { return address; }
    // Connections masters made to it so far.
    unsigned long connections() const { return accepted.load(); }

private:
    void run();

    const Settings settings;
    int listener = -1;
    int stopper[2] = {-1, -1};
    std::string address;
    std::atomic<unsigned long> accepted{0};
    std::thread worker;
};
