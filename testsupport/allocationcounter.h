#pragma once

// Counts every heap allocation of the program that includes this header:
// the C allocation functions (malloc, calloc, realloc, reallocarray,
// posix_memalign, aligned_alloc, memalign, valloc, pvalloc) and every form of
// the global operator new (plain, array, nothrow, aligned). Qt's containers
// and Eigen's dynamic matrices allocate with malloc, the standard containers
// with operator new; both are seen. Include it in exactly one source file of
// a test or benchmark program. Running out of memory ends the program.
//
// The replacements forward to the C library's own allocator (glibc's
// __libc_* entry points), so memory from either side may be freed by the
// other. Only glibc is supported, which is what the target runs.
//
// A sanitizer that owns malloc (AddressSanitizer, ThreadSanitizer) cannot be
// replaced: there nothing is counted, available() is false, and a test that
// needs the count skips with a message (ALLOCATIONCOUNTER_REQUIRE()) rather
// than passing blind.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATIONCOUNTER_BLIND 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define ALLOCATIONCOUNTER_BLIND 1
#endif
#endif

namespace allocationcounter {

inline std::atomic<long> g_allocations{0};
inline thread_local long t_allocations = 0;

// Whether this build counts allocations at all.
constexpr bool available()
{
#ifdef ALLOCATIONCOUNTER_BLIND
    return false;
#else
    return true;
#endif
}

// The number of allocations made so far by the whole program.
inline long count()
{
    return g_allocations.load(std::memory_order_relaxed);
}

// The number made so far by the calling thread (a stand-in serving in a
// thread of its own does not add to it).
inline long threadCount()
{
    return t_allocations;
}

inline void note()
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
}

} // namespace allocationcounter

// For GoogleTest programs: skips the test when nothing can be counted.
#define ALLOCATIONCOUNTER_REQUIRE()                                                                \
    do {                                                                                           \
        if (!allocationcounter::available()) {                                                     \
            GTEST_SKIP() << "allocations are not counted in this build: its sanitizer owns "       \
                            "malloc";                                                              \
        }                                                                                          \
    } while (false)

#ifndef ALLOCATIONCOUNTER_BLIND

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace allocationcounter {

inline bool isPowerOfTwo(std::size_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

inline void* newBytes(std::size_t size)
{
    note();
    void* p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}

inline void* newAligned(std::size_t size, std::align_val_t alignment)
{
    note();
    void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}

} // namespace allocationcounter

extern "C" {

void* malloc(std::size_t size) noexcept
{
    allocationcounter::note();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    allocationcounter::note();
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept
{
    // realloc(p, 0) frees; every other call may take new memory.
    if (size != 0 || p == nullptr) {
        allocationcounter::note();
    }
    return __libc_realloc(p, size);
}

void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, count * size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    if (!allocationcounter::isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    allocationcounter::note();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    allocationcounter::note();
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    allocationcounter::note();
    return __libc_memalign(alignment, size);
}

void* valloc(std::size_t size) noexcept
{
    allocationcounter::note();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept
{
    allocationcounter::note();
    return __libc_pvalloc(size);
}

} // extern "C"

void* operator new(std::size_t size)
{
    return allocationcounter::newBytes(size);
}
void* operator new[](std::size_t size)
{
    return allocationcounter::newBytes(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    return allocationcounter::newBytes(size);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept
{
    return allocationcounter::newBytes(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocationcounter::newAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocationcounter::newAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    return allocationcounter::newAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept
{
    return allocationcounter::newAligned(size, alignment);
}

void operator delete(void* p) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::nothrow_t const&) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::nothrow_t const&) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept
{
    __libc_free(p);
}

#endif // ALLOCATIONCOUNTER_BLIND
