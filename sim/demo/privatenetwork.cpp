#include "privatenetwork.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace demo {

namespace {

// Loopback of a fresh network namespace starts down.
bool bringLoopbackUp(std::string* error)
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) {
        *error = std::strerror(errno);
    }
    ::close(fd);
    return ok;
}

} // namespace

NetworkNamespace enterOwnNetworkNamespace(std::string* why)
{
    if (::geteuid() != 0) {
        *why = "it runs as root (network and mount namespaces)";
        return NetworkNamespace::CannotHere;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return NetworkNamespace::CannotHere;
    }
    std::string error;
    if (!bringLoopbackUp(&error)) {
        *why = "cannot bring loopback up in the new network namespace: " + error;
        return NetworkNamespace::Failed;
    }
    return NetworkNamespace::Entered;
}

} // namespace demo
