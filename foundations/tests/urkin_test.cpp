/*
 * Unit tests of the UR kinematics model, built on the urkintest support helpers (Joints,
 * forwardOf, randomJoints, randomCalibration and the matrix aliases). The nominal model is checked
 * against tabulated flange positions and DH rows for each type and generation, including pairs
 * that have no parameters and how they are logged. Further tests cover joint limits, TCP offsets,
 * and the uncalibrated twin that a calibrated model keeps in step with its offset and limits. The
 * remaining tests cover the Jacobian's structure and array forms, and the numeric measures
 * (condition, sensitivity, dexterity, joint rates) on hand-built and real arm Jacobians.
 */
#include "urkintestsupport.h"

#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

using testlog::LogCapture;

namespace {

using namespace urkintest;

// ---------------------------------------------------------------------------
// Nominal model

TEST(KinematicsModel, FlangeAtZeroJoints)
{
    // At zero joints both generations share the rotation in expected, a quarter turn about base x,
    // so the pose's rotation vector is (π/2, 0, 0); only the position differs.
    struct Row
    {
        RobotSubType subType;
        double x, y, z;
    } const rows[] = {
        {RobotSubType::G3, -0.81725, -0.19145, -0.005491},
        {RobotSubType::G5, -0.8172, -0.2329, 0.0628},
    };
    // Value-initialisation makes all six joints zero.
    Joints const q{};
    for (auto const& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.subType));
        Kinematics const k(RobotType::UR5, row.subType);
        M4 const T = forwardOf(k, q.data());
        // A bound of 1e-15 demands that the closed form reproduce the table almost to the last
        // bit.
        EXPECT_NEAR(T(0, 3), row.x, 1e-15);
        EXPECT_NEAR(T(1, 3), row.y, 1e-15);
        EXPECT_NEAR(T(2, 3), row.z, 1e-15);
        M4 expected;
        expected << 1, 0, 0, row.x, 0, 0, -1, row.y, 0, 1, 0, row.z, 0, 0, 0, 1;
        EXPECT_TRUE(T.isApprox(expected, 1e-14)) << T;
        URPose const pose = k.getToolFlangePose(q.data());
        EXPECT_NEAR(pose[3], kPi / 2, 1e-15);
        EXPECT_NEAR(pose[4], 0.0, 1e-15);
        EXPECT_NEAR(pose[5], 0.0, 1e-15);
    }
}

