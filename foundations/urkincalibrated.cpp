#include "urkin.h"

#include <Eigen/LU>

#include <cmath>

// The calibrated model: the general DH chain with the controller's deviations,
// its Jacobian, and the damped Newton inverse seeded by the nominal twin.

namespace UR {

namespace {

using RowMajor4 = Kinematics::Matrix4dRowMajor;
using RowMajor6 = Kinematics::Matrix6dRowMajor;

// Largest joint difference at which forwardAllCalibrated takes the analytic
// solution of the calibrated flange (5 degrees).
constexpr double kForwardAllJointTolerance = 0.08726646259971647;
// Shrink factor of a target position without analytic solution, and the
// number of times it is applied at most.
constexpr double kTargetShrink = 0.999;
constexpr int kTargetShrinkRetries = 100;

// The rotation vector of a unit quaternion with its angle in [0, pi]:
// angle 2 atan2(|v|, |w|), axis v / |v| negated when w < 0; zero for v = 0.
Eigen::Vector3d rotationVector(Eigen::Quaterniond const& q)
{
    double const n = q.vec().norm();
    if (n == 0.0) {
        return Eigen::Vector3d::Zero();
    }
    double const angle = 2.0 * std::atan2(n, std::abs(q.w()));
    double const scale = (q.w() < 0.0 ? -angle : angle) / n;
    return q.vec() * scale;
}

} // namespace

void Kinematics::setCalibration(UrCalibration const& newCalibration)
{
    calibration = newCalibration;
    currentParameters.a = nominalParameters.a + calibration.delta_a;
    currentParameters.d = nominalParameters.d + calibration.delta_d;
    currentParameters.alpha = nominalParameters.alpha + calibration.delta_alpha;
    computeAlphaTrig(currentParameters);
    createUnCalibratedKinematics();
    setCalibrationDependentFunctions();
}

void Kinematics::createUnCalibratedKinematics()
{
    Kinematics* twin = new Kinematics(robotType, robotSubType);
    if (unCalibratedKinematics != this) {
        delete unCalibratedKinematics;
    }
    unCalibratedKinematics = twin;
    twin->setTcpOffset(tcpOffset);
    twin->setJointMinimalLimits(jointMinimalLimits);
    twin->setJointMaximalLimits(jointMaximalLimits);
}

void Kinematics::calibratedFindIntermedParams(double const* q, ForwardVar& fv) const
{
    Matrix3dRowMajor R = Matrix3dRowMajor::Identity();
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    for (unsigned int i = 0; i < 6; ++i) {
        double const theta = q[i] + calibration.delta_theta[i];
        double const c = std::cos(theta);
        double const s = std::sin(theta);
        double const a = currentParameters.a[i];
        double const ca = currentParameters.cosAlpha[i];
        double const sa = currentParameters.sinAlpha[i];

        fv.jointAxes[i] = R.col(2);
        Eigen::Vector3d const link = R * Eigen::Vector3d(a * c, a * s, currentParameters.d[i]);
        fv.linkVectors[i] = link;
        p += link;
        fv.framePositions[i] = p;
        Matrix3dRowMajor A;
        A << c, -s * ca, s * sa, s, c * ca, -c * sa, 0.0, sa, ca;
        R = (R * A).eval();
        fv.frameRotations[i] = R;
    }
}

void Kinematics::calibratedFindJacobian(Matrix6dRowMajor& J, ForwardVar const& fv) const
{
    // r_i = p_6 - p_{i-1}: the sum of the link vectors from joint i on.
    Eigen::Vector3d r = Eigen::Vector3d::Zero();
    for (int i = 5; i >= 0; --i) {
        r += fv.linkVectors[i];
        Eigen::Vector3d const& z = fv.jointAxes[i];
        J.block<3, 1>(0, i) = z.cross(r);
        J.block<3, 1>(3, i) = z;
    }
}

namespace {

void transformFromChain(Kinematics::ForwardVar const& fv, RowMajor4& T)
{
    T.block<3, 3>(0, 0) = fv.frameRotations[5];
    T.block<3, 1>(0, 3) = fv.framePositions[5];
    T.row(3) << 0.0, 0.0, 0.0, 1.0;
}

} // namespace

void Kinematics::forwardCalibrated(double const* q, double* T) const
{
    ForwardVar fv;
    calibratedFindIntermedParams(q, fv);
    Eigen::Map<RowMajor4> M(T);
    RowMajor4 result;
    transformFromChain(fv, result);
    M = result;
}

void Kinematics::jacobianCalibrated(double const* q, double* J) const
{
    ForwardVar fv;
    calibratedFindIntermedParams(q, fv);
    Matrix6dRowMajor result;
    calibratedFindJacobian(result, fv);
    Eigen::Map<RowMajor6> out(J);
    out = result;
}

void Kinematics::jacobianAndForwardCalibrated(double const* q, Matrix6dRowMajor& J,
                                              Matrix4dRowMajor& T) const
{
    ForwardVar fv;
    calibratedFindIntermedParams(q, fv);
    calibratedFindJacobian(J, fv);
    transformFromChain(fv, T);
}

void Kinematics::jacobianAndForwardCalibrated(double const* q, double* J, double* T) const
{
    Matrix6dRowMajor Jm;
    Matrix4dRowMajor Tm;
    jacobianAndForwardCalibrated(q, Jm, Tm);
    Eigen::Map<RowMajor6> outJ(J);
    Eigen::Map<RowMajor4> outT(T);
    outJ = Jm;
    outT = Tm;
}

void Kinematics::jacobianAndForwardCalibrated(double const* q, Matrix6dRowMajor& J,
                                              URPose& flangePose) const
{
    Matrix4dRowMajor T;
    jacobianAndForwardCalibrated(q, J, T);
    flangePose = URPose(T);
}

void Kinematics::forwardAllCalibrated(double const* q, double* T1, double* T2, double* T3,
                                      double* T4, double* T5, double* T6) const
{
    forwardCalibrated(q, T6);
    double qa[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    int const found = unCalibratedKinematics->inverseQNearNotCalibrated(T6, q, qa, 0.0);
    bool close = found != 0;
    for (int i = 0; close && i < 6; ++i) {
        close = std::abs(q[i] - qa[i]) <= kForwardAllJointTolerance;
    }
    unCalibratedKinematics->forwardAllNotCalibrated(close ? qa : q, T1, T2, T3, T4, T5, T6);
}

// ---------------------------------------------------------------------------
// Newton inverse

int Kinematics::inverseCalibrated(double const* T, double* qSols, double /*q6Des*/) const
{
    if (!valid || !finiteTransform(T)) {
        return 0;
    }
    URPose target{Matrix4dRowMajor(Eigen::Map<Matrix4dRowMajor const>(T))};
    // Nine slots: up to eight analytic seeds, and the zero joints after them.
    double candidates[9 * 6] = {};
    int n = unCalibratedKinematics->inverse(target, candidates, 0.0);
    for (int retry = 0; n == 0 && retry < kTargetShrinkRetries; ++retry) {
        target.head<3>() *= kTargetShrink;
        n = unCalibratedKinematics->inverse(target, candidates, 0.0);
    }
    for (int k = 0; k <= n && k < 9; ++k) {
        if (inverseQNearCalibrated(T, candidates + 6 * k, qSols, 0.0) == 1) {
            return 1;
        }
    }
    return 0;
}

int Kinematics::inverseQNearCalibrated(double const* T, double const* qNear, double* qOut,
                                       double /*q6Des*/) const
{
    if (!valid || !finiteTransform(T) || !allFinite(qNear, 6)) {
        return 0;
    }
    Eigen::Map<Matrix4dRowMajor const> const target(T);
    Eigen::Vector3d const targetPosition = target.block<3, 1>(0, 3);
    // The target orientation as a unit quaternion; normalising makes a
    // slightly non-orthonormal rotation block count as the rotation nearest
    // to it, as the pose form of the target does.
    Eigen::Quaterniond const targetRotation =
        EigenHelper::quaternionFromRotationMatrix(target.block<3, 3>(0, 0)).normalized();

    Eigen::Vector6d q(qNear);
    remapJointsInsideJointLimits(q, true);

    ForwardVar fv;
    Matrix6dRowMajor J;
    for (int step = 0; step < __kInverseMaxSteps; ++step) {
        calibratedFindIntermedParams(q.data(), fv);
        calibratedFindJacobian(J, fv);

        // Pose error in the base frame: position difference, and the
        // rotation from the current to the target orientation as a rotation
        // vector with its angle in [0, pi].
        Eigen::Quaterniond const current =
            EigenHelper::quaternionFromRotationMatrix(fv.frameRotations[5]).normalized();
        Eigen::Vector6d e;
        e.head<3>() = targetPosition - fv.framePositions[5];
        e.tail<3>() = rotationVector(targetRotation * current.conjugate());

        double const errorSquared = e.squaredNorm();
        if (errorSquared < __kInverseTolerance * __kInverseTolerance) {
            if (!remapJointsInsideJointLimits(q, false) || !insideJointLimits(q.data())) {
                return 0;
            }
            for (int i = 0; i < 6; ++i) {
                qOut[i] = q[i];
            }
            return 1;
        }

        // Levenberg-Marquardt step with damping 0.5 |e|^2: always regular,
        // since a step is taken only while |e| >= 1e-5.
        Eigen::Matrix<double, 6, 6> M = J.transpose() * J;
        M.diagonal().array() += 0.5 * errorSquared;
        Eigen::Matrix<double, 6, 1> const b = J.transpose() * e;
        q += M.partialPivLu().solve(b);
    }
    return 0;
}

} // namespace UR
