// Heap use seen by a benchmark binary: it replaces operator new and delete,
// so every allocation of the loaded library, of jsoncpp and of the host
// stand-in is counted while counting is on.
#pragma once

#include <cstddef>

namespace alloc_counter {

// Allocations made while counting was on.
std::size_t allocations();
// Bytes allocated and not yet freed, counted or not.
std::size_t liveBytes();
void setCounting(bool on);

// Counts the allocations of one scope.
class Scope {
public:
    Scope() : start(allocations()) { setCounting(true); }
    ~Scope() { setCounting(false); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::size_t made() const { return allocations() - start; }

private:
    std::size_t start;
};

}  // namespace alloc_counter
