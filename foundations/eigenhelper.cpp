/*
 * Implements the EigenHelper routines. They build rotations from pairs of vectors and from partial
 * frames, keep angles and angle-axis values continuous between calls, and move, rotate and
 * re-express six-element wrenches in place. They also snap an orientation to base axes, draw
 * random rotations and interpolate between rotations. Routines that produce an angle-axis from a
 * quaternion go through angleAxisFromQuaternion, so those angles come out in [0, pi].
 * nearestFrameOrthogonalToBaseFrame chains two calls of rotationToDominantDirection. The only
 * state shared between calls is the C library's rand() sequence.
 */
#include "eigenhelper.h"

#include <cstdlib>

namespace {

// Largest value of the process-wide rand() on the controller's C library.
constexpr double kRandMax = 2147483647.0;

// Both comparisons are false for NaN, so NaN gives 0, the same as zero.
double signOf(double v)
{
    return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
}

// The frame with columns x, y, z, stored row by row.
Eigen::Matrix3dRowMajor frameFromColumns(Eigen::Vector3d const& x, Eigen::Vector3d const& y,
                                         Eigen::Vector3d const& z)
{
    Eigen::Matrix3dRowMajor m;
    m.col(0) = x;
    m.col(1) = y;
    m.col(2) = z;
    return m;
}

} // namespace

Eigen::AngleAxis<double> EigenHelper::angleAxisFromVector(Eigen::Vector3d const& r)
{
    double const n = r.norm();
    // Only the zero vector has no axis. A NaN element must not pass for
    // "no rotation": it stays NaN so that every result made from it shows it.
    if (n == 0.0) {
        return Eigen::AngleAxis<double>(0.0, Eigen::Vector3d::UnitX());
    }
    // The angle is the vector's length and the axis is its direction; for example, (0, 0, 2) gives
    // angle 2 about z.
    return Eigen::AngleAxis<double>(n, r / n);
}

Eigen::AngleAxis<double> EigenHelper::angleAxisFrom2Vectors(Eigen::Vector3d const& a,
                                                            Eigen::Vector3d const& b)
{
    Eigen::Vector3d const c = a.cross(b);
    double const n = c.norm();
    if (n == 0.0) {
        return Eigen::AngleAxis<double>(0.0, Eigen::Vector3d::UnitX());
    }
    // atan2 of |a x b| and a.b yields the angle in [0, pi] without normalising a or b; for
    // example, a = (1, 0, 0) and b = (0, 2, 0) give c = (0, 0, 2) and an angle of pi/2 about z.
    return Eigen::AngleAxis<double>(std::atan2(n, a.dot(b)), c / n);
}

Eigen::Matrix3d EigenHelper::rotationMatrixFrom2Vectors(Eigen::Vector3d const& a,
                                                        Eigen::Vector3d const& b)
{
    return angleAxisFrom2Vectors(a, b).toRotationMatrix();
}

Eigen::Matrix3dRowMajor EigenHelper::rotationMatrixFromExactXApproxZ(Eigen::Vector3d const& x,
                                                                     Eigen::Vector3d const& zApprox)
{
    double const xn = x.norm();
    double const zn = zApprox.norm();
    if (xn <= kSmallestNormal || zn <= kSmallestNormal) {
        return Eigen::Matrix3dRowMajor::Identity();
    }
    Eigen::Vector3d const xh = x / xn;
    Eigen::Vector3d const za = zApprox / zn;
    // The normalised za x x becomes the y axis; z = x x y then equals za's component orthogonal to
    // x, normalised, which gives a right-handed frame.
    Eigen::Vector3d const c = za.cross(xh);
    double const cn = c.norm();
    if (cn <= kCrossThreshold) {
        return Eigen::Matrix3dRowMajor::Identity();
    }
    Eigen::Vector3d const yh = c / cn;
    return frameFromColumns(xh, yh, xh.cross(yh));
}

Eigen::Matrix3dRowMajor EigenHelper::rotationMatrixFromExactXApproxY(Eigen::Vector3d const& x,
                                                                     Eigen::Vector3d const& yApprox)
{
    double const xn = x.norm();
    double const yn = yApprox.norm();
    if (xn <= kSmallestNormal || yn <= kSmallestNormal) {
        return Eigen::Matrix3dRowMajor::Identity();
    }
    Eigen::Vector3d const xh = x / xn;
    Eigen::Vector3d const ya = yApprox / yn;
    // The normalised x x ya becomes z; y = z x x then equals ya's component orthogonal to x.
    Eigen::Vector3d const c = xh.cross(ya);
    double const cn = c.norm();
    if (cn <= kCrossThreshold) {
        return Eigen::Matrix3dRowMajor::Identity();
    }
    Eigen::Vector3d const zh = c / cn;
    return frameFromColumns(xh, zh.cross(xh), zh);
}

