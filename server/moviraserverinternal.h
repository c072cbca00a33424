#pragma once

// What several of the files that define MoviraServer share: the periods of the
// timers that more than one of them starts, and a copy between six-element
// vectors. Only the server's own .cpp files include it.

namespace moviraserverinternal {

constexpr int kInitRetryMs = 100;
constexpr int kSensorWatchdogMs = 200;
constexpr int kRtdeWatchdogMs = 200;
constexpr int kReorientCooldownMs = 500;

template <typename A, typename B>
void copy6(A const& from, B& to)
{
    for (int i = 0; i < 6; ++i) {
        to[i] = from[i];
    }
}

} // namespace moviraserverinternal
