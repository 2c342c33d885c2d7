/*
 * Routes the replaced operator new and delete through one malloc-based pair, allocate and release.
 * The live byte total follows each block made or freed, while the allocation count grows only when
 * counting is on. Both are atomics, so threads may allocate at once.
 */
#include "bench/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> made{0};
std::atomic<std::size_t> live{0};

void* allocate(std::size_t size)
{
    // malloc(0) may return null, which the next check would take for exhausted memory, so an empty
    // request asks for one byte.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    // Counts the usable size, not the requested one, because release can get the same figure back
    // from the pointer alone.
    live += malloc_usable_size(block);
    if (counting.load(std::memory_order_relaxed))
        ++made;
    return block;
}

void release(void* block) noexcept
{
    if (block == nullptr)
        return;
    live -= malloc_usable_size(block);
    std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace alloc_counter {
std::size_t allocations() { return made.load(); }
std::size_t liveBytes() { return live.load(); }
void setCounting(bool on) { counting.store(on); }
}  // namespace alloc_counter
