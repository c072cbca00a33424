#include "urkin.h"

#include "inverse6r_sol_type.h"
#include "kinematics6r.h"

#include <array>
#include <cmath>

// The nominal model: closed forms of the forward kinematics, the frames and
// the Jacobian, and the analytic inverse through UR::Kinematics6R.

namespace UR {

namespace {

using RowMajor4 = Kinematics::Matrix4dRowMajor;
using RowMajor6 = Kinematics::Matrix6dRowMajor;

void writeTransform(double* T, double r00, double r01, double r02, double x, double r10, double r11,
                    double r12, double y, double r20, double r21, double r22, double z)
{
    double const values[16] = {r00, r01, r02, x, r10, r11, r12, y,
                               r20, r21, r22, z, 0.0, 0.0, 0.0, 1.0};
    for (int i = 0; i < 16; ++i) {
        T[i] = values[i];
    }
}

} // namespace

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

// The six non-zero lengths of the nominal arm.
struct NominalLengths
{
    double a2, a3, d1, d4, d5, d6;
};

NominalLengths nominalLengths(Kinematics::InternalHDParameters const& p)
{
    return {p.a[1], p.a[2], p.d[0], p.d[3], p.d[4], p.d[5]};
}

JointAngles jointAngles(double const* q)
{
    WristAngles const w = wristAngles(q);
    return {w.s1, w.c1, w.s2,           w.c2,           w.s3,  w.c3,  w.s4,   w.c4,
            w.s5, w.c5, std::sin(q[5]), std::cos(q[5]), w.c23, w.s23, w.c234, w.s234};
}

} // namespace

// ---------------------------------------------------------------------------
// Closed forms of the nominal arm (twists pi/2, 0, 0, pi/2, -pi/2, 0; only
// a2, a3, d1, d4, d5 and d6 are non-zero). Joints 2, 3 and 4 turn about
// parallel axes, so their angles enter as the sums q2 + q3 and q2 + q3 + q4,
// formed from the single angles' sines and cosines.

void Kinematics::forwardNotCalibrated(double const* q, double* T) const
{
    auto const [a2, a3, d1, d4, d5, d6] = nominalLengths(currentParameters);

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
    auto const [a2, a3, d1, d4, d5, d6] = nominalLengths(currentParameters);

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
    auto const [a2, a3, d1, d4, d5, d6] = nominalLengths(currentParameters);

    auto const [s1, c1, s2, c2, s3, c3, s4, c4, s5, c5, c23, s23, c234, s234] = wristAngles(q);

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
// Analytic inverse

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

} // namespace UR
