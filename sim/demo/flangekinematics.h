#pragma once

#include <Eigen/Dense>

#include <array>

namespace demo {

// The flange of a UR5 for six joint angles (rad), from the robot's nominal
// Denavit-Hartenberg table: the run's own measure of where the arm went,
// computed apart from the server's kinematics model so that a fault there
// shows in the run's summary instead of hiding behind the same numbers.
struct FlangePose
{
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // m, base frame
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // x, y, z, rx, ry, rz (rotation vector), as the controller reports a pose.
    std::array<double, 6> asPose() const;
};

FlangePose ur5FlangePose(std::array<double, 6> const& q);

} // namespace demo
