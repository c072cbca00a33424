/*
 * Sets up the test's own network: it moves the process into a fresh network namespace, brings its
 * loopback up, and adds extra IPv4 addresses to that loopback. enterOwnNetworkNamespace() must
 * come first, because addLoopbackAddress() changes only the loopback of the namespace the process
 * is in. Both functions talk to the kernel through ioctl calls on a throw-away UDP socket, and
 * they report a failure as text in their string argument.
 */
#include "privatenetwork.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace demo {

namespace {

// Loopback of a fresh network namespace starts down.
bool bringLoopbackUp(std::string* error)
{
    // Any AF_INET socket works here: it only carries the interface ioctls and is closed on every
    // path after it opens.
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that setting UP and RUNNING keeps every flag loopback
    // already has.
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
    // Being root is checked first so that a non-root run is a reason to skip, not a failure.
    if (::geteuid() != 0) {
        *why = "it runs as root (network and mount namespaces)";
        return NetworkNamespace::CannotHere;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return NetworkNamespace::CannotHere;
    }
    std::string error;
    // The process is already inside the new namespace by now, so a loopback failure is Failed
    // rather than CannotHere.
    if (!bringLoopbackUp(&error)) {
        *why = "cannot bring loopback up in the new network namespace: " + error;
        return NetworkNamespace::Failed;
    }
    return NetworkNamespace::Entered;
}

bool addLoopbackAddress(std::string const& ipv4, std::string* why)
{
    in_addr address{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &address) != 1) {
        *why = ipv4 + " is not an IPv4 address";
        return false;
    }
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    std::string const label = "lo:" + std::to_string(ntohl(address.s_addr) & 0xff);
    ifreq request{};
    std::strncpy(request.ifr_name, label.c_str(), IFNAMSIZ - 1);
    auto* where = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    where->sin_family = AF_INET;
    where->sin_addr = address;
    bool ok = ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    if (ok) {
        // The mask is set only after the address is accepted; all ones makes the address a /32.
        auto* mask = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = 0xffffffffu;
        ok = ::ioctl(fd, SIOCSIFNETMASK, &request) == 0;
    }
    if (!ok) {
        *why = "cannot add " + ipv4 + " to loopback: " + std::strerror(errno);
    }
    ::close(fd);
    return ok;
}

} // namespace demo
