#pragma once

#include "robotprograms.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace controllersim {

// The limits every joint target answered to the robot program must keep, as
// the server promises them: each 8 ms step at most 0.2 rad (the program's own
// check) and within the joint's allowed speed, the flange's step within
// 0.7 m/s and 3 rad/s (by the stand-in's own forward kinematics, with a
// tolerance for the node's rounding), and every joint inside the clamp range
// or, where the run began outside it, no further out than where it began.
struct MotionLimits
{
    std::array<double, 6> qMin{}; // the clamp range, rad
    std::array<double, 6> qMax{};
    std::array<double, 6> speed{}; // allowed joint speed, rad/s
    double period = 0.008;         // s per step
    double maxStep = 0.2;          // rad per step
    double maxLinearSpeed = 0.7;   // m/s
    double maxAngularSpeed = 3.0;  // rad/s
    // Relative tolerance of the flange speeds, absolute one of the joint
    // speeds (targets travel in millionths of a radian).
    double flangeTolerance = 0.05;
    double jointSpeedTolerance = 3e-4; // rad/s
    int robotType = 1;                 // for the forward kinematics
    int robotSubType = 2;
};

// The answers answers[from..] of one run whose arm began at `start`, checked
// against the limits; one line per fault (empty: every answer kept them). A
// counter that does not rise is a fault too.
std::vector<std::string> motionFaults(std::array<double, 6> const& start,
                                      std::vector<AcceptedAnswer> const& answers,
                                      MotionLimits const& limits, std::size_t from = 0);

} // namespace controllersim
