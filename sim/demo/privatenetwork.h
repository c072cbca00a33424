#pragma once

#include <string>

namespace demo {

// Moves this process into a network namespace of its own, where only
// loopback exists (brought up here), so that the programs it starts bind the
// system's fixed ports on 127.0.0.1 without meeting anyone else's. Call it
// before the process makes any thread: threads made earlier stay outside.
// Needs root (CAP_SYS_ADMIN).
enum class NetworkNamespace
{
    Entered,
    CannotHere, // not root, or no namespace can be made: a reason to skip
    Failed      // made, but loopback could not be brought up
};

NetworkNamespace enterOwnNetworkNamespace(std::string* why);

// Gives loopback of this process's own network namespace one more IPv4
// address, `ipv4` (a /32, as the alias lo:<its last number>), so that a test
// can play a peer that is not loopback: a socket bound to it and connected
// to 127.0.0.1 is seen there as coming from `ipv4`. Only inside a namespace
// entered with enterOwnNetworkNamespace(); adding it again is no fault.
bool addLoopbackAddress(std::string const& ipv4, std::string* why);

} // namespace demo
