#pragma once

#include "screw.h"

// The server's filtered wrench: force (N) in elements 0-2, torque (N m) in
// 3-5, with two tests on the force and torque magnitudes (Euclidean norms).
// Every comparison is strict, so a NaN element passes neither test.
class MoviraWrench : public Eigen::Wrench
{
public:
    // Below both: the hand is off the tool (zeroing may run, guiding starts
    // without contact gains).
    static constexpr double _closeToZeroForceThreshold = 5.0;
    static constexpr double _closeToZeroTorqueThreshold = 0.5;
    // Below both: hand guiding may start.
    static constexpr double _acceptableToStartForceThreshold = 15.0;
    static constexpr double _acceptableToStartTorqueThreshold = 1.5;

    MoviraWrench() = default;
    using Eigen::Wrench::Wrench;
    template <typename OtherDerived>
    MoviraWrench& operator=(Eigen::MatrixBase<OtherDerived> const& other)
    {
        Eigen::Wrench::operator=(other);
        return *this;
    }

    double forceMagnitude() const { return head<3>().norm(); }
    double torqueMagnitude() const { return tail<3>().norm(); }

    bool isCloseToZero() const;
    bool isWithinAcceptableRangeToStart() const;
};
