#pragma once

// Whether this machine lets the test make a mount namespace of its own and
// mount in it: what a private /dev needs (root, or the rights of a container
// that grants them). Asked of the kernel itself, in a child process, so that
// a test skips for what the machine lacks and never on what the program
// under test says of it (that program's "cannot" is what the test checks).

#include <cerrno>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Empty when a child process could make a private mount namespace and mount
// a tmpfs in it; otherwise what the kernel refused.
inline std::string mountNamespaceRefusal()
{
    pid_t const child = ::fork();
    if (child < 0) {
        return std::string("cannot start a process to try it: ") + std::strerror(errno);
    }
    if (child == 0) {
        // Only system calls here: the parent may have other threads.
        if (::unshare(CLONE_NEWNS) != 0) {
            ::_exit(1);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(2);
        }
        if (::mount("probe", "/tmp", "tmpfs", 0, "size=64k") != 0) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::string("cannot wait for the process that tried it: ") +
                   std::strerror(errno);
        }
    }
    if (!WIFEXITED(status)) {
        return "the process that tried it ended by a signal";
    }
    switch (WEXITSTATUS(status)) {
    case 0:
        return std::string();
    case 1:
        return "the kernel refuses a new mount namespace (unshare CLONE_NEWNS)";
    case 2:
        return "the kernel refuses to make the mounts of a new namespace private";
    default:
        return "the kernel refuses a mount in a new mount namespace";
    }
}

} // namespace testsupport
