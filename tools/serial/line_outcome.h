// How one exchange on a line ended, and the counts of a meter's failures:
// one vocabulary that every message, summary and API field reads.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace tools::serial {

enum class LineError { None, Timeout, Crc, Exception, BadReply, Port };

// A kind of failure and its names: "1 time-out", "2 time-outs". An
// exception is named by its code ("exception 04"), one per code seen.
struct FailureKind {
    LineError error;
    const char* one;
    const char* many;
};

constexpr std::array<FailureKind, 5> kFailureKinds{{
    {LineError::Timeout, "time-out", "time-outs"},
    {LineError::Crc, "CRC error", "CRC errors"},
    {LineError::Exception, "exception", "exceptions"},
    {LineError::BadReply, "bad reply", "bad replies"},
    {LineError::Port, "port error", "port errors"},
}};

const char* lineErrorName(LineError error);
// "exception 04": how every message spells a Modbus exception code.
std::string exceptionName(int code);

struct Outcome {
    LineError error = LineError::None;
    int exceptionCode = 0;  // for LineError::Exception
    std::string message;    // libmodbus's own words, empty on success

    bool failed() const { return error != LineError::None; }
    // "time-out", "exception 04"
    std::string kind() const;
    // "time-out (Connection timed out)", "exception 04 (Slave device or server failure)"
    std::string describe() const;
};

// "1 time-out", "3 exception 04s"
std::string countOf(unsigned long count, const Outcome& kind);

class ErrorCounts {
public:
    void add(const Outcome& outcome);
    unsigned long total() const;
    unsigned long of(LineError error) const;
    const std::map<int, unsigned long>& exceptions() const { return byCode; }
    // Each kind with a count, in the table's order and exceptions by code:
    // its singular name (the API's key) and its plural, and the count.
    void forEach(const std::function<void(const std::string& one, const std::string& many, unsigned long count)>&
                     visit) const;
    // "2 time-outs, 1 exception 02", or "no errors".
    std::string summary() const;

private:
    std::array<unsigned long, kFailureKinds.size()> counts{};
    std::map<int, unsigned long> byCode;  // exceptions, by code
};

}  // namespace tools::serial
