/*
 * Computes the UR5 flange pose for six joint angles as the product of six Denavit-Hartenberg link
 * transforms, and turns a pose's rotation matrix into the rotation vector a controller reports.
 */
#include "flangekinematics.h"

#include <cmath>

namespace demo {

std::array<double, 6> FlangePose::asPose() const
{
    // The rotation vector is the axis scaled by the angle; for the identity rotation Eigen gives
    // angle 0, so rx, ry and rz are all 0.
    Eigen::AngleAxisd const aa(rotation);
    Eigen::Vector3d const rv = aa.axis() * aa.angle();
    return {position.x(), position.y(), position.z(), rv.x(), rv.y(), rv.z()};
}

FlangePose ur5FlangePose(std::array<double, 6> const& q)
{
    static constexpr double d[6] = {0.089159, 0.0, 0.0, 0.10915, 0.09465, 0.0823};
    static constexpr double a[6] = {0.0, -0.425, -0.39225, 0.0, 0.0, 0.0};
    static constexpr double alpha[6] = {M_PI / 2, 0.0, 0.0, M_PI / 2, -M_PI / 2, 0.0};
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    // Each link rotates q[i] about z, offsets d[i] along z and a[i] along x, then rotates alpha[i]
    // about x.
    for (int i = 0; i < 6; ++i) {
        double const ct = std::cos(q[std::size_t(i)]);
        double const st = std::sin(q[std::size_t(i)]);
        double const ca = std::cos(alpha[i]);
        double const sa = std::sin(alpha[i]);
        Eigen::Matrix4d link;
        link << ct, -st * ca, st * sa, a[i] * ct, //
            st, ct * ca, -ct * sa, a[i] * st,     //
            0.0, sa, ca, d[i],                    //
            0.0, 0.0, 0.0, 1.0;
        // Multiplying on the right chains the links from base to flange, so t ends as the flange
        // frame in the base frame.
        t = t * link;
    }
    FlangePose pose;
    pose.position = t.block<3, 1>(0, 3);
    pose.rotation = t.block<3, 3>(0, 0);
    return pose;
}

} // namespace demo
