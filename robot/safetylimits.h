#pragma once

#include "vectorxd.h"

namespace UR {

// The limits of one safety mode of the controller's safety configuration.
// Only the five joint-limit vectors are read from the file; the planes, the
// orientation and the scalar limits hold places for the section's other
// entries and stay zero.
class SafetyLimits
{
public:
    SafetyLimits();
    SafetyLimits(SafetyLimits const&) = default;
    // Copies the five joint-limit vectors only; the other members keep their values.
    SafetyLimits& operator=(SafetyLimits const& other);

    // Sets every element of every member to zero.
    void initializeSafetyLimits();

    // Compares the five joint-limit vectors only (a NaN element is unequal to
    // everything, 0.0 equals -0.0).
    bool operator==(SafetyLimits const& other) const;
    bool operator!=(SafetyLimits const& other) const { return !(*this == other); }

    // The section's plane0 to plane7 entries (not filled).
    fundamentals::VectorXd<fundamentals::VectorXd<double, 5>, 8> planes;
    // The section's tcpOrientationVector entry (not filled).
    fundamentals::Vector3d<double> tcpOrientationVector;
    // The section's scalar entries (not filled).
    double maxTcpSpeed;
    double maxForce;
    double maxPower;
    double maxMomentum;
    double maxStoppingDistance;
    double maxStoppingTime;
    double maxElbowSpeed;
    double maxElbowForce;
    double tcpOrientationDeviation;

    // Index 0 is the base joint, index 5 the last wrist joint.
    fundamentals::VectorXd<double, 6> maxJointSpeed;    // rad/s
    fundamentals::VectorXd<double, 6> minJointPosition; // rad, within one turn
    fundamentals::VectorXd<double, 6> maxJointPosition; // rad, within one turn
    fundamentals::VectorXd<int, 6> minJointRevolutions; // whole turns
    fundamentals::VectorXd<int, 6> maxJointRevolutions; // whole turns

    // Margin (rad/s) the hand-guiding server keeps below every maxJointSpeed entry.
    static const double __urJointSpeedLimitsBuffer;
};

} // namespace UR