// Only a2, a3, d1, d4, d5 and d6 vary per row; the other a and d entries are zero and alpha is the
// same for every row. UR5 with G1, G2 or Invalid gets the G3 lengths and is still valid.
TEST(KinematicsModel, ParameterRowsPerTypeAndGeneration)
{
    struct Row
    {
        RobotType type;
        RobotSubType subType;
        bool valid;
        std::array<double, 6> row; // a2 a3 d1 d4 d5 d6
    } const rows[] = {
        {RobotType::UR5, RobotSubType::G5, true, {-0.425, -0.3922, 0.1625, 0.1333, 0.0997, 0.0996}},
        {RobotType::UR10,
         RobotSubType::G5,
         true,
         {-0.6127, -0.57155, 0.1807, 0.17415, 0.11985, 0.11655}},
        {RobotType::UR3,
         RobotSubType::G5,
         true,
         {-0.24355, -0.2132, 0.15185, 0.13105, 0.08535, 0.0921}},
        {RobotType::UR16,
         RobotSubType::G5,
         true,
         {-0.4784, -0.36, 0.1807, 0.17415, 0.11985, 0.11655}},
        {RobotType::UR5,
         RobotSubType::G3,
         true,
         {-0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823}},
        {RobotType::UR5,
         RobotSubType::G1,
         true,
         {-0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823}},
        {RobotType::UR5,
         RobotSubType::G2,
         true,
         {-0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823}},
        {RobotType::UR5,
         RobotSubType::Invalid,
         true,
         {-0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823}},
        {RobotType::UR10,
         RobotSubType::G3,
         true,
         {-0.612, -0.5723, 0.1273, 0.163941, 0.1157, 0.0922}},
        {RobotType::UR3,
         RobotSubType::G3,
         true,
         {-0.24365, -0.21325, 0.1519, 0.11235, 0.08535, 0.0819}},
        {RobotType::UR16, RobotSubType::G3, false, {0, 0, 0, 0, 0, 0}},
        {RobotType::Invalid, RobotSubType::G5, false, {0, 0, 0, 0, 0, 0}},
        {static_cast<RobotType>(9), RobotSubType::G5, false, {0, 0, 0, 0, 0, 0}},
        // A generation this software does not know: the lengths of the
        // common rule, but not trusted.
        {RobotType::UR5,
         static_cast<RobotSubType>(7),
         false,
         {-0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(r.type) << " " << static_cast<int>(r.subType));
        Kinematics const k(r.type, r.subType);
        Kinematics::HDParameters const p = k.getCurrentHDParameters();
        EXPECT_EQ(k.isValid(), r.valid);
        // Exact equality is used, so the parameters must be stored as the table numbers, not
        // computed from them.
        EXPECT_EQ(p.a, V6(0.0, r.row[0], r.row[1], 0.0, 0.0, 0.0));
        EXPECT_EQ(p.d, V6(r.row[2], 0.0, 0.0, r.row[3], r.row[4], r.row[5]));
        EXPECT_EQ(p.alpha, V6(kPi / 2, 0.0, 0.0, kPi / 2, -kPi / 2, 0.0));
        EXPECT_FALSE(k.isCalibrated());
        // An uncalibrated model is its own uncalibrated twin.
        EXPECT_EQ(k.getUnCalibratedKinematics(), &k);
    }
}

// Each unsupported pair logs exactly one info line naming the field at fault; out-of-range values
// appear as their number in the log, while the string getters return "Unknown".
TEST(KinematicsModel, MissingParametersAreLoggedAndNeverThrow)
{
    struct Row
    {
        RobotType type;
        RobotSubType subType;
        char const* line;
        char const* typeName;
        char const* subTypeName;
    } const rows[] = {
        {RobotType::UR16, RobotSubType::G3, "RobotType: \"UR16\"", "UR16", "G3"},
        {RobotType::Invalid, RobotSubType::G5, "RobotType: \"Invalid\"", "Invalid", "G5"},
        {static_cast<RobotType>(42), RobotSubType::G5, "RobotType: \"42\"", "Unknown", "G5"},
        {RobotType::UR10, static_cast<RobotSubType>(-5), "RobotSubType: \"-5\"", "UR10", "Unknown"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.line);
        LogCapture log;
        Kinematics const k(r.type, r.subType);
        ASSERT_EQ(log.infoLines().size(), 1u);
        EXPECT_EQ(log.infoLines()[0], r.line);
        EXPECT_STREQ(k.robotTypeString(), r.typeName);
        EXPECT_STREQ(k.robotSubTypeString(), r.subTypeName);
        EXPECT_FALSE(k.isValid());
    }
    LogCapture log;
    Kinematics const good(RobotType::UR10, RobotSubType::G5);
    // messages() covers every level, so a supported pair must log nothing at all.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_STREQ(good.robotTypeString(), "UR10");
    EXPECT_STREQ(good.robotSubTypeString(), "G5");
}

// An invalid model finds no inverse, with or without a default calibration.
TEST(KinematicsModel, ModelWithoutParametersFindsNoInverse)
{
    Joints const q{0.1, -1.0, 1.2, -0.4, 1.1, 0.3};
    for (bool withCalibration : {false, true}) {
        Kinematics k(RobotType::UR16, RobotSubType::G3);
        if (withCalibration) {
            k.setCalibration(UR::UrCalibration());
        }
        M4 const T = forwardOf(k, q.data());
        // Room for eight six-joint solutions.
        double sols[48];
        Joints out{};
        EXPECT_EQ(k.inverse(T, sols, 0.0), 0);
        EXPECT_EQ(k.inverse(T, q.data(), out.data(), 0.0), 0);
        // When no solution is found, the single-solution form leaves its output untouched, still
        // all zero.
        EXPECT_EQ(out, Joints{});
    }
}

TEST(KinematicsModel, DefaultJointLimits)
{
    double const limit = 6.335545184739416;
    // This limit is one full turn plus π/60, that is 3 degrees.
    EXPECT_DOUBLE_EQ(limit, 2 * kPi + kPi / 60);
    for (RobotType type : {RobotType::UR5, RobotType::UR10, RobotType::UR16, RobotType::UR3}) {
        Kinematics const k(type, RobotSubType::G5);
        for (unsigned int i = 0; i < 6; ++i) {
            // Joint 6 of the UR3 is the one exception, with its own pair of limits.
            bool const endless = type == RobotType::UR3 && i == 5;
            EXPECT_EQ(k.getJointMinimalLimits()[i], endless ? -13493037704.522018 : -limit);
            EXPECT_EQ(k.getJointMaximalLimits()[i], endless ? 13493037698.238832 : limit);
        }
    }
}

// Without an offset the TCP and flange poses coincide. The form of setTcpOffset that takes joints
// treats tcp as the TCP pose wanted at q, as the check after it shows.
TEST(KinematicsModel, TcpOffset)
{
    Kinematics k(RobotType::UR10, RobotSubType::G5);
    int emitted = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&k, &Kinematics::tcpOffsetUpdated, &context, [&emitted] { ++emitted; });
    Joints const q{0.3, -1.2, 1.5, -0.9, -1.4, 2.0};
    EXPECT_EQ(k.getTcpPose(q.data()), k.getToolFlangePose(q.data()));

    URPose const tcp(0.3, -0.5, 0.4, 0.5, -1.9, 0.7);
    // This call must emit tcpOffsetUpdated exactly once.
    k.setTcpOffset(tcp, q.data());
    EXPECT_EQ(emitted, 1);
    URPose const reached = k.getTcpPose(q.data());
    EXPECT_TRUE(reached.isApprox(tcp, 1e-12)) << reached.transpose();

    // The inverse of the TCP pose gives back the joints.
    Joints out{};
    EXPECT_EQ(k.getInverseFromTcpPose(tcp, q.data(), out.data(), q[5]), 2);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(out[i], q[i], 1e-9);
    }
}

