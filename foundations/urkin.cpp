#include "urkin.h"

#include "inverse6r_sol_type.h"
#include "kinematics6r.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <QDebug>
#include <QString>

#include <array>
#include <cmath>
#include <limits>

namespace UR {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
// 2 pi + pi / 60: the joints turn 363 degrees either way.
constexpr double kDefaultJointLimit = 6.335545184739416;
// Joint 6 of a UR3 turns without end: -2^31 and 2^31 - 1 whole turns.
constexpr double kUr3Joint6Lower = -13493037704.522018;
constexpr double kUr3Joint6Upper = 13493037698.238832;
// Largest joint difference at which forwardAllCalibrated takes the analytic
// solution of the calibrated flange (5 degrees).
constexpr double kForwardAllJointTolerance = 0.08726646259971647;
// Shrink factor of a target position without analytic solution, and the
// number of times it is applied at most.
constexpr double kTargetShrink = 0.999;
constexpr int kTargetShrinkRetries = 100;

// The nominal lengths and offsets of one arm; all other a and d are zero.
struct NominalRow
{
    double a2;
    double a3;
    double d1;
    double d4;
    double d5;
    double d6;
};

NominalRow const* nominalRowG5(RobotType type)
{
    static constexpr NominalRow ur5{-0.425, -0.3922, 0.1625, 0.1333, 0.0997, 0.0996};
    static constexpr NominalRow ur10{-0.6127, -0.57155, 0.1807, 0.17415, 0.11985, 0.11655};
    static constexpr NominalRow ur3{-0.24355, -0.2132, 0.15185, 0.13105, 0.08535, 0.0921};
    static constexpr NominalRow ur16{-0.4784, -0.36, 0.1807, 0.17415, 0.11985, 0.11655};
    switch (type) {
    case RobotType::UR5:
        return &ur5;
    case RobotType::UR10:
        return &ur10;
    case RobotType::UR3:
        return &ur3;
    case RobotType::UR16:
        return &ur16;
    default:
        return nullptr;
    }
}

NominalRow const* nominalRowG3(RobotType type)
{
    static constexpr NominalRow ur5{-0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823};
    static constexpr NominalRow ur10{-0.612, -0.5723, 0.1273, 0.163941, 0.1157, 0.0922};
    static constexpr NominalRow ur3{-0.24365, -0.21325, 0.1519, 0.11235, 0.08535, 0.0819};
    switch (type) {
    case RobotType::UR5:
        return &ur5;
    case RobotType::UR10:
        return &ur10;
    case RobotType::UR3:
        return &ur3;
    default:
        return nullptr;
    }
}

// The name of a type or generation for the log: the table's name, or the
// number when the table has no row for the value.
QString typeLogName(RobotType type)
{
    std::string const* name = findRobotTypeName(type);
    return name ? QString::fromStdString(*name) : QString::number(static_cast<int>(type));
}

QString subTypeLogName(RobotSubType subType)
{
    std::string const* name = findRobotSubTypeName(subType);
    return name ? QString::fromStdString(*name) : QString::number(static_cast<int>(subType));
}

bool allFinite(double const* values, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

// A target transform: the rotation block and the position (the last row is
// not read by any solver).
bool finiteTransform(double const* T)
{
    return allFinite(T, 12);
}

using RowMajor4 = Kinematics::Matrix4dRowMajor;
using RowMajor6 = Kinematics::Matrix6dRowMajor;

void writeTransform(double* T, double r00, double r01, double r02, double x, double r10, double r11,
                    double r12, double y, double r20, double r21, double r22, double z)
{
    T[0] = r00;
    T[1] = r01;
    T[2] = r02;
    T[3] = x;
    T[4] = r10;
    T[5] = r11;
    T[6] = r12;
    T[7] = y;
    T[8] = r20;
    T[9] = r21;
    T[10] = r22;
    T[11] = z;
    T[12] = 0.0;
    T[13] = 0.0;
    T[14] = 0.0;
    T[15] = 1.0;
}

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

Kinematics::Kinematics(RobotType type, RobotSubType subType)
    : QObject(nullptr), robotType(type), robotSubType(subType), unCalibratedKinematics(this),
      inverseFunction(nullptr), inverseQNearFunction(nullptr), forwardFunction(nullptr),
      forwardAllFunction(nullptr), jacobianFunction(nullptr),
      setUnCalibratedHDParametersFunction(nullptr), valid(false)
{
    initJointLimits();
    setRobotSubTypeFunctions();
    currentParameters = nominalParameters;
    setCalibrationDependentFunctions();
}

Kinematics::~Kinematics()
{
    if (unCalibratedKinematics != this) {
        delete unCalibratedKinematics;
    }
}

void Kinematics::initJointLimits()
{
    for (unsigned int i = 0; i < 6; ++i) {
        jointMinimalLimits[i] = -kDefaultJointLimit;
        jointMaximalLimits[i] = kDefaultJointLimit;
    }
    if (robotType == RobotType::UR3) {
        jointMinimalLimits[5] = kUr3Joint6Lower;
        jointMaximalLimits[5] = kUr3Joint6Upper;
    }
}

void Kinematics::computeAlphaTrig(InternalHDParameters& set) const
{
    for (unsigned int i = 0; i < 6; ++i) {
        set.cosAlpha[i] = std::cos(set.alpha[i]);
        set.sinAlpha[i] = std::sin(set.alpha[i]);
    }
}

void Kinematics::setRobotSubTypeFunctions()
{
    setUnCalibratedHDParametersFunction = robotSubType == RobotSubType::G5
                                              ? &Kinematics::setUnCalibratedHDParametersG5
                                              : &Kinematics::setUnCalibratedHDParametersG3;
    setUnCalibratedHDParameters();
    if (valid && findRobotSubTypeName(robotSubType) == nullptr) {
        // A generation this software does not know may have other lengths
        // than the ones just written.
        qInfo() << "RobotSubType:" << subTypeLogName(robotSubType);
        valid = false;
    }
}

void Kinematics::setUnCalibratedHDParameters()
{
    (this->*setUnCalibratedHDParametersFunction)();
    nominalParameters.alpha = Vector6dDbl(kHalfPi, 0.0, 0.0, kHalfPi, -kHalfPi, 0.0);
    computeAlphaTrig(nominalParameters);
}

namespace {

bool writeNominalRow(NominalRow const* row, Kinematics::InternalHDParameters& set)
{
    if (row == nullptr) {
        return false;
    }
    set.a = Kinematics::Vector6dDbl(0.0, row->a2, row->a3, 0.0, 0.0, 0.0);
    set.d = Kinematics::Vector6dDbl(row->d1, 0.0, 0.0, row->d4, row->d5, row->d6);
    return true;
}

} // namespace

void Kinematics::setUnCalibratedHDParametersG5()
{
    valid = writeNominalRow(nominalRowG5(robotType), nominalParameters);
    if (!valid) {
        qInfo() << "RobotType:" << typeLogName(robotType);
    }
}

void Kinematics::setUnCalibratedHDParametersG3()
{
    valid = writeNominalRow(nominalRowG3(robotType), nominalParameters);
    if (!valid) {
        qInfo() << "RobotType:" << typeLogName(robotType);
    }
}

void Kinematics::setCalibrationDependentFunctions()
{
    if (unCalibratedKinematics == this) {
        inverseFunction = &Kinematics::inverseNotCalibrated;
        inverseQNearFunction = &Kinematics::inverseQNearNotCalibrated;
        forwardFunction = &Kinematics::forwardNotCalibrated;
        forwardAllFunction = &Kinematics::forwardAllNotCalibrated;
        jacobianFunction = &Kinematics::jacobianNotCalibrated;
    } else {
        inverseFunction = &Kinematics::inverseCalibrated;
        inverseQNearFunction = &Kinematics::inverseQNearCalibrated;
        forwardFunction = &Kinematics::forwardCalibrated;
        forwardAllFunction = &Kinematics::forwardAllCalibrated;
        jacobianFunction = &Kinematics::jacobianCalibrated;
    }
}

bool Kinematics::isCalibrated() const
{
    return forwardFunction == &Kinematics::forwardCalibrated;
}

// ---------------------------------------------------------------------------
// Configuration

void Kinematics::setTcpOffset(URPose const& offset)
{
    tcpOffset = offset;
    if (unCalibratedKinematics != this) {
        unCalibratedKinematics->setTcpOffset(tcpOffset);
    }
    emit tcpOffsetUpdated();
}

void Kinematics::setTcpOffset(URPose const& tcpPose, double const* q)
{
    setTcpOffset(findTcpOffset(tcpPose, q));
}

void Kinematics::setJointMinimalLimits(Vector6dDbl const& limits)
{
    jointMinimalLimits = limits;
    if (unCalibratedKinematics != this) {
        unCalibratedKinematics->jointMinimalLimits = jointMinimalLimits;
    }
}

void Kinematics::setJointMaximalLimits(Vector6dDbl const& limits)
{
    jointMaximalLimits = limits;
    if (unCalibratedKinematics != this) {
        unCalibratedKinematics->jointMaximalLimits = jointMaximalLimits;
    }
}

char const* Kinematics::robotTypeString() const
{
    std::string const* name = findRobotTypeName(robotType);
    return name ? name->c_str() : "Unknown";
}

char const* Kinematics::robotSubTypeString() const
{
    std::string const* name = findRobotSubTypeName(robotSubType);
    return name ? name->c_str() : "Unknown";
}

Kinematics::HDParameters Kinematics::getCurrentHDParameters() const
{
    HDParameters p;
    p.a = currentParameters.a;
    p.d = currentParameters.d;
    p.alpha = currentParameters.alpha;
    return p;
}

Kinematics::HDParameters Kinematics::getNominalHDParameters() const
{
    HDParameters p;
    p.a = nominalParameters.a;
    p.d = nominalParameters.d;
    p.alpha = nominalParameters.alpha;
    return p;
}

// ---------------------------------------------------------------------------
// Forward kinematics and Jacobian, dispatch

void Kinematics::forward(double const* q, double* T) const
{
    (this->*forwardFunction)(q, T);
}

void Kinematics::forward(double const* q, Matrix4dRowMajor& T) const
{
    (this->*forwardFunction)(q, T.data());
}

URPose Kinematics::forward(double const* q) const
{
    Matrix4dRowMajor T;
    (this->*forwardFunction)(q, T.data());
    return URPose(T);
}

void Kinematics::forward(double const* q, Eigen::Affine3d& T) const
{
    Matrix4dRowMajor M;
    (this->*forwardFunction)(q, M.data());
    T.matrix() = M;
}

URPose Kinematics::getToolFlangePose(double const* q) const
{
    return forward(q);
}

URPose Kinematics::getTcpPose(double const* q) const
{
    return URPose::poseTrans(forward(q), tcpOffset);
}

URPose Kinematics::findTcpOffset(URPose const& tcpPose, double const* q) const
{
    return URPose::poseTrans(URPose::poseInv(getToolFlangePose(q)), tcpPose);
}

void Kinematics::forwardAll(double const* q, double* T1, double* T2, double* T3, double* T4,
                            double* T5, double* T6) const
{
    (this->*forwardAllFunction)(q, T1, T2, T3, T4, T5, T6);
}

void Kinematics::jacobian(double const* q, double* J) const
{
    (this->*jacobianFunction)(q, J);
}

Kinematics::Matrix6dRowMajor Kinematics::jacobian(double const* q) const
{
    Matrix6dRowMajor J;
    (this->*jacobianFunction)(q, J.data());
    return J;
}

namespace {

// Sines and cosines of the joint angles, and of the sums q2 + q3 and
// q2 + q3 + q4 of the three parallel joints, in the order the closed forms
// below unpack them.
struct WristAngles
{
    double s1, c1, s2, c2, s3, c3, s4, c4, s5, c5;
    double c23, s23, c234, s234;
};

struct JointAngles
{
    double s1, c1, s2, c2, s3, c3, s4, c4, s5, c5, s6, c6;
    double c23, s23, c234, s234;
};

WristAngles wristAngles(double const* q)
{
    WristAngles a{};
    a.s1 = std::sin(q[0]), a.c1 = std::cos(q[0]);
    a.s2 = std::sin(q[1]), a.c2 = std::cos(q[1]);
    a.s3 = std::sin(q[2]), a.c3 = std::cos(q[2]);
    a.s4 = std::sin(q[3]), a.c4 = std::cos(q[3]);
    a.s5 = std::sin(q[4]), a.c5 = std::cos(q[4]);
    a.c23 = a.c2 * a.c3 - a.s2 * a.s3;
    a.s23 = a.s2 * a.c3 + a.c2 * a.s3;
    a.c234 = a.c23 * a.c4 - a.s23 * a.s4;
    a.s234 = a.s23 * a.c4 + a.c23 * a.s4;
    return a;
}

JointAngles jointAngles(double const* q)
{
    WristAngles const w = wristAngles(q);
    return {w.s1,  w.c1,  w.s2,  w.c2,  w.s3,   w.c3,   w.s4,          w.c4,
            w.s5,  w.c5,  std::sin(q[5]), std::cos(q[5]), w.c23, w.s23, w.c234, w.s234};
}

} // namespace

// ---------------------------------------------------------------------------
// Closed forms of the nominal arm (twists pi/2, 0, 0, pi/2, -pi/2, 0; only
// a2, a3, d1, d4, d5 and d6 are non-zero). Joints 2, 3 and 4 turn about
// parallel axes, so their angles enter as the sums q2 + q3 and q2 + q3 + q4,
// formed from the single angles' sines and cosines.

void Kinematics::forwardNotCalibrated(double const* q, double* T) const
{
    double const a2 = currentParameters.a[1];
    double const a3 = currentParameters.a[2];
    double const d1 = currentParameters.d[0];
    double const d4 = currentParameters.d[3];
    double const d5 = currentParameters.d[4];
    double const d6 = currentParameters.d[5];

    auto const [s1, c1, s2, c2, s3, c3, s4, c4, s5, c5, s6, c6, c23, s23, c234, s234] =
        jointAngles(q);

    // Columns 0 and 1 of frame 5 that frame 6 turns by q6.
    double const u0 = s1 * s5 + c1 * c5 * c234;
    double const u1 = s1 * c5 * c234 - c1 * s5;
    double const u2 = s234 * c5;

    double const x = d5 * c1 * s234 - d6 * s5 * c1 * c234 + d6 * c5 * s1 + d4 * s1 + a3 * c1 * c23 +
                     a2 * c1 * c2;
    double const y = d5 * s1 * s234 - d6 * s5 * s1 * c234 - d6 * c5 * c1 - d4 * c1 + a3 * s1 * c23 +
                     a2 * s1 * c2;
    double const z = d1 - d5 * c234 - d6 * s5 * s234 + a3 * s23 + a2 * s2;

    writeTransform(T, u0 * c6 - c1 * s234 * s6, -u0 * s6 - c1 * s234 * c6, s1 * c5 - c1 * s5 * c234,
                   x, u1 * c6 - s1 * s234 * s6, -u1 * s6 - s1 * s234 * c6,
                   -s1 * s5 * c234 - c1 * c5, y, u2 * c6 + c234 * s6, -u2 * s6 + c234 * c6,
                   -s5 * s234, z);
}

void Kinematics::forwardAllNotCalibrated(double const* q, double* T1, double* T2, double* T3,
                                         double* T4, double* T5, double* T6) const
{
    double const a2 = currentParameters.a[1];
    double const a3 = currentParameters.a[2];
    double const d1 = currentParameters.d[0];
    double const d4 = currentParameters.d[3];
    double const d5 = currentParameters.d[4];
    double const d6 = currentParameters.d[5];

    auto const [s1, c1, s2, c2, s3, c3, s4, c4, s5, c5, s6, c6, c23, s23, c234, s234] =
        jointAngles(q);

    writeTransform(T1, c1, 0.0, s1, 0.0, s1, 0.0, -c1, 0.0, 0.0, 1.0, 0.0, d1);

    double const z2 = d1 + a2 * s2;
    writeTransform(T2, c1 * c2, -c1 * s2, s1, a2 * c1 * c2, s1 * c2, -s1 * s2, -c1, a2 * s1 * c2,
                   s2, c2, 0.0, z2);

    // Reach of the arm in its vertical plane at frames 3 and 4.
    double const r3 = a2 * c2 + a3 * c23;
    double const z3 = z2 + a3 * s23;
    writeTransform(T3, c1 * c23, -c1 * s23, s1, c1 * r3, s1 * c23, -s1 * s23, -c1, s1 * r3, s23,
                   c23, 0.0, z3);

    double const x4 = c1 * r3 + d4 * s1;
    double const y4 = s1 * r3 - d4 * c1;
    writeTransform(T4, c1 * c234, s1, c1 * s234, x4, s1 * c234, -c1, s1 * s234, y4, s234, 0.0,
                   -c234, z3);

    double const x5 = x4 + d5 * c1 * s234;
    double const y5 = y4 + d5 * s1 * s234;
    double const z5 = z3 - d5 * c234;
    double const u0 = s1 * s5 + c1 * c5 * c234;
    double const u1 = s1 * c5 * c234 - c1 * s5;
    double const u2 = s234 * c5;
    double const w0 = s1 * c5 - c1 * s5 * c234;
    double const w1 = -s1 * s5 * c234 - c1 * c5;
    double const w2 = -s5 * s234;
    writeTransform(T5, u0, -c1 * s234, w0, x5, u1, -s1 * s234, w1, y5, u2, c234, w2, z5);

    writeTransform(T6, u0 * c6 - c1 * s234 * s6, -u0 * s6 - c1 * s234 * c6, w0, x5 + d6 * w0,
                   u1 * c6 - s1 * s234 * s6, -u1 * s6 - s1 * s234 * c6, w1, y5 + d6 * w1,
                   u2 * c6 + c234 * s6, -u2 * s6 + c234 * c6, w2, z5 + d6 * w2);
}

void Kinematics::jacobianNotCalibrated(double const* q, double* J) const
{
    double const a2 = currentParameters.a[1];
    double const a3 = currentParameters.a[2];
    double const d4 = currentParameters.d[3];
    double const d5 = currentParameters.d[4];
    double const d6 = currentParameters.d[5];

    auto const [s1, c1, s2, c2, s3, c3, s4, c4, s5, c5, c23, s23, c234, s234] =
        wristAngles(q);

    // The flange relative to the origins of frames 3 (= 4 in the arm plane)
    // and 2, and to the shoulder (frame 1): radial reach rho in the arm
    // plane, height h; the lateral offset d4 + d6 c5 is common to all.
    double const rhoWrist = d5 * s234 - d6 * s5 * c234;
    double const hWrist = -d5 * c234 - d6 * s5 * s234;
    double const rhoElbow = rhoWrist + a3 * c23;
    double const hElbow = hWrist + a3 * s23;
    double const rhoShoulder = rhoElbow + a2 * c2;
    double const hShoulder = hElbow + a2 * s2;
    double const lateral = d4 + d6 * c5;

    // Flange position in the base frame, up to d1 (which no column needs).
    double const px = c1 * rhoShoulder + s1 * lateral;
    double const py = s1 * rhoShoulder - c1 * lateral;

    Eigen::Map<RowMajor6> M(J);

    // Joint 1: axis z0 = (0, 0, 1).
    M.col(0) << -py, px, 0.0, 0.0, 0.0, 1.0;

    // Joints 2, 3, 4: axis (s1, -c1, 0); for r = c1 rho + s1 l, s1 rho - c1 l,
    // h the axis crossed with r is (-c1 h, -s1 h, rho).
    M.col(1) << -c1 * hShoulder, -s1 * hShoulder, rhoShoulder, s1, -c1, 0.0;
    M.col(2) << -c1 * hElbow, -s1 * hElbow, rhoElbow, s1, -c1, 0.0;
    M.col(3) << -c1 * hWrist, -s1 * hWrist, rhoWrist, s1, -c1, 0.0;

    // Joint 5: axis z4; the flange lies d6 along z5 from the wrist centre.
    Eigen::Vector3d const z4(c1 * s234, s1 * s234, -c234);
    Eigen::Vector3d const z5(s1 * c5 - c1 * s5 * c234, -s1 * s5 * c234 - c1 * c5, -s5 * s234);
    Eigen::Vector3d const v5 = z4.cross(d6 * z5);
    M.col(4) << v5, z4;

    // Joint 6 turns the flange about its own origin.
    M.col(5) << 0.0, 0.0, 0.0, z5;
}

// ---------------------------------------------------------------------------
// Calibrated model: the general DH chain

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
// Inverse kinematics

bool Kinematics::insideJointLimits(double const* q) const
{
    for (unsigned int i = 0; i < 6; ++i) {
        // Written so that a NaN joint counts as outside.
        if (!(jointMinimalLimits[i] <= q[i] && q[i] <= jointMaximalLimits[i])) {
            return false;
        }
    }
    return true;
}

bool Kinematics::remapJointsInsideJointLimits(Eigen::Vector6d& q, bool continueAfterFailure) const
{
    return Kinematics6R::remapJointsInsideJointLimits(jointMinimalLimits, jointMaximalLimits, q,
                                                      continueAfterFailure);
}

int Kinematics::inverse(double const* T, double* qSols, double q6Des) const
{
    return (this->*inverseFunction)(T, qSols, q6Des);
}

int Kinematics::inverse(Matrix4dRowMajor const& T, double* qSols, double q6Des) const
{
    return (this->*inverseFunction)(T.data(), qSols, q6Des);
}

int Kinematics::inverse(Eigen::Affine3d const& T, double* qSols, double q6Des) const
{
    Matrix4dRowMajor const M = T.matrix();
    return (this->*inverseFunction)(M.data(), qSols, q6Des);
}

int Kinematics::inverse(URPose const& pose, double* qSols, double q6Des) const
{
    // T() would turn a NaN rotation into the identity.
    if (!pose.allFinite()) {
        return 0;
    }
    Matrix4dRowMajor const M = pose.T();
    return (this->*inverseFunction)(M.data(), qSols, q6Des);
}

int Kinematics::inverse(double const* T, double const* qNear, double* qOut, double q6Des) const
{
    return (this->*inverseQNearFunction)(T, qNear, qOut, q6Des);
}

int Kinematics::inverse(Matrix4dRowMajor const& T, double const* qNear, double* qOut,
                        double q6Des) const
{
    return (this->*inverseQNearFunction)(T.data(), qNear, qOut, q6Des);
}

int Kinematics::inverse(Eigen::Affine3d const& T, double const* qNear, double* qOut,
                        double q6Des) const
{
    Matrix4dRowMajor const M = T.matrix();
    return (this->*inverseQNearFunction)(M.data(), qNear, qOut, q6Des);
}

int Kinematics::inverse(URPose const& pose, double const* qNear, double* qOut, double q6Des) const
{
    if (!pose.allFinite()) {
        return 0;
    }
    Matrix4dRowMajor const M = pose.T();
    return (this->*inverseQNearFunction)(M.data(), qNear, qOut, q6Des);
}

int Kinematics::getInverseFromToolFlangePose(URPose const& flangePose, double const* qNear,
                                             double* qOut, double q6Des) const
{
    return inverse(flangePose, qNear, qOut, q6Des);
}

int Kinematics::getInverseFromTcpPose(URPose const& tcpPose, double const* qNear, double* qOut,
                                      double q6Des) const
{
    if (!tcpPose.allFinite()) {
        return 0;
    }
    URPose const flangePose = URPose::poseTrans(tcpPose, URPose::poseInv(tcpOffset));
    return inverse(flangePose, qNear, qOut, q6Des);
}

int Kinematics::inverseNotCalibrated(double const* T, double* qSols, double q6Des) const
{
    if (!valid || !finiteTransform(T)) {
        return 0;
    }
    // The branch records the solver fills are not handed out; kept per
    // thread, they are built once and their lists reused, so that a solve
    // does not allocate.
    static thread_local Inverse6RSolType const selection(Inverse6RSolType::__anySolution,
                                                         Inverse6RSolType::__anySolution,
                                                         Inverse6RSolType::__anySolution);
    static thread_local std::array<Inverse6RSolType, 8> solTypes;
    double solutions[48];
    int const n = Kinematics6R::inverseNotCalibrated(currentParameters.a, currentParameters.d,
                                                     jointMinimalLimits, jointMaximalLimits, T,
                                                     selection, solutions, solTypes, q6Des);
    // Only solutions inside the joint limits are handed out.
    int count = 0;
    for (int k = 0; k < n && k < 8; ++k) {
        double const* s = solutions + 6 * k;
        if (insideJointLimits(s)) {
            for (int i = 0; i < 6; ++i) {
                qSols[6 * count + i] = s[i];
            }
            ++count;
        }
    }
    return count;
}

int Kinematics::inverseQNearNotCalibrated(double const* T, double const* qNear, double* qOut,
                                          double q6Des) const
{
    if (!valid || !finiteTransform(T) || !allFinite(qNear, 6)) {
        return 0;
    }
    static thread_local Inverse6RSolType solType; // discarded, see inverseNotCalibrated
    double q[6];
    int const result = Kinematics6R::inverseQNearNotCalibrated(
        currentParameters.a, currentParameters.d, jointMinimalLimits, jointMaximalLimits, T, qNear,
        q, solType, q6Des);
    if (result <= 0 || !insideJointLimits(q)) {
        return 0;
    }
    for (int i = 0; i < 6; ++i) {
        qOut[i] = q[i];
    }
    return result;
}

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

// ---------------------------------------------------------------------------
// Measures

namespace {

using Rows3 = Eigen::Matrix<double, 3, 6>;

Eigen::Matrix<double, 3, 1> singularValues3(Rows3 const& m)
{
    return Eigen::JacobiSVD<Rows3>(m).singularValues();
}

} // namespace

double Kinematics::cond(Matrix6dRowMajor const& J) const
{
    Eigen::Matrix<double, 6, 1> const s =
        Eigen::JacobiSVD<Eigen::Matrix<double, 6, 6>>(J).singularValues();
    return s[0] / s[5];
}

double Kinematics::rcond(Matrix6dRowMajor const& J) const
{
    return 1.0 / cond(J);
}

double Kinematics::sensitivityWorstCase(Matrix6dRowMajor const& J) const
{
    double const position = singularValues3(J.topRows<3>())[2];
    double const orientation = singularValues3(J.bottomRows<3>())[2];
    return position < orientation ? position : orientation;
}

double Kinematics::sensitivityPositionNormL2(Matrix6dRowMajor const& J) const
{
    return singularValues3(J.topRows<3>())[0];
}

double Kinematics::sensitivityOrientationNormL2(Matrix6dRowMajor const& J) const
{
    return singularValues3(J.bottomRows<3>())[0];
}

double Kinematics::sensitivityPositionInf(Matrix6dRowMajor const& J) const
{
    return J.topRows<3>().cwiseAbs().rowwise().sum().maxCoeff();
}

double Kinematics::sensitivityOrientationNormInf(Matrix6dRowMajor const& J) const
{
    return J.bottomRows<3>().cwiseAbs().rowwise().sum().maxCoeff();
}

double Kinematics::dexterity(Matrix6dRowMajor const& J) const
{
    Eigen::Matrix<double, 6, 6> const JtJ = J.transpose() * J;
    return JtJ.determinant();
}

double Kinematics::dexterity(double const* q) const
{
    return dexterity(jacobian(q));
}

Eigen::Vector6d Kinematics::jointRates(Eigen::Twist const& twist, double const* q) const
{
    Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>> const lu(jacobian(q));
    // The estimate is NaN for a Jacobian holding a NaN; that counts as
    // singular too.
    if (!(lu.rcond() >= std::numeric_limits<double>::epsilon())) {
        Eigen::Vector6d rates;
        rates.setConstant(std::numeric_limits<double>::quiet_NaN());
        return rates;
    }
    return Eigen::Vector6d(lu.solve(static_cast<Eigen::Vector6dBase const&>(twist)));
}

} // namespace UR
