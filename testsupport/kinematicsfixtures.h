#pragma once

#include "urcalibration.h"
#include "urkin.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <random>

// Fixtures of the kinematics tests: random joints and calibrations drawn
// from a seeded generator (the draws' order is part of each test's data),
// the pose error the Newton inverse converges on, and the model's plain
// forward kinematics as a matrix.
namespace kinematicsfixtures {

using Joints = std::array<double, 6>;

// Six joints drawn evenly from [-range, range], joint 1 first.
inline Joints randomJoints(std::mt19937& rng, double range)
{
    std::uniform_real_distribution<double> u(-range, range);
    Joints q;
    for (double& v : q) {
        v = u(rng);
    }
    return q;
}

// Deviations drawn evenly from [-lengthRange, lengthRange] (delta_a,
// delta_d, metres) and [-angleRange, angleRange] (delta_alpha, delta_theta,
// radians), joint by joint.
inline UR::UrCalibration randomCalibration(std::mt19937& rng, double lengthRange, double angleRange)
{
    std::uniform_real_distribution<double> length(-lengthRange, lengthRange);
    std::uniform_real_distribution<double> angle(-angleRange, angleRange);
    UR::UrCalibration c;
    for (unsigned int i = 0; i < 6; ++i) {
        c.delta_a[i] = length(rng);
        c.delta_d[i] = length(rng);
        c.delta_alpha[i] = angle(rng);
        c.delta_theta[i] = angle(rng);
    }
    return c;
}

// Norm of the pose error between two 4 x 4 transforms in metres and
// radians, the measure the Newton inverse converges on.
template <typename A, typename B>
double poseError(A const& a, B const& b)
{
    Eigen::Vector3d const dp = a.template block<3, 1>(0, 3) - b.template block<3, 1>(0, 3);
    Eigen::Matrix3d const dr =
        a.template block<3, 3>(0, 0) * b.template block<3, 3>(0, 0).transpose();
    double const angle = Eigen::AngleAxisd(dr).angle();
    return std::sqrt(dp.squaredNorm() + angle * angle);
}

// The model's flange transform at q.
inline UR::Kinematics::Matrix4dRowMajor forwardOf(UR::Kinematics const& k, double const* q)
{
    UR::Kinematics::Matrix4dRowMajor T;
    k.forward(q, T);
    return T;
}

} // namespace kinematicsfixtures