// setCalibration creates a separate twin that inherits the offset, limits, type and generation.
// Later setters on the calibrated model are forwarded to that twin.
TEST(KinematicsModel, TwinFollowsOffsetAndLimits)
{
    Kinematics k(RobotType::UR5, RobotSubType::G5);
    URPose const offset(0.0, 0.0, 0.15, 0.0, 0.0, 0.3);
    k.setTcpOffset(offset);
    V6 const lower(-3, -3, -3, -3, -3, -3);
    k.setJointMinimalLimits(lower);
    k.setCalibration(UR::UrCalibration());
    Kinematics const* twin = k.getUnCalibratedKinematics();
    ASSERT_NE(twin, &k);
    EXPECT_TRUE(k.isCalibrated());
    EXPECT_FALSE(twin->isCalibrated());
    EXPECT_EQ(twin->getTcpOffset(), offset);
    EXPECT_EQ(twin->getJointMinimalLimits(), lower);
    EXPECT_EQ(twin->getRobotType(), RobotType::UR5);
    EXPECT_EQ(twin->getRobotSubType(), RobotSubType::G5);

    int modelSignals = 0;
    int twinSignals = 0;
    QObject context; // the lambdas below end with it, before the locals they use
    QObject::connect(&k, &Kinematics::tcpOffsetUpdated, &context, [&] {
        // The twin has its offset already when the model reports its own.
        EXPECT_EQ(twinSignals, 1);
        ++modelSignals;
    });
    QObject::connect(twin, &Kinematics::tcpOffsetUpdated, &context, [&] { ++twinSignals; });
    URPose const other(0.01, 0.02, 0.2, 0.1, 0.2, 0.3);
    k.setTcpOffset(other);
    EXPECT_EQ(modelSignals, 1);
    EXPECT_EQ(twinSignals, 1);
    EXPECT_EQ(twin->getTcpOffset(), other);

    V6 const upper(1, 2, 3, 4, 5, 6);
    k.setJointMaximalLimits(upper);
    // Both limit setters propagate, not only the maximum.
    k.setJointMinimalLimits(-upper);
    EXPECT_EQ(twin->getJointMaximalLimits(), upper);
    EXPECT_EQ(twin->getJointMinimalLimits(), -upper);
}

