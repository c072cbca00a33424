#pragma once

// How long the calling thread has waited to run: the time it was runnable
// but found no free processor, as the kernel's scheduler counts it (the
// second field of /proc/thread-self/schedstat, in nanoseconds).
//
// Over an interval this tells a thread that could not run (the machine was
// busy: other processes held every processor) from one that could and did
// not wait for a processor: it slept in its event loop with nothing to do, or
// in a blocking call, or it ran. A test that sees a gap in what it waits for
// takes only the first for the machine's doing; the rest of the gap is the
// code under test's.

#include <cstdio>

namespace testsupport {

// The calling thread's run-queue wait since it started, in nanoseconds; -1
// where the kernel keeps no such count.
inline long long runQueueWaitNs()
{
    std::FILE* const file = std::fopen("/proc/thread-self/schedstat", "r");
    if (file == nullptr) {
        return -1;
    }
    unsigned long long onCpu = 0;
    unsigned long long waiting = 0;
    int const read = std::fscanf(file, "%llu %llu", &onCpu, &waiting);
    std::fclose(file);
    return read == 2 ? static_cast<long long>(waiting) : -1;
}

} // namespace testsupport
