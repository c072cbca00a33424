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

} // namespace demo
