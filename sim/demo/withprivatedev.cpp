// with-private-dev: runs a program in a mount namespace of its own whose
// /dev holds the usual device nodes, the pseudo-terminals and one serial
// device name that is in truth a given pseudo-terminal, whose /sys/class is
// empty and whose lock folders (/run/lock, /var/lock) are empty and its own.
// A program that looks for serial ports by their device names (as
// QSerialPortInfo does when sysfs lists nothing) then finds the
// pseudo-terminal as that device, unchanged, and locks it without meeting
// the locks of programs run beside it under the same device name.
//
//   with-private-dev --tty NAME=PATH [--chdir DIR] -- PROGRAM [ARGS...]
//
// NAME is a file name in /dev (ttyUSB7), PATH the pseudo-terminal's slave
// (/dev/pts/3). Needs root (CAP_SYS_ADMIN); exits 126 with a message when
// the namespace or a mount cannot be made, 127 when PROGRAM cannot be run.
// The process becomes PROGRAM (exec), so its parent waits for and signals
// the program itself; the mounts end with it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(std::string const& what)
{
    std::fprintf(stderr, "with-private-dev: %s: %s\n", what.c_str(), std::strerror(errno));
    return 126;
}

bool makeEmptyFile(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool bindOnto(std::string const& source, std::string const& target, bool isDirectory)
{
    bool const made = isDirectory ? (::mkdir(target.c_str(), 0755) == 0 || errno == EEXIST)
                                  : makeEmptyFile(target);
    return made && ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: with-private-dev --tty NAME=PATH [--chdir DIR] -- PROGRAM [ARGS...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string ttyName;
    std::string ttyPath;
    std::string workDir;
    int programAt = -1;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--" && i + 1 < argc) {
            programAt = i + 1;
            break;
        }
        if (arg == "--tty" && i + 1 < argc) {
            std::string const value = argv[++i];
            auto const eq = value.find('=');
            if (eq == std::string::npos || eq == 0) {
                return usage();
            }
            ttyName = value.substr(0, eq);
            ttyPath = value.substr(eq + 1);
        } else if (arg == "--chdir" && i + 1 < argc) {
            workDir = argv[++i];
        } else {
            return usage();
        }
    }
    // The name is one file name in /dev: no path separator, no "." or "..".
    if (programAt < 0 || ttyName.empty() || ttyPath.empty() ||
        ttyName.find('/') != std::string::npos || ttyName == "." || ttyName == "..") {
        return usage();
    }
    struct stat tty
    {
    };
    if (::stat(ttyPath.c_str(), &tty) != 0 || !S_ISCHR(tty.st_mode)) {
        return fail("not a character device: " + ttyPath);
    }

    if (::unshare(CLONE_NEWNS) != 0) {
        return fail("cannot make a mount namespace");
    }
    // Nothing mounted here reaches the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail("cannot make the mounts private");
    }

    // The new /dev is built beside the old one and then moved over it, so
    // that the old nodes can still be bound while it is built.
    char stage[] = "/tmp/movira-dev-XXXXXX";
    if (::mkdtemp(stage) == nullptr) {
        return fail("cannot make a staging folder");
    }
    std::string const dev = stage;
    if (::mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        return fail("cannot mount a tmpfs on " + dev);
    }
    for (char const* node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
        std::string const source = std::string("/dev/") + node;
        if (::access(source.c_str(), F_OK) == 0 && !bindOnto(source, dev + "/" + node, false)) {
            return fail("cannot bind " + source);
        }
    }
    if (!bindOnto("/dev/pts", dev + "/pts", true)) {
        return fail("cannot bind /dev/pts");
    }
    if (::mkdir((dev + "/shm").c_str(), 01777) != 0) {
        return fail("cannot make /dev/shm");
    }
    if (::symlink("/proc/self/fd", (dev + "/fd").c_str()) != 0 ||
        ::symlink("/proc/self/fd/0", (dev + "/stdin").c_str()) != 0 ||
        ::symlink("/proc/self/fd/1", (dev + "/stdout").c_str()) != 0 ||
        ::symlink("/proc/self/fd/2", (dev + "/stderr").c_str()) != 0) {
        return fail("cannot make the fd links");
    }
    if (!bindOnto(ttyPath, dev + "/" + ttyName, false)) {
        return fail("cannot bind " + ttyPath + " onto /dev/" + ttyName);
    }
    if (::mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
        return fail("cannot move the new /dev into place");
    }
    ::rmdir(stage); // the staging folder is now empty in this namespace

    // An empty /sys/class: the serial-port search finds ports by their names
    // in /dev, where the pseudo-terminal now has its serial device's name.
    if (::mount("tmpfs", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") !=
        0) {
        return fail("cannot mount an empty /sys/class");
    }

    // Serial ports are locked by a file named after the device in the lock
    // folder (LCK..ttyUSB7): programs run side by side, each with its own
    // ttyUSB7, would take each other's lock. A lock folder of its own, empty.
    for (char const* folder : {"/run/lock", "/var/lock"}) {
        struct stat lockFolder
        {
        };
        // A link (/var/lock -> /run/lock) is covered by its target's mount.
        if (::lstat(folder, &lockFolder) != 0 || !S_ISDIR(lockFolder.st_mode)) {
            continue;
        }
        if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0) {
            return fail(std::string("cannot mount an empty ") + folder);
        }
    }

    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        return fail("cannot change to " + workDir);
    }
    ::execv(argv[programAt], argv + programAt);
    std::fprintf(stderr, "with-private-dev: cannot run %s: %s\n", argv[programAt],
                 std::strerror(errno));
    return 127;
}