// In the nominal G3 UR5, joint 1 turns about base z and joints 2 to 4 are parallel, sharing the
// axis (sin q1, -cos q1, 0). Column 6 has an exactly zero linear part, since the reference point
// lies on joint 6's axis.
TEST(KinematicsModel, JacobianStructure)
{
    std::mt19937 rng(7);
    Kinematics const k(RobotType::UR5, RobotSubType::G3);
    for (int n = 0; n < 20; ++n) {
        Joints q = randomJoints(rng, kPi);
        M6 const J = k.jacobian(q.data());
        double const s1 = std::sin(q[0]), c1 = std::cos(q[0]);
        EXPECT_TRUE((J.block<3, 1>(3, 0).isApprox(Eigen::Vector3d(0, 0, 1))));
        for (int col = 1; col <= 3; ++col) {
            EXPECT_TRUE((J.block<3, 1>(3, col).isApprox(Eigen::Vector3d(s1, -c1, 0), 1e-15)));
        }
        EXPECT_TRUE((J.block<3, 1>(0, 5).isZero(0.0)));
        // Joint 6 turns the flange in place: nothing else depends on it.
        q[5] += 1.234;
        // Exact equality: q6 must not enter any entry of the matrix.
        EXPECT_EQ(k.jacobian(q.data()), J);
        // The array form is the same matrix in row order.
        double raw[36];
        k.jacobian(q.data(), raw);
        // Mapping raw as M6 only matches if the array form writes rows in the same order as M6
        // stores them.
        EXPECT_EQ(Eigen::Map<M6>(raw), J);
    }
}

// Every forward overload must give the very same matrix; only the URPose form is compared
// approximately.
TEST(KinematicsModel, FrameAndTransformForms)
{
    Kinematics const k(RobotType::UR3, RobotSubType::G5);
    Joints const q{0.4, -0.7, 1.9, 0.2, -2.5, 1.0};
    M4 const T = forwardOf(k, q.data());
    double raw[16];
    k.forward(q.data(), raw);
    EXPECT_EQ(Eigen::Map<M4>(raw), T);
    Eigen::Affine3d affine;
    k.forward(q.data(), affine);
    EXPECT_EQ(M4(affine.matrix()), T);
    EXPECT_TRUE(k.forward(q.data()).isApprox(URPose(T)));

    double frames[6][16];
    k.forwardAll(q.data(), frames[0], frames[1], frames[2], frames[3], frames[4], frames[5]);
    // The last joint frame is the flange itself.
    EXPECT_TRUE(Eigen::Map<M4>(frames[5]).isApprox(T, 1e-15));
    for (auto const& frame : frames) {
        Eigen::Map<M4 const> F(frame);
        EXPECT_EQ(F.row(3), Eigen::RowVector4d(0, 0, 0, 1));
        Eigen::Matrix3d const R = F.block<3, 3>(0, 0);
        // Each frame must have an orthonormal rotation block and the homogeneous bottom row.
        EXPECT_TRUE((R * R.transpose()).isIdentity(1e-15));
    }
}

// ---------------------------------------------------------------------------
// Measures

