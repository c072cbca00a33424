// with-private-dev: runs a program in a mount namespace of its own whose
// /dev holds the usual device nodes, the pseudo-terminals and one serial
// device name that is in truth a given pseudo-terminal, whose /sys/class is
// empty and whose lock folder (/var/lock) is its own. A program that looks for serial ports by
// their device names (as QSerialPortInfo does when sysfs lists nothing) then finds the
// pseudo-terminal as that device, unchanged.
//
//   with-private-dev --tty NAME=PATH [--chdir DIR] -- PROGRAM [ARGS...]
//
// NAME is a file name in /dev (ttyUSB7), PATH the pseudo-terminal's slave
// (/dev/pts/3). Needs root (CAP_SYS_ADMIN); exits 126 with a message when
// the namespace or a mount cannot be made, 127 when PROGRAM cannot be run.
// The process becomes PROGRAM (exec), so its parent waits for and signals
// the program itself; the mounts end with it.
//
//   with-private-dev --of PID --unplug NAME
//   with-private-dev --of PID --plug NAME=PATH
//
// From outside, in the private /dev of the program PID runs (started as
// above): --unplug makes /dev/NAME vanish (the pseudo-terminal is detached
// from the name, which is then removed; a descriptor the program holds stays
// open, as on a device that was pulled out), --plug makes it appear again
// with the pseudo-terminal PATH behind it, as a serial adapter plugged in
// again comes back under its name. Exits 0 when done, 1 when the name is not
// there to unplug or is there already, 126 when the namespace cannot be
// entered.
//
// The name is the pseudo-terminal bound onto a file, not a device node made
// with its device number: the kernel opens a pseudo-terminal's slave only
// through its own devpts file system, any other node of it fails with EIO.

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
                 "usage: with-private-dev --tty NAME=PATH [--chdir DIR] -- PROGRAM [ARGS...]\n"
                 "       with-private-dev --of PID --unplug NAME\n"
                 "       with-private-dev --of PID --plug NAME=PATH\n");
    return 2;
}

// One file name in /dev: no path separator, no "." or "..".
bool isDeviceName(std::string const& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

bool isCharacterDevice(std::string const& path)
{
    struct stat node
    {
    };
    return ::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
}

// Unplugs or plugs /dev/NAME in the mount namespace of process `pid`;
// `ttyPath` empty unplugs.
int changeDevice(std::string const& pid, std::string const& name, std::string const& ttyPath)
{
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
        !isDeviceName(name)) {
        return usage();
    }
    std::string const nsPath = "/proc/" + pid + "/ns/mnt";
    int const ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        return fail("cannot open " + nsPath);
    }
    // This process has one thread: it may change its mount namespace.
    if (::setns(ns, CLONE_NEWNS) != 0) {
        int const saved = errno;
        ::close(ns);
        errno = saved;
        return fail("cannot enter the mount namespace of " + pid);
    }
    ::close(ns);
    std::string const path = "/dev/" + name;
    struct stat there
    {
    };
    bool const present = ::lstat(path.c_str(), &there) == 0;
    if (ttyPath.empty()) {
        if (!present) {
            std::fprintf(stderr, "with-private-dev: no %s to unplug\n", path.c_str());
            return 1;
        }
        // Not a mount point (EINVAL): only the name to remove.
        if (::umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
            fail("cannot detach " + path);
            return 1;
        }
        if (::unlink(path.c_str()) != 0) {
            fail("cannot remove " + path);
            return 1;
        }
        return 0;
    }
    if (present) {
        std::fprintf(stderr, "with-private-dev: %s is there already\n", path.c_str());
        return 1;
    }
    if (!isCharacterDevice(ttyPath)) {
        fail("not a character device: " + ttyPath);
        return 1;
    }
    if (!bindOnto(ttyPath, path, false)) {
        fail("cannot bind " + ttyPath + " onto " + path);
        ::unlink(path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string ttyName;
    std::string ttyPath;
    std::string workDir;
    if (argc == 5 && std::string(argv[1]) == "--of") {
        std::string const action = argv[3];
        std::string const value = argv[4];
        if (action == "--unplug") {
            return changeDevice(argv[2], value, std::string());
        }
        auto const eq = value.find('=');
        if (action == "--plug" && eq != std::string::npos && eq + 1 < value.size()) {
            return changeDevice(argv[2], value.substr(0, eq), value.substr(eq + 1));
        }
        return usage();
    }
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
    if (programAt < 0 || !isDeviceName(ttyName) || ttyPath.empty()) {
        return usage();
    }
    if (!isCharacterDevice(ttyPath)) {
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

    // Serial ports are locked by their name (LCK..ttyUSB7 in /var/lock): a
    // lock folder of its own, so that programs with the same name in other
    // private /dev folders do not hold each other off the port.
    std::string lockFolderDone;
    for (char const* folder : {"/var/lock", "/run/lock"}) {
        char* real = ::realpath(folder, nullptr);
        if (real == nullptr) {
            continue;
        }
        std::string const target = real;
        std::free(real);
        struct stat lockFolder
        {
        };
        if (target == lockFolderDone || ::stat(target.c_str(), &lockFolder) != 0 ||
            !S_ISDIR(lockFolder.st_mode)) {
            continue;
        }
        if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=1777") != 0) {
            return fail("cannot mount a lock folder on " + target);
        }
        lockFolderDone = target;
    }

    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        return fail("cannot change to " + workDir);
    }
    ::execv(argv[programAt], argv + programAt);
    std::fprintf(stderr, "with-private-dev: cannot run %s: %s\n", argv[programAt],
                 std::strerror(errno));
    return 127;
}