void EigenHelper::imposeRevolutionContinuity(double const* reference, double* values,
                                             unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i) {
        // std::round takes halves away from zero: +pi becomes -pi and back.
        double const k = std::round((values[i] - reference[i]) / kTwoPi);
        values[i] -= k * kTwoPi;
    }
}

void EigenHelper::imposeRotationContinuity(Eigen::AngleAxis<double> const& reference,
                                           Eigen::AngleAxis<double>& rotation)
{
    // Angle a about u equals 2 pi - a about -u, so opposing axes are flipped before the angle is
    // unwrapped; for example, 1 rad about -z against a reference about z becomes 5.283 rad about
    // z.
    if (reference.axis().dot(rotation.axis()) < 0.0) {
        rotation.angle() = kTwoPi - rotation.angle();
        rotation.axis() = -rotation.axis();
    }
    double const referenceAngle = reference.angle();
    imposeRevolutionContinuity(&referenceAngle, &rotation.angle(), 1);
}

void EigenHelper::imposeRotationContinuity(Eigen::AngleAxis<double>& reference, double* pose)
{
    Eigen::AngleAxis<double> rotation =
        angleAxisFromVector(Eigen::Vector3d(pose[3], pose[4], pose[5]));
    imposeRotationContinuity(static_cast<Eigen::AngleAxis<double> const&>(reference), rotation);
    reference = rotation;
    // Writes the rewritten rotation back as axis x angle, so successive poses do not jump by a
    // turn, and keeps it as the next call's reference.
    Eigen::Map<Eigen::Vector3d>(pose + 3) = rotation.axis() * rotation.angle();
}

void EigenHelper::moveWrench(Eigen::Vector3d const& p, double* wrench)
{
    Eigen::Map<Eigen::Vector3d const> const force(wrench);
    // force maps elements 0-2 and the torque map elements 3-5, so the two never overlap.
    Eigen::Map<Eigen::Vector3d>(wrench + 3) += force.cross(p);
}

Eigen::Vector3d EigenHelper::rotateVector(Eigen::AngleAxis<double> const& rotation,
                                          Eigen::Vector3d const& v)
{
    return rotation.toRotationMatrix() * v;
}

void EigenHelper::rotateWrench(Eigen::AngleAxis<double> const& rotation, double* wrench)
{
    Eigen::Matrix3d const r = rotation.toRotationMatrix();
    Eigen::Map<Eigen::Vector3d> force(wrench);
    Eigen::Map<Eigen::Vector3d> torque(wrench + 3);
    // eval() forms the product before the map, which aliases its own operand, is overwritten.
    force = (r * force).eval();
    torque = (r * torque).eval();
}

void EigenHelper::expressWrenchInNewFrame(Eigen::AngleAxis<double> const& frame, double* wrench)
{
    // Negating the angle gives the inverse rotation, R^T.
    rotateWrench(Eigen::AngleAxis<double>(-frame.angle(), frame.axis()), wrench);
}

Eigen::Vector6d EigenHelper::expressWrenchInNewFrame(Eigen::AngleAxis<double> const& frame,
                                                     Eigen::Vector6d const& wrench)
{
    Eigen::Vector6d result = wrench;
    expressWrenchInNewFrame(frame, result.data());
    return result;
}

Eigen::Vector3d EigenHelper::expressVectorInNewFrame(Eigen::AngleAxis<double> const& frame,
                                                     Eigen::Vector3d const& v)
{
    return rotateVector(Eigen::AngleAxis<double>(-frame.angle(), frame.axis()), v);
}

Eigen::Matrix3d EigenHelper::rotationToDominantDirection(Eigen::Matrix3d const& m, int& row,
                                                         int& col, double& value)
{
    row = 0;
    col = 0;
    double largest = -1.0;
    // The strict > and the column-major loop order keep the first maximum in column order.
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            double const a = std::abs(m(r, c));
            if (a > largest) {
                largest = a;
                row = r;
                col = c;
            }
        }
    }
    value = m(row, col);
    // For example, value -0.9 in row 2 gives target (0, 0, -1); a zero matrix gives value 0 and
    // thus a zero target, so the returned rotation is the identity.
    Eigen::Vector3d const target = Eigen::Vector3d::Unit(row) * signOf(value);
    return rotationMatrixFrom2Vectors(m.col(col), target);
}