TEST(KinematicsMeasures, KnownMatrix)
{
    // The singular values are 5, 4, 3, 2, 1 and 0.5, so cond = 5 / 0.5 = 10 and rcond = 0.1. The
    // position rows give an L2 norm of 3, the orientation rows 5, and det = 1·(-2)·3·(-4)·5·0.5 =
    // 60, so the dexterity is 3600.
    Kinematics const k(RobotType::UR5, RobotSubType::G5);
    M6 J = M6::Zero();
    J.diagonal() << 1, -2, 3, -4, 5, 0.5;
    EXPECT_NEAR(k.cond(J), 10.0, 1e-14);
    EXPECT_NEAR(k.rcond(J), 0.1, 1e-15);
    EXPECT_NEAR(k.sensitivityWorstCase(J), 0.5, 1e-15);
    EXPECT_NEAR(k.sensitivityPositionNormL2(J), 3.0, 1e-15);
    EXPECT_NEAR(k.sensitivityOrientationNormL2(J), 5.0, 1e-15);
    EXPECT_NEAR(k.dexterity(J), 3600.0, 1e-9);

    // Infinity norms: the largest sum of magnitudes of a row.
    M6 R = M6::Zero();
    R.row(1) << 1, -2, 0.5, 0, 0, 0;
    R.row(2) << 0, 0, -3, 0, 0, 0;
    R.row(4) << -1, -1, -1, -1, -1, 0.25;
    // Position rows: row 1 sums to 1 + 2 + 0.5 = 3.5, which beats row 2's 3. Orientation rows: row
    // 4 sums to 5 · 1 + 0.25 = 5.25.
    EXPECT_EQ(k.sensitivityPositionInf(R), 3.5);
    EXPECT_EQ(k.sensitivityOrientationNormInf(R), 5.25);
    // Position rows of rank two: the worst case is 0.
    EXPECT_NEAR(k.sensitivityWorstCase(R), 0.0, 1e-15);
}

TEST(KinematicsMeasures, ArmJacobian)
{
    Kinematics const k(RobotType::UR10, RobotSubType::G5);
    Joints q{0.2, -1.1, 1.3, -0.8, 1.2, 0.4};
    M6 const J = k.jacobian(q.data());
    double const det = J.determinant();
    // The tolerance is relative to det², since det varies with the configuration.
    EXPECT_NEAR(k.dexterity(J), det * det, 1e-12 * det * det);
    EXPECT_EQ(k.dexterity(q.data()), k.dexterity(J));
    // cond and rcond must be exact reciprocals.
    EXPECT_NEAR(k.cond(J) * k.rcond(J), 1.0, 1e-15);
    EXPECT_GT(k.rcond(J), 1e-3);

    // Wrist singularity: joints 4 and 6 aligned.
    q[4] = 0.0;
    EXPECT_NEAR(k.rcond(k.jacobian(q.data())), 0.0, 1e-15);
    EXPECT_GT(k.cond(k.jacobian(q.data())), 1e15);
}

// jointRates solves J · rates = twist, so multiplying back must reproduce the twist. The check
// runs on both the nominal model and a calibrated one.
TEST(KinematicsMeasures, JointRatesAndSingularSolve)
{
    for (bool withCalibration : {false, true}) {
        Kinematics k(RobotType::UR5, RobotSubType::G5);
        if (withCalibration) {
            // Twists as designed, so that the arm keeps its singularities.
            std::mt19937 rng(11);
            UR::UrCalibration c = randomCalibration(rng);
            c.delta_alpha = V6();
            k.setCalibration(c);
        }
        Joints q{0.5, -1.3, 1.7, -1.1, 1.0, -0.6};
        Eigen::Twist const twist(Eigen::Vector6d(0.1, -0.05, 0.02, 0.3, -0.2, 0.1));
        Eigen::Vector6d const rates = k.jointRates(twist, q.data());
        ASSERT_TRUE(rates.allFinite());
        Eigen::Vector6d const back = k.jacobian(q.data()) * rates;
        EXPECT_TRUE(back.isApprox(twist, 1e-12)) << back.transpose();

        // Singular Jacobians: wrist (q5 = 0), stretched elbow (q3 = 0).
        for (int joint : {4, 2}) {
            Joints s = q;
            s[joint] = 0.0;
            if (withCalibration) {
                // The calibrated arm is singular where its own q5 (or q3)
                // plus the joint offset is zero.
                s[joint] = -k.getCalibration().delta_theta[joint];
            }
            Eigen::Vector6d const r = k.jointRates(twist, s.data());
            // At a singular configuration the rates come back non-finite rather than as a
            // least-squares approximation.
            EXPECT_FALSE(r.allFinite()) << joint << ": " << r.transpose();
        }
        // Non-finite joints give non-finite rates too.
        Joints bad = q;
        bad[1] = kNaN;
        // A NaN joint must not yield finite rates.
        EXPECT_FALSE(k.jointRates(twist, bad.data()).allFinite());
    }
}

} // namespace
