#pragma once

// Programs that a test starts, tied to the test: each child gets SIGKILL
// when the thread that started it ends, so that after an abort, a crash or
// a time-out kill of the test nothing it started runs on beside the next
// test (which may hold the whole-system lock and bind the same ports).
//
// The tie is the parent-death signal (prctl PR_SET_PDEATHSIG), set in the
// child after fork and before exec:
//   - it fires when the *thread* that forked ends, not the process: start
//     children from a thread that lives as long as the test (the main one);
//   - it is kept across exec (unless the program is set-user-ID or has file
//     capabilities) but not inherited by a fork: a wrapper between the test
//     and the real program (unshare, with-private-dev) must exec the
//     program itself, or tie its own child again;
//   - the parent may have gone before the tie was made: the child compares
//     getppid() with the parent's process id and runs nothing if it differs.

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// In a child after fork, before exec (async-signal-safe): SIGKILL when the
// thread of process `parent` that forked it ends. False when the signal
// cannot be set or `parent` has gone already (it would never come).
inline bool tieToParent(pid_t parent) noexcept
{
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

// Starts argv[0] (searched on PATH when `searchPath`) with `environment`,
// tied to the calling thread. `prepare()` runs in the child before exec and
// may only make async-signal-safe calls (dup2, open, close, sigaction, ...);
// it returns false, with errno set, to give up. The child's process id, or
// -1 with the reason in *error: errno of the fork, of prepare() or of the
// exec (the child reports it through a close-on-exec pipe, so that a
// program that cannot be run is told here, as posix_spawn tells it).
template <typename Prepare>
pid_t startTiedChild(char* const argv[], char* const environment[], bool searchPath,
                     Prepare&& prepare, int* error)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    pid_t const parent = ::getpid();
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        int failure = ESRCH; // the parent has gone
        if (tieToParent(parent)) {
            if (prepare()) {
                if (searchPath) {
                    ::execvpe(argv[0], argv, environment);
                } else {
                    ::execve(argv[0], argv, environment);
                }
            }
            failure = errno;
        }
        ssize_t const told = ::write(report[1], &failure, sizeof failure);
        static_cast<void>(told);
        ::_exit(127);
    }
    ::close(report[1]);
    if (child < 0) {
        *error = errno;
        ::close(report[0]);
        return -1;
    }
    // Nothing to read (end of file) once the exec has closed the pipe.
    int failure = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == ssize_t(sizeof failure)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        *error = failure;
        return -1;
    }
    return child;
}

} // namespace testsupport
