#pragma once

#include "eigenhelper.h"
#include "screw.h"
#include "vectorxd.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <iosfwd>
#include <type_traits>
#include <vector>

namespace UR {

// A Cartesian pose in the robot controller's own form: x, y, z in metres,
// then rx, ry, rz, a rotation vector (unit axis x angle) in radians.
//
// Conventions of the algebra below (P.p is the position, P.r the rotation
// vector, R(P) its rotation matrix):
// - Every composed, subtracted, interpolated or matrix-built orientation is
//   computed through unit quaternions and comes back as a rotation vector
//   with an angle in [0, pi] (axis sign fixed by the quaternion at exactly pi).
// - poseInv, scaled and the angle-axis constructor only negate or scale r and
//   keep its length as it comes, which may exceed pi.
// No operation allocates, except the ones on lists of poses.
class URPose : public Eigen::Vector6d
{
public:
    using Transform = Eigen::Matrix4dRowMajor;
    using Rotation = Eigen::Matrix3dRowMajor;
    using Vector6dDbl = fundamentals::VectorXd<double, 6u>;

    URPose() = default;
    explicit URPose(double const* values) : Eigen::Vector6d(values) {}
    explicit URPose(Vector6dDbl const& v) : Eigen::Vector6d(v.data()) {}
    URPose(double const& x, double const& y, double const& z, double const& rx, double const& ry,
           double const& rz)
        : Eigen::Vector6d(x, y, z, rx, ry, rz)
    {}
    // r = axis x angle, the axis taken as it is and the angle not folded.
    URPose(Eigen::Vector3d const& position, Eigen::AngleAxis<double> const& rotation);
    // Homogeneous transform: position from the last column, orientation from
    // the upper-left 3x3 block.
    explicit URPose(Transform const& transform);
    URPose(Eigen::Vector3d const& position, Rotation const& rotation);

    // Any six-element Eigen expression.
    template <typename Derived, typename = std::enable_if_t<Derived::RowsAtCompileTime == 6 &&
                                                            Derived::ColsAtCompileTime == 1>>
    URPose(Eigen::MatrixBase<Derived> const& other) : Eigen::Vector6d(other)
    {}
    template <typename Derived, typename = std::enable_if_t<Derived::RowsAtCompileTime == 6 &&
                                                            Derived::ColsAtCompileTime == 1>>
    URPose& operator=(Eigen::MatrixBase<Derived> const& other)
    {
        Eigen::Vector6d::operator=(other);
        return *this;
    }

    static URPose zero() { return URPose(); }
    // Orientation from EigenHelper::randomAngleAxis() (drawn first), then x,
    // y, z uniform in [-1, 1] m, all from the process-wide rand().
    static URPose random();

    static double pointDist(URPose const& a, URPose const& b);
    // Distances of consecutive poses; empty for fewer than two poses.
    static std::vector<double> pointDistances(std::vector<URPose> const& poses);
    static std::vector<Vector6dDbl> convertToVector6dDbl(std::vector<URPose> const& poses);
    // Appends each pose's x, y and z behind what the lists hold.
    static void fillXYZVectorsFromListOfPoses(std::vector<URPose> const& poses,
                                              std::vector<double>& xs, std::vector<double>& ys,
                                              std::vector<double>& zs);
    // Three lists: xs, ys, zs.
    static std::vector<std::vector<double>> convertToXYZVectors(std::vector<URPose> const& poses);

    // a followed by b: p = R(a) b.p + a.p, rotation R(a) R(b).
    static URPose poseTrans(URPose const& a, URPose const& b);
    // A point given in frame a, expressed in a's parent frame.
    static Eigen::Vector3d poseTrans(URPose const& a, Eigen::Vector3d const& point);
    static std::vector<URPose> poseTrans(std::vector<URPose> const& poses, URPose const& b);
    // Inverse transform: r = -a.r, p = -R(a)^T a.p.
    static URPose poseInv(URPose const& a);
    // p = a.p + b.p, rotation R(a) R(b).
    static URPose poseAdd(URPose const& a, URPose const& b);
    // p = a.p - b.p, rotation R(b)^T R(a); poseAdd(b, poseSub(a, b)) is a.
    static URPose poseSub(URPose const& a, URPose const& b);
    // A wrench (force, torque) given in frame B re-expressed in frame A, T
    // being the pose of B in A: f' = R f, t' = R t + T.p x (R f).
    static Eigen::Vector6d wrenchTrans(URPose const& T, Eigen::Vector6d const& wrench);

    // r / |r| and |r|; the zero vector is axis (1, 0, 0), angle 0.
    Eigen::AngleAxis<double> angleAxis() const;
    URPose scaled(double k) const;
    Vector6dDbl toVector6dDbl() const;
    // Each element limited to [lower_i, upper_i]; clamped_i is 1.0 where the
    // element changed and 0.0 elsewhere. A NaN element stays NaN, unclamped.
    URPose clamp(Vector6dDbl const& lower, Vector6dDbl const& upper, Vector6dDbl& clamped) const;
    // 2 when the z axis is mostly horizontal, else 0 pointing up, 1 down.
    int getZaxisPointingDirection() const;
    // Homogeneous transform; the rotation block is the identity when the
    // rotation vector holds a NaN.
    Transform T() const;

    // A displacement given in the base frame applied to this pose:
    // p = this.p + delta.p, rotation R(delta) R(this).
    URPose poseAddInSameFrame(URPose const& delta) const;
    // The displacement from other to this in the base frame:
    // p = this.p - other.p, rotation R(this) R(other)^T.
    URPose poseSubInSameFrame(URPose const& other) const;
    // t = 0 is this, t = 1 is other; the orientation turns the short way
    // about one fixed axis.
    URPose linearInterpolate(URPose const& other, double t) const;
    // Position distance and rotation angle both strictly below tolerance.
    bool isSamePose(URPose const& other, double positionTolerance, double rotationTolerance) const;
    // This pose seen from frame: poseTrans(poseInv(frame), this).
    URPose expressInFrame(URPose const& frame) const;
    // The pose after rotating the whole coordinate system by A:
    // p = A p, rotation A R A^T.
    URPose applyCoordinateTransformation(Eigen::AngleAxis<double> const& A) const;
};

} // namespace UR

// "[" then the six values, six significant digits, right-aligned to the
// widest of them and separated by ", ", then "]".
std::ostream& operator<<(std::ostream& os, UR::URPose const& pose);
