#pragma once

#include "mathutils.h"
#include "screw.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace Eigen {

// 3x3 and 4x4 double matrices stored row by row, without alignment
// requirement, so that they can sit anywhere inside other objects.
using Matrix3dRowMajor = Matrix<double, 3, 3, RowMajor | DontAlign>;
using Matrix4dRowMajor = Matrix<double, 4, 4, RowMajor | DontAlign>;

} // namespace Eigen

// Static helpers on Eigen three-vectors, rotation matrices and angle-axis
// rotations: frames from axes, continuity of angles and rotations between
// control cycles, rotation and re-expression of wrenches (force in elements
// 0-2, torque in 3-5), the base-aligned frame nearest to an orientation, a
// random rotation and interpolation between rotations.
//
// Rotations that come out of a quaternion q = (w, v) follow one rule: with
// n = |v|, n = 0 is axis (1, 0, 0) and angle 0; otherwise the angle is
// 2 atan2(n, |w|), in [0, pi], and the axis v / n, negated when w < 0.
class EigenHelper
{
public:
    static constexpr double kTwoPi = mathutils::twoPi;
    // Smallest normal double: shorter input vectors have no direction.
    static constexpr double kSmallestNormal = 2.2250738585072014e-308;
    // Below this cross-product length two unit vectors count as parallel.
    static constexpr double kCrossThreshold = 1e-5;

    // Rotation vector (axis x angle) to angle-axis; the zero vector is
    // axis (1, 0, 0), angle 0, and a vector holding a NaN gives NaNs.
    static Eigen::AngleAxis<double> angleAxisFromVector(Eigen::Vector3d const& r);

    // Rotation that turns the direction of a onto that of b; parallel or
    // opposite vectors give the zero rotation.
    static Eigen::AngleAxis<double> angleAxisFrom2Vectors(Eigen::Vector3d const& a,
                                                          Eigen::Vector3d const& b);
    static Eigen::Matrix3d rotationMatrixFrom2Vectors(Eigen::Vector3d const& a,
                                                      Eigen::Vector3d const& b);

    // Orientation (columns x, y, z) of a right-handed frame whose x axis is
    // exactly along x and whose z (or y) axis is as close as possible to the
    // approximate one. Degenerate input gives the identity.
    static Eigen::Matrix3dRowMajor rotationMatrixFromExactXApproxZ(Eigen::Vector3d const& x,
                                                                   Eigen::Vector3d const& zApprox);
    static Eigen::Matrix3dRowMajor rotationMatrixFromExactXApproxY(Eigen::Vector3d const& x,
                                                                   Eigen::Vector3d const& yApprox);

    // Moves each value by whole turns to within half a turn of its
    // reference (a difference of exactly half a turn flips sign).
    static void imposeRevolutionContinuity(double const* reference, double* values,
                                           unsigned int count);

    // Rewrites rotation as the equivalent angle-axis nearest to reference.
    static void imposeRotationContinuity(Eigen::AngleAxis<double> const& reference,
                                         Eigen::AngleAxis<double>& rotation);
    // The same for the rotation vector pose[3..5] of a six-element pose;
    // reference becomes the rewritten rotation.
    static void imposeRotationContinuity(Eigen::AngleAxis<double>& reference, double* pose);

    // In place: torque += force x p (torque about a point displaced by p).
    static void moveWrench(Eigen::Vector3d const& p, double* wrench);

    static Eigen::Vector3d rotateVector(Eigen::AngleAxis<double> const& rotation,
                                        Eigen::Vector3d const& v);
    // In place: force = R force, torque = R torque.
    static void rotateWrench(Eigen::AngleAxis<double> const& rotation, double* wrench);

    // A wrench (vector) given in the base frame expressed in the frame whose
    // orientation is frame: R^T applied, R^T being frame with its angle negated.
    static void expressWrenchInNewFrame(Eigen::AngleAxis<double> const& frame, double* wrench);
    static Eigen::Vector6d expressWrenchInNewFrame(Eigen::AngleAxis<double> const& frame,
                                                   Eigen::Vector6d const& wrench);
    static Eigen::Vector3d expressVectorInNewFrame(Eigen::AngleAxis<double> const& frame,
                                                   Eigen::Vector3d const& v);

    // The rotation that turns the column of m holding its entry of largest
    // magnitude (first one in column order) onto the signed base axis of that
    // entry's row. The entry's position and value are returned too.
    static Eigen::Matrix3d rotationToDominantDirection(Eigen::Matrix3d const& m, int& row, int& col,
                                                       double& value);

    // The orientation whose axes all lie along base axes, chosen greedily
    // from the given one: its largest entry is aligned first, then the
    // largest remaining one.
    static Eigen::AngleAxis<double>
    nearestFrameOrthogonalToBaseFrame(Eigen::AngleAxis<double> const& orientation);

    // A rotation uniformly distributed over all rotations, from three draws
    // of the process-wide rand().
    static Eigen::AngleAxis<double> randomAngleAxis();

    // The rotation the fraction t of the (short) way from `from` to `to`,
    // about one fixed axis.
    static Eigen::AngleAxis<double> linearInterpolate(Eigen::AngleAxis<double> const& from,
                                                      Eigen::AngleAxis<double> const& to, double t);

    // Quaternion conversions shared with the pose type.
    // w = cos(angle / 2), v = axis sin(angle / 2).
    static Eigen::Quaterniond quaternionFromAngleAxis(Eigen::AngleAxis<double> const& rotation);
    // The rule above: angle in [0, pi].
    static Eigen::AngleAxis<double> angleAxisFromQuaternion(Eigen::Quaterniond const& q);
    // The standard method: from the trace when it is positive, otherwise
    // from the largest diagonal element (ties keep the lower index).
    template <typename Derived>
    static Eigen::Quaterniond quaternionFromRotationMatrix(Eigen::MatrixBase<Derived> const& m);
};

template <typename Derived>
Eigen::Quaterniond EigenHelper::quaternionFromRotationMatrix(Eigen::MatrixBase<Derived> const& m)
{
    double q[3];
    double w;
    double const t = m(0, 0) + m(1, 1) + m(2, 2);
    if (t > 0.0) {
        double const s = std::sqrt(t + 1.0);
        w = 0.5 * s;
        double const h = 0.5 / s;
        q[0] = (m(2, 1) - m(1, 2)) * h;
        q[1] = (m(0, 2) - m(2, 0)) * h;
        q[2] = (m(1, 0) - m(0, 1)) * h;
    } else {
        int i = 0;
        if (m(1, 1) > m(0, 0)) {
            i = 1;
        }
        if (m(2, 2) > m(i, i)) {
            i = 2;
        }
        int const j = (i + 1) % 3;
        int const k = (j + 1) % 3;
        double const s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
        q[i] = 0.5 * s;
        double const h = 0.5 / s;
        w = (m(k, j) - m(j, k)) * h;
        q[j] = (m(j, i) + m(i, j)) * h;
        q[k] = (m(k, i) + m(i, k)) * h;
    }
    return Eigen::Quaterniond(w, q[0], q[1], q[2]);
}