Eigen::AngleAxis<double>
EigenHelper::nearestFrameOrthogonalToBaseFrame(Eigen::AngleAxis<double> const& orientation)
{
    Eigen::Matrix3d const r = orientation.toRotationMatrix();

    int row1 = 0;
    int col1 = 0;
    double value1 = 0.0;
    Eigen::Matrix3d const q1 = rotationToDominantDirection(r, row1, col1, value1);
    // In exact arithmetic, column col1 of r1 is now the signed base axis of row row1, and because
    // r1 is orthogonal, row row1 holds no other entry.
    Eigen::Matrix3d r1 = q1 * r;

    // Hide the aligned entry so that the second search picks another one;
    // its row and column hold only rounding noise besides it.
    r1(row1, col1) = 0.0;
    int row2 = 0;
    int col2 = 0;
    double value2 = 0.0;
    Eigen::Matrix3d const q2 = rotationToDominantDirection(r1, row2, col2, value2);
    // Restores the aligned entry as exactly +1 or -1. In exact arithmetic, q2 turns about that
    // same base axis, since both of the vectors it relates are orthogonal to it, so column col1
    // stays aligned and the last column follows by orthogonality.
    r1(row1, col1) = signOf(value1);

    Eigen::Matrix3d const r2 = q2 * r1;
    // The round trip through the quaternion leaves the angle in [0, pi].
    return angleAxisFromQuaternion(quaternionFromRotationMatrix(r2));
}

Eigen::AngleAxis<double> EigenHelper::randomAngleAxis()
{
    // Three draws in this order; each statement draws once.
    double const u = std::rand() / kRandMax;
    double const theta1 = kTwoPi * std::rand() / kRandMax;
    double const theta2 = kTwoPi * std::rand() / kRandMax;
    double const a = std::sqrt(1.0 - u);
    double const b = std::sqrt(u);
    // The constructor takes (w, x, y, z); because a^2 + b^2 = 1, q is a unit quaternion.
    Eigen::Quaterniond const q(a * std::sin(theta1), a * std::cos(theta1), b * std::sin(theta2),
                               b * std::cos(theta2));
    return angleAxisFromQuaternion(q);
}

Eigen::AngleAxis<double> EigenHelper::linearInterpolate(Eigen::AngleAxis<double> const& from,
                                                        Eigen::AngleAxis<double> const& to,
                                                        double t)
{
    Eigen::Quaterniond const qFrom = quaternionFromAngleAxis(from);
    // Inverse of `from`, formed by negating its angle.
    Eigen::Quaterniond const qFromInverse =
        quaternionFromAngleAxis(Eigen::AngleAxis<double>(-from.angle(), from.axis()));
    // Angle in [0, pi]: the turn takes the short way.
    Eigen::AngleAxis<double> delta =
        angleAxisFromQuaternion(quaternionFromAngleAxis(to) * qFromInverse);
    // Scaling only the angle keeps the axis fixed: t = 0 gives `from`, and t = 1 gives `to` up to
    // an equivalent angle-axis.
    delta.angle() *= t;
    return angleAxisFromQuaternion(quaternionFromAngleAxis(delta) * qFrom);
}

Eigen::Quaterniond EigenHelper::quaternionFromAngleAxis(Eigen::AngleAxis<double> const& rotation)
{
    // A rotation by the angle corresponds to a quaternion built from the half-angle.
    double const half = 0.5 * rotation.angle();
    double const s = std::sin(half);
    Eigen::Vector3d const& u = rotation.axis();
    return Eigen::Quaterniond(std::cos(half), u.x() * s, u.y() * s, u.z() * s);
}

Eigen::AngleAxis<double> EigenHelper::angleAxisFromQuaternion(Eigen::Quaterniond const& q)
{
    double const n = q.vec().norm();
    if (n == 0.0) {
        return Eigen::AngleAxis<double>(0.0, Eigen::Vector3d::UnitX());
    }
    // Using |w| takes whichever of q and -q has w >= 0, so the angle never exceeds pi. For
    // example, q = (-0.5, 0, 0, 0.866) gives angle 2 pi/3 about -z.
    double const angle = 2.0 * std::atan2(n, std::abs(q.w()));
    if (q.w() < 0.0) {
        return Eigen::AngleAxis<double>(angle, -q.vec() / n);
    }
    return Eigen::AngleAxis<double>(angle, q.vec() / n);
}
