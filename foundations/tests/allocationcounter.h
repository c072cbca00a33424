#pragma once

// Counts every heap allocation of the program that includes this header, by
// replacing the global allocation functions. Include it in exactly one source
// file of a test or benchmark program. Running out of memory ends the
// program.

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocationcounter {

inline std::atomic<long> g_allocations{0};

// The number of allocations made so far.
inline long count()
{
    return g_allocations.load(std::memory_order_relaxed);
}

inline void* allocate(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}

} // namespace allocationcounter

void* operator new(std::size_t size)
{
    return allocationcounter::allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocationcounter::allocate(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    return allocationcounter::allocate(size);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept
{
    return allocationcounter::allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
