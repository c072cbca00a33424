/*
 * Implements the pose algebra on rotation-vector poses. Each orientation result goes through
 * quaternions: quaternionOf turns a pose into a quaternion, and rotationVectorOf and makePose
 * bring the product back into a pose. Matrix and angle-axis constructors convert the same way.
 * List helpers loop the single-pose operations. random() draws from rand(), so its results depend
 * on the process-wide seed.
 */
#include "urpose.h"

#include <cmath>
#include <cstdlib>
#include <ostream>

namespace UR {

namespace {

// Largest value of the process-wide rand() on the controller's C library.
constexpr double kRandMax = 2147483647.0;

// A pose's rotation in the two forms the algebra needs: the quaternion for
// composing orientations, the matrix for moving positions.
struct Rotations
{
    // Both forms come from the same angle-axis, so the matrix that moves b's position and the
    // quaternion that composes b's orientation stand for one rotation.
    explicit Rotations(URPose const& pose)
    {
        Eigen::AngleAxis<double> const aa = pose.angleAxis();
        q = EigenHelper::quaternionFromAngleAxis(aa);
        m = aa.toRotationMatrix();
    }
    Eigen::Quaterniond q;
    Eigen::Matrix3d m;
};

Eigen::Quaterniond quaternionOf(URPose const& pose)
{
    return EigenHelper::quaternionFromAngleAxis(pose.angleAxis());
}

// Rotation vector of a unit quaternion, angle in [0, pi].
Eigen::Vector3d rotationVectorOf(Eigen::Quaterniond const& q)
{
    Eigen::AngleAxis<double> const aa = EigenHelper::angleAxisFromQuaternion(q);
    return aa.axis() * aa.angle();
}

URPose makePose(Eigen::Vector3d const& p, Eigen::Vector3d const& r)
{
    return URPose(p.x(), p.y(), p.z(), r.x(), r.y(), r.z());
}

} // namespace

URPose::URPose(Eigen::Vector3d const& position, Eigen::AngleAxis<double> const& rotation)
{
    head<3>() = position;
    tail<3>() = rotation.axis() * rotation.angle();
}

URPose::URPose(Transform const& transform)
{
    head<3>() = transform.block<3, 1>(0, 3);
    tail<3>() =
        rotationVectorOf(EigenHelper::quaternionFromRotationMatrix(transform.block<3, 3>(0, 0)));
}

URPose::URPose(Eigen::Vector3d const& position, Rotation const& rotation)
{
    head<3>() = position;
    tail<3>() = rotationVectorOf(EigenHelper::quaternionFromRotationMatrix(rotation));
}

URPose URPose::random()
{
    // The orientation is drawn first, then x, y, z in that order. Computed in
    // double: 2 * rand() would overflow an int.
    Eigen::AngleAxis<double> const rotation = EigenHelper::randomAngleAxis();
    // rand() = 0 gives -1 and rand() = kRandMax gives 1.
    double const x = 2.0 * std::rand() / kRandMax - 1.0;
    double const y = 2.0 * std::rand() / kRandMax - 1.0;
    double const z = 2.0 * std::rand() / kRandMax - 1.0;
    return URPose(Eigen::Vector3d(x, y, z), rotation);
}

double URPose::pointDist(URPose const& a, URPose const& b)
{
    return (a.head<3>() - b.head<3>()).norm();
}

std::vector<double> URPose::pointDistances(std::vector<URPose> const& poses)
{
    std::vector<double> distances;
    // Needed before size() - 1, which would wrap around for an empty unsigned size.
    if (poses.size() < 2) {
        return distances;
    }
    distances.reserve(poses.size() - 1);
    // Written as i + 1 < size so no unsigned subtraction can wrap.
    for (std::size_t i = 0; i + 1 < poses.size(); ++i) {
        distances.push_back(pointDist(poses[i], poses[i + 1]));
    }
    return distances;
}

std::vector<URPose::Vector6dDbl> URPose::convertToVector6dDbl(std::vector<URPose> const& poses)
{
    std::vector<Vector6dDbl> result;
    result.reserve(poses.size());
    for (URPose const& pose : poses) {
        result.push_back(pose.toVector6dDbl());
    }
    return result;
}

void URPose::fillXYZVectorsFromListOfPoses(std::vector<URPose> const& poses,
                                           std::vector<double>& xs, std::vector<double>& ys,
                                           std::vector<double>& zs)
{
    // Room is reserved beyond the current sizes because the lists are appended to, not replaced.
    xs.reserve(xs.size() + poses.size());
    ys.reserve(ys.size() + poses.size());
    zs.reserve(zs.size() + poses.size());
    for (URPose const& pose : poses) {
        xs.push_back(pose[0]);
        ys.push_back(pose[1]);
        zs.push_back(pose[2]);
    }
}

std::vector<std::vector<double>> URPose::convertToXYZVectors(std::vector<URPose> const& poses)
{
    std::vector<std::vector<double>> lists(3);
    fillXYZVectorsFromListOfPoses(poses, lists[0], lists[1], lists[2]);
    return lists;
}

URPose URPose::poseTrans(URPose const& a, URPose const& b)
{
    Rotations const ra(a);
    // b's position is first rotated into a's parent axes, then offset by a's origin.
    Eigen::Vector3d const p = ra.m * b.head<3>() + a.head<3>();
    return makePose(p, rotationVectorOf(ra.q * quaternionOf(b)));
}

Eigen::Vector3d URPose::poseTrans(URPose const& a, Eigen::Vector3d const& point)
{
    return a.angleAxis().toRotationMatrix() * point + a.head<3>();
}

std::vector<URPose> URPose::poseTrans(std::vector<URPose> const& poses, URPose const& b)
{
    std::vector<URPose> result;
    result.reserve(poses.size());
    for (URPose const& pose : poses) {
        result.push_back(poseTrans(pose, b));
    }
    return result;
}

URPose URPose::poseInv(URPose const& a)
{
    // R(-r) is R(r)^T, so negating r inverts the rotation; the position needs the same transposed
    // matrix.
    Eigen::Vector3d const p = -(a.angleAxis().toRotationMatrix().transpose() * a.head<3>());
    return makePose(p, -a.tail<3>());
}

URPose URPose::poseAdd(URPose const& a, URPose const& b)
{
    // Unlike poseTrans, b's position is not rotated by a.
    return makePose(a.head<3>() + b.head<3>(), rotationVectorOf(quaternionOf(a) * quaternionOf(b)));
}

URPose URPose::poseSub(URPose const& a, URPose const& b)
{
    // R(b)^T: the quaternion of b's negated angle, its conjugate.
    return makePose(a.head<3>() - b.head<3>(),
                    rotationVectorOf(quaternionOf(b).conjugate() * quaternionOf(a)));
}

Eigen::Vector6d URPose::wrenchTrans(URPose const& T, Eigen::Vector6d const& wrench)
{
    Eigen::Vector6d result = wrench;
    // Torque about the origin of frame A, still in B's axes, then both
    // vectors rotated into A's axes.
    Eigen::AngleAxis<double> const rotation = T.angleAxis();
    // The origin of A seen in B's axes; for an identity rotation and T.p = (1, 0, 0) it is (-1, 0,
    // 0).
    Eigen::Vector3d const origin = -(rotation.toRotationMatrix().transpose() * T.head<3>());
    EigenHelper::moveWrench(origin, result.data());
    EigenHelper::rotateWrench(rotation, result.data());
    return result;
}

Eigen::AngleAxis<double> URPose::angleAxis() const
{
    return EigenHelper::angleAxisFromVector(tail<3>());
}

URPose URPose::scaled(double k) const
{
    return URPose(*this * k);
}

URPose::Vector6dDbl URPose::toVector6dDbl() const
{
    return Vector6dDbl::fromArray(data());
}

URPose URPose::clamp(Vector6dDbl const& lower, Vector6dDbl const& upper, Vector6dDbl& clamped) const
{
    URPose result(*this);
    for (unsigned int i = 0; i < 6; ++i) {
        double& e = result[i];
        // Each flag is reset first, so flags the caller's vector already held do not carry over.
        clamped[i] = 0.0;
        if (e < lower[i]) {
            e = lower[i];
            clamped[i] = 1.0;
        }
        // The upper test runs after the lower one, so with lower_i > upper_i the element ends at
        // upper_i.
        if (e > upper[i]) {
            e = upper[i];
            clamped[i] = 1.0;
        }
    }
    return result;
}

int URPose::getZaxisPointingDirection() const
{
    Eigen::Vector3d const z = angleAxis().toRotationMatrix().col(2);
    double const horizontal = std::sqrt(z.x() * z.x() + z.y() * z.y());
    // A tie goes to the up/down test. For z = (0.6, 0, 0.8), horizontal is 0.6 < 0.8, so the
    // result is 0. A NaN fails both tests and gives 1.
    if (horizontal > std::abs(z.z())) {
        return 2;
    }
    return z.z() > 0.0 ? 0 : 1;
}

URPose::Transform URPose::T() const
{
    Transform t = Transform::Identity();
    Eigen::Matrix3d const r = angleAxis().toRotationMatrix();
    // The position is copied even when it holds a NaN.
    if (!r.hasNaN()) {
        t.block<3, 3>(0, 0) = r;
    }
    t.block<3, 1>(0, 3) = head<3>();
    return t;
}

URPose URPose::poseAddInSameFrame(URPose const& delta) const
{
    // delta's quaternion is on the left, so delta turns about base axes; poseAdd puts a's
    // quaternion first instead.
    return makePose(head<3>() + delta.head<3>(),
                    rotationVectorOf(quaternionOf(delta) * quaternionOf(*this)));
}

URPose URPose::poseSubInSameFrame(URPose const& other) const
{
    return makePose(head<3>() - other.head<3>(),
                    rotationVectorOf(quaternionOf(*this) * quaternionOf(other).conjugate()));
}

URPose URPose::linearInterpolate(URPose const& other, double t) const
{
    // d takes this back to other in the base frame; scaling by -t walks from this toward other.
    URPose const d = poseSubInSameFrame(other);
    URPose const s = d.scaled(-t);
    // Trace for t = 1: the position is this.p - (this.p - other.p) = other.p. The rotation is
    // R(other) R(this)^T R(this) = R(other). d's angle lies in [0, pi], which gives the short way.
    return poseAddInSameFrame(s);
}

bool URPose::isSamePose(URPose const& other, double positionTolerance,
                        double rotationTolerance) const
{
    URPose const d = poseSubInSameFrame(other);
    // The rotation test uses the angle of R(this) R(other)^T, which lies in [0, pi].
    return d.head<3>().norm() < positionTolerance && d.tail<3>().norm() < rotationTolerance;
}

URPose URPose::expressInFrame(URPose const& frame) const
{
    return poseTrans(poseInv(frame), *this);
}

URPose URPose::applyCoordinateTransformation(Eigen::AngleAxis<double> const& A) const
{
    Eigen::Quaterniond const qa = EigenHelper::quaternionFromAngleAxis(A);
    Eigen::Vector3d const p = A.toRotationMatrix() * head<3>();
    // Conjugating by qa gives A R A^T, matching the rotated position.
    return makePose(p, rotationVectorOf(qa * quaternionOf(*this) * qa.conjugate()));
}

} // namespace UR

std::ostream& operator<<(std::ostream& os, UR::URPose const& pose)
{
    // Eigen pads every value to the widest of the six and puts one blank
    // (its row spacer, from the "]" suffix) after each ",".
    static Eigen::IOFormat const arrayFmt(6, 0, ",", ",", "", "", "[", "]");
    return os << static_cast<Eigen::Vector6d::Base const&>(pose).format(arrayFmt);
}
