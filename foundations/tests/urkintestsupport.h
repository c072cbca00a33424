/*
 * Shared helpers for the kinematics model tests. It provides short aliases for the UR types and
 * the model's vector and matrix types, angle and NaN or infinity constants, and small fixtures
 * built on kinematicsfixtures. randomCalibration draws small deviations from an engine the caller
 * owns. insideLimits checks a joint vector against the model's own limits, and calibrated builds a
 * model with a calibration already applied.
 */
#pragma once

// What the tests of the kinematics model share: names, constants and small
// fixtures on top of testsupport/kinematicsfixtures.h.

#include "kinematicsfixtures.h"
#include "logcapture.h"
#include "urkin.h"

#include <array>
#include <limits>
#include <memory>
#include <random>

namespace urkintest {

using UR::Kinematics;
using UR::RobotSubType;
using UR::RobotType;
using UR::URPose;
using Joints = std::array<double, 6>;
using V6 = Kinematics::Vector6dDbl;
using M4 = Kinematics::Matrix4dRowMajor;
using M6 = Kinematics::Matrix6dRowMajor;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using kinematicsfixtures::forwardOf;
using kinematicsfixtures::poseError;
using kinematicsfixtures::randomJoints;

// Deviations of a few millimetres and milliradians.
inline UR::UrCalibration randomCalibration(std::mt19937& rng)
{
    // The same 2e-3 bound is passed for both deviation arguments, so the result depends only on
    // the engine's state and a seeded engine repeats it.
    return kinematicsfixtures::randomCalibration(rng, 2e-3, 2e-3);
}

// q must point to at least six values. Both bounds are inclusive, and because the whole comparison
// is negated, a NaN joint fails the check.
inline bool insideLimits(Kinematics const& k, double const* q)
{
    for (unsigned int i = 0; i < 6; ++i) {
        if (!(k.getJointMinimalLimits()[i] <= q[i] && q[i] <= k.getJointMaximalLimits()[i])) {
            return false;
        }
    }
    return true;
}

// The calibration is applied before the model is returned, so callers get it ready to use; the
// caller owns the model.
inline std::unique_ptr<Kinematics> calibrated(RobotType type, RobotSubType subType,
                                              UR::UrCalibration const& c = UR::UrCalibration())
{
    auto k = std::make_unique<Kinematics>(type, subType);
    k->setCalibration(c);
    return k;
}

} // namespace urkintest
