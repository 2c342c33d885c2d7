#include "tools/serial/line_outcome.h"

#include <cstdio>

namespace tools::serial {

namespace {

std::size_t indexOf(LineError error)
{
    for (std::size_t k = 0; k < kFailureKinds.size(); ++k)
        if (kFailureKinds[k].error == error)
            return k;
    return kFailureKinds.size();
}

}  // namespace

const char* lineErrorName(LineError error)
{
    const std::size_t k = indexOf(error);
    return k < kFailureKinds.size() ? kFailureKinds[k].one : "none";
}

std::string exceptionName(int code)
{
    char name[32];
    std::snprintf(name, sizeof name, "exception %02d", code);
    return name;
}

std::string Outcome::kind() const
{
    return error == LineError::Exception ? exceptionName(exceptionCode) : lineErrorName(error);
}

std::string Outcome::describe() const
{
    return message.empty() ? kind() : kind() + " (" + message + ")";
}

std::string countOf(unsigned long count, const Outcome& outcome)
{
    if (outcome.error == LineError::Exception)
        return std::to_string(count) + " " + outcome.kind() + (count == 1 ? "" : "s");
    const std::size_t k = indexOf(outcome.error);
    if (k == kFailureKinds.size())
        return std::to_string(count);
    return std::to_string(count) + " " + (count == 1 ? kFailureKinds[k].one : kFailureKinds[k].many);
}

void ErrorCounts::add(const Outcome& outcome)
{
    if (outcome.error == LineError::Exception)
        ++byCode[outcome.exceptionCode];
    else if (const std::size_t k = indexOf(outcome.error); k < counts.size())
        ++counts[k];
}

unsigned long ErrorCounts::total() const
{
    unsigned long sum = 0;
    for (const unsigned long count : counts)
        sum += count;
    for (const auto& entry : byCode)
        sum += entry.second;
    return sum;
}

unsigned long ErrorCounts::of(LineError error) const
{
    if (error == LineError::Exception) {
        unsigned long sum = 0;
        for (const auto& entry : byCode)
            sum += entry.second;
        return sum;
    }
    const std::size_t k = indexOf(error);
    return k < counts.size() ? counts[k] : 0;
}

void ErrorCounts::forEach(
    const std::function<void(const std::string& one, const std::string& many, unsigned long count)>& visit) const
{
    for (std::size_t k = 0; k < kFailureKinds.size(); ++k) {
        if (kFailureKinds[k].error == LineError::Exception) {
            for (const auto& [code, count] : byCode)
                visit(exceptionName(code), exceptionName(code) + "s", count);
            continue;
        }
        visit(kFailureKinds[k].one, kFailureKinds[k].many, counts[k]);
    }
}

std::string ErrorCounts::summary() const
{
    std::string text;
    forEach([&](const std::string& one, const std::string& many, unsigned long count) {
        if (count == 0)
            return;
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + (count == 1 ? one : many);
    });
    return text.empty() ? "no errors" : text;
}

}  // namespace tools::serial
