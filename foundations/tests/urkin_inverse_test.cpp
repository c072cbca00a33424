/*
 * Tests the inverse kinematics of UR::Kinematics with and without a calibration, using helpers
 * from urkintestsupport. Most cases pick random joints, compute the forward pose, ask an inverse
 * form for that pose, and check the answer by running forward kinematics again against a
 * pose-error bound. Because of that check, a test holds whichever solution branch is chosen. The
 * nominal model's analytic all-solutions and seeded forms are covered, as is the calibrated
 * model's seeded iterative inverse. The calibrated cases check agreement with the nominal model at
 * zero deviations, joint offsets, replaced calibrations, convergence and unreachable targets.
 * Failing calls must return 0 and leave output buffers untouched.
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
// Inverse kinematics without calibration

TEST(KinematicsInverse, AnalyticSolutionsReproduceTheTarget)
{
    std::mt19937 rng(3);
    Kinematics const k(RobotType::UR5, RobotSubType::G5);
    for (int n = 0; n < 200; ++n) {
        Joints const q = randomJoints(rng, kPi);
        M4 const T = forwardOf(k, q.data());
        double sols[48];
        // sols holds up to 8 solutions of 6 joints each, 48 doubles. A random pose here must give
        // between 2 and 8 of them.
        int const count = k.inverse(T, sols, 0.0);
        ASSERT_GE(count, 2);
        ASSERT_LE(count, 8);
        bool found = false;
        for (int s = 0; s < count; ++s) {
            EXPECT_LT(poseError(forwardOf(k, sols + 6 * s), T), 1e-9);
            bool same = true;
            for (int i = 0; i < 6; ++i) {
                // remainder with 2π folds a joint difference into [-π, π], so a solution one turn
                // away from q still counts as q.
                double const d = std::remainder(sols[6 * s + i] - q[i], kTwoPi);
                same = same && std::abs(d) < 1e-7;
            }
            found = found || same;
        }
        EXPECT_TRUE(found);
        Joints out{};
        // With q itself as the seed, the seeded nominal form reports 2 and returns q's own
        // configuration.
        EXPECT_EQ(k.inverse(T, q.data(), out.data(), q[5]), 2);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(out[i], q[i], 1e-7);
        }
    }
}

// Every inverse form rejects a target holding a NaN or an infinity and
// leaves its output alone.
TEST(KinematicsInverse, NonFiniteTargetsHaveNoSolution)
{
    Joints const q{0.1, -1.0, 1.2, -0.4, 1.1, 0.3};
    for (bool withCalibration : {false, true}) {
        SCOPED_TRACE(withCalibration);
        Kinematics k(RobotType::UR5, RobotSubType::G5);
        if (withCalibration) {
            // A calibration of all-zero deltas still switches the model onto its calibrated path,
            // as isCalibrated shows in a later test.
            k.setCalibration(UR::UrCalibration());
        }
        M4 const good = forwardOf(k, q.data());
        URPose const goodPose = k.getToolFlangePose(q.data());
        // Elements 0 to 11 walk the top three rows of the 4×4 matrix, at row element/4 and column
        // element%4. For example, 6 is row 1, column 2.
        for (int element = 0; element < 12; ++element) {
            for (double bad : {kNaN, kInf, -kInf}) {
                M4 T = good;
                T(element / 4, element % 4) = bad;
                Eigen::Affine3d A;
                A.matrix() = T;
                double sols[48];
                // The outputs are pre-filled with 7, so any write by a failing call would show.
                std::fill(std::begin(sols), std::end(sols), 7.0);
                Joints out;
                out.fill(7.0);
                EXPECT_EQ(k.inverse(T, sols, 0.0), 0);
                EXPECT_EQ(k.inverse(T.data(), sols, 0.0), 0);
                EXPECT_EQ(k.inverse(A, sols, 0.0), 0);
                EXPECT_EQ(k.inverse(T, q.data(), out.data(), 0.0), 0);
                EXPECT_EQ(k.inverse(T.data(), q.data(), out.data(), 0.0), 0);
                // All six overloads are covered: matrix, raw matrix data and Affine3d, each with
                // and without a seed.
                EXPECT_EQ(k.inverse(A, q.data(), out.data(), 0.0), 0);
                for (double v : sols) {
                    ASSERT_EQ(v, 7.0);
                }
                for (double v : out) {
                    ASSERT_EQ(v, 7.0);
                }
            }
        }
        // A NaN in a pose's rotation must not be solved as the identity.
        for (int element = 0; element < 6; ++element) {
            URPose pose = goodPose;
            // Each of the six pose elements in turn is set to NaN. The rotation elements must not
            // be solved as if they were an identity.
            pose[element] = kNaN;
            Joints out;
            out.fill(7.0);
            double sols[48];
            EXPECT_EQ(k.inverse(pose, sols, 0.0), 0);
            EXPECT_EQ(k.inverse(pose, q.data(), out.data(), 0.0), 0);
            EXPECT_EQ(k.getInverseFromToolFlangePose(pose, q.data(), out.data(), 0.0), 0);
            EXPECT_EQ(k.getInverseFromTcpPose(pose, q.data(), out.data(), 0.0), 0);
            EXPECT_EQ(out[0], 7.0);
        }
        // A non-finite seed has no nearby solution either.
        Joints seed = q;
        // Only the seed is bad here; the target itself is fine.
        seed[3] = kInf;
        Joints out;
        out.fill(7.0);
        EXPECT_EQ(k.inverse(good, seed.data(), out.data(), 0.0), 0);
        EXPECT_EQ(out[0], 7.0);
        // The good target itself is solved.
        EXPECT_NE(k.inverse(good, q.data(), out.data(), 0.0), 0);
    }
}

// No inverse reports a solution with a joint outside the joint limits, even
// when the limits leave less than a turn and seeds lie at or beyond them.
TEST(KinematicsInverse, SolutionsStayInsideNarrowLimits)
{
    std::mt19937 rng(5);
    V6 const lower(-1.0, -3.0, -2.5, -3.5, 0.3, -0.2);
    // Every range is narrower than a full turn (for example, 0.4 for joint 6), so shifting a joint
    // by 2π cannot always bring it inside.
    V6 const upper(1.0, 0.0, 2.5, 0.5, 2.8, 0.2);
    for (bool withCalibration : {false, true}) {
        SCOPED_TRACE(withCalibration);
        Kinematics k(RobotType::UR10, RobotSubType::G5);
        k.setJointMinimalLimits(lower);
        k.setJointMaximalLimits(upper);
        if (withCalibration) {
            k.setCalibration(randomCalibration(rng));
        }
        int solved = 0;
        for (int n = 0; n < 300; ++n) {
            // Joints inside or a little beyond the limits.
            Joints q;
            for (unsigned int i = 0; i < 6; ++i) {
                // Joints are drawn up to 0.3 beyond each limit, so some targets are reachable only
                // outside the limits.
                q[i] = std::uniform_real_distribution<double>(lower[i] - 0.3, upper[i] + 0.3)(rng);
            }
            M4 const T = forwardOf(k, q.data());
            Joints seed = randomJoints(rng, 0.3);
            for (int i = 0; i < 6; ++i) {
                seed[i] += q[i];
            }
            Joints out;
            out.fill(7.0);
            int const r = k.inverse(T, seed.data(), out.data(), q[5]);
            // A success must lie inside the limits and reproduce the target within 1e-5. A failure
            // must leave out untouched.
            if (r != 0) {
                ++solved;
                EXPECT_TRUE(insideLimits(k, out.data()))
                    << out[0] << " " << out[1] << " " << out[2] << " " << out[3] << " " << out[4]
                    << " " << out[5];
                EXPECT_LT(poseError(forwardOf(k, out.data()), T), 1e-5);
            } else {
                EXPECT_EQ(out[0], 7.0);
            }
            double sols[48];
            // The all-solutions form must also drop every solution outside the limits.
            int const count = k.inverse(T, sols, 0.0);
            for (int s = 0; s < count; ++s) {
                EXPECT_TRUE(insideLimits(k, sols + 6 * s));
            }
        }
        // At least ten successes keep the limit checks from passing trivially.
        EXPECT_GT(solved, 10);
    }
}

// ---------------------------------------------------------------------------
// Calibrated model

TEST(KinematicsCalibrated, ZeroDeviationsGiveTheNominalModel)
{
    std::mt19937 rng(13);
    for (RobotSubType subType : {RobotSubType::G3, RobotSubType::G5}) {
        Kinematics const nominal(RobotType::UR5, subType);
        auto const k = calibrated(RobotType::UR5, subType);
        EXPECT_TRUE(k->isCalibrated());
        // The calibrated model keeps a separate uncalibrated twin.
        EXPECT_NE(k->getUnCalibratedKinematics(), k.get());
        for (int n = 0; n < 50; ++n) {
            Joints const q = randomJoints(rng, kPi);
            EXPECT_TRUE(forwardOf(*k, q.data()).isApprox(forwardOf(nominal, q.data()), 1e-14));
            EXPECT_TRUE((k->jacobian(q.data()) - nominal.jacobian(q.data())).isZero(1e-14));
            double a[6][16], b[6][16];
            k->forwardAll(q.data(), a[0], a[1], a[2], a[3], a[4], a[5]);
            nominal.forwardAll(q.data(), b[0], b[1], b[2], b[3], b[4], b[5]);
            for (int f = 0; f < 6; ++f) {
                // Frame poses are compared to 1e-9, looser than the 1e-14 used for the flange and
                // the Jacobian.
                EXPECT_TRUE((Eigen::Map<M4>(a[f]) - Eigen::Map<M4>(b[f])).isZero(1e-9));
            }
            Joints out{};
            URPose const tcp = k->getTcpPose(q.data());
            // The calibrated seeded form reports 1 on success.
            EXPECT_EQ(k->getInverseFromTcpPose(tcp, q.data(), out.data(), 0.0), 1);
        }
    }
}

TEST(KinematicsCalibrated, JointOffsetsShiftTheJoints)
{
    UR::UrCalibration c;
    c.delta_theta = V6(0.01, -0.02, 0.03, -0.04, 0.05, -0.06);
    auto const k = calibrated(RobotType::UR3, RobotSubType::G5, c);
    Kinematics const nominal(RobotType::UR3, RobotSubType::G5);
    Joints const q{0.4, -1.4, 1.1, -0.9, 1.3, 0.2};
    Joints shifted;
    for (int i = 0; i < 6; ++i) {
        // delta_theta adds to each joint angle, so the calibrated model at q equals the nominal
        // one at q plus delta_theta. For joint 1 that is 0.4 + 0.01 = 0.41.
        shifted[i] = q[i] + c.delta_theta[i];
    }
    EXPECT_TRUE(forwardOf(*k, q.data()).isApprox(forwardOf(nominal, shifted.data()), 1e-14));
    EXPECT_TRUE((k->jacobian(q.data()) - nominal.jacobian(shifted.data())).isZero(1e-14));
    // The DH lengths themselves are the nominal ones.
    EXPECT_EQ(k->getCurrentHDParameters().a, nominal.getCurrentHDParameters().a);
    // forwardAll: the nominal frames at the analytic solution of the
    // calibrated flange, here the shifted joints.
    double a[6][16], b[6][16];
    k->forwardAll(q.data(), a[0], a[1], a[2], a[3], a[4], a[5]);
    nominal.forwardAll(shifted.data(), b[0], b[1], b[2], b[3], b[4], b[5]);
    for (int f = 0; f < 6; ++f) {
        EXPECT_TRUE((Eigen::Map<M4>(a[f]) - Eigen::Map<M4>(b[f])).isZero(1e-9)) << f;
    }
    // Offsets beyond 5 degrees: the frames of the nominal model at q.
    c.delta_theta = V6(0.2, 0.0, 0.0, 0.0, 0.0, 0.0);
    // 0.2 rad exceeds 5 degrees (about 0.087 rad), so forwardAll falls back to the nominal frames
    // at q itself, to 1e-15.
    k->setCalibration(c);
    k->forwardAll(q.data(), a[0], a[1], a[2], a[3], a[4], a[5]);
    nominal.forwardAll(q.data(), b[0], b[1], b[2], b[3], b[4], b[5]);
    for (int f = 0; f < 6; ++f) {
        EXPECT_TRUE((Eigen::Map<M4>(a[f]) - Eigen::Map<M4>(b[f])).isZero(1e-15)) << f;
    }
}

TEST(KinematicsCalibrated, SecondCalibrationReplacesTheFirst)
{
    UR::UrCalibration first;
    first.delta_a = V6(0.0, 0.01, -0.02, 0.0, 0.0, 0.0);
    first.delta_d = V6(0.001, 0.0, 0.0, 0.002, 0.0, 0.003);
    UR::UrCalibration second;
    second.delta_a = V6(0.0, -0.005, 0.0, 0.0, 0.0, 0.0);
    second.delta_alpha = V6(0.0, 0.001, 0.0, 0.0, 0.0, 0.0);
    Kinematics k(RobotType::UR10, RobotSubType::G3);
    Kinematics::HDParameters const nominal = k.getCurrentHDParameters();
    k.setCalibration(first);
    // The second calibration replaces the first rather than adding to it. d stays nominal because
    // the second one has no delta_d, although the first did.
    k.setCalibration(second);
    Kinematics::HDParameters const p = k.getCurrentHDParameters();
    EXPECT_EQ(p.a, nominal.a + second.delta_a);
    EXPECT_EQ(p.d, nominal.d);
    EXPECT_EQ(p.alpha, nominal.alpha + second.delta_alpha);
    // The nominal parameters and the twin keep the uncalibrated lengths.
    EXPECT_EQ(k.getNominalHDParameters().a, nominal.a);
    EXPECT_EQ(k.getCalibration().delta_a, second.delta_a);
    Kinematics const* twin = k.getUnCalibratedKinematics();
    EXPECT_EQ(twin->getCurrentHDParameters().a, nominal.a);
    EXPECT_FALSE(twin->isCalibrated());
}

TEST(KinematicsCalibrated, NewtonInverseConvergesNearRandomSeeds)
{
    std::mt19937 rng(17);
    struct Arm
    {
        RobotType type;
        RobotSubType subType;
    } const arms[] = {{RobotType::UR5, RobotSubType::G5},
                      {RobotType::UR10, RobotSubType::G3},
                      {RobotType::UR3, RobotSubType::G5},
                      {RobotType::UR16, RobotSubType::G5}};
    for (auto const& arm : arms) {
        auto const k = calibrated(arm.type, arm.subType, randomCalibration(rng));
        int converged = 0;
        int const cases = 300;
        for (int n = 0; n < cases; ++n) {
            Joints const q = randomJoints(rng, kPi);
            // Stay away from the singular configurations, where the Jacobian
            // cannot lead the iteration.
            M6 const J = k->jacobian(q.data());
            // An rcond below 1e-2 marks a near-singular configuration, and that case is skipped.
            if (k->rcond(J) < 1e-2) {
                continue;
            }
            M4 const T = forwardOf(*k, q.data());
            // The seed lies within 0.05 of q on each joint.
            Joints seed = randomJoints(rng, 0.05);
            for (int i = 0; i < 6; ++i) {
                seed[i] += q[i];
            }
            Joints out{};
            // Every non-singular case must converge, and the inverse reports 1.
            ASSERT_EQ(k->inverse(T, seed.data(), out.data(), 0.0), 1) << n;
            ++converged;
            EXPECT_LT(poseError(forwardOf(*k, out.data()), T), 1e-5);
            EXPECT_TRUE(insideLimits(*k, out.data()));
            // The same solution: a pose error below 1e-5 allows joint errors
            // up to 1e-5 over the smallest singular value (here >= 1e-2).
            for (int i = 0; i < 6; ++i) {
                EXPECT_NEAR(out[i], q[i], 2e-3);
            }
        }
        // More than half of the random cases must be non-singular, so the checks cover enough
        // ground.
        EXPECT_GT(converged, cases / 2);
    }
}

TEST(KinematicsCalibrated, SeedThatSolvesIsReturnedAsItIs)
{
    auto const k = calibrated(RobotType::UR5, RobotSubType::G5);
    Joints const q{0.3, -1.1, 1.4, -0.6, 1.2, 0.9};
    URPose const tcp = k->getTcpPose(q.data());
    Joints out{};
    // A seed that already solves the pose comes back bit for bit. q6Des, here 123, does not move
    // it.
    EXPECT_EQ(k->getInverseFromTcpPose(tcp, q.data(), out.data(), 123.0), 1);
    EXPECT_EQ(out, q);

    // A seed one turn above the limit of joint 6 is moved in by a turn.
    Joints high = q;
    // The seed is pushed one turn above joint 6's upper limit.
    high[5] += kTwoPi;
    ASSERT_GT(high[5], k->getJointMaximalLimits()[5]);
    EXPECT_EQ(k->getInverseFromTcpPose(tcp, high.data(), out.data(), 0.0), 1);
    // Subtracting the turn rounds, so the result only needs to lie within 1e-15 of q[5].
    EXPECT_NEAR(out[5], q[5], 1e-15);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i], q[i]);
    }
}

TEST(KinematicsCalibrated, UnreachableTargetLeavesTheOutputAlone)
{
    auto const k = calibrated(RobotType::UR5, RobotSubType::G5);
    Joints const q{0.3, -1.1, 1.4, -0.6, 1.2, 0.9};
    URPose target = k->getToolFlangePose(q.data());
    // The flange is moved to a point 2.0 from the origin along the diagonal, keeping the
    // orientation of q.
    target.head<3>() = Eigen::Vector3d(1.2, 1.2, 1.2).normalized() * 2.0;
    Joints out;
    out.fill(-4.0);
    EXPECT_EQ(k->getInverseFromToolFlangePose(target, q.data(), out.data(), 0.0), 0);
    for (double v : out) {
        EXPECT_EQ(v, -4.0);
    }
    double sols[48];
    std::fill(std::begin(sols), std::end(sols), -4.0);
    EXPECT_EQ(k->inverse(target, sols, 0.0), 0);
    for (double v : sols) {
        EXPECT_EQ(v, -4.0);
    }
}

TEST(KinematicsCalibrated, AllSolutionsInverseRefinesTheTwinsSolutions)
{
    std::mt19937 rng(19);
    auto const k = calibrated(RobotType::UR10, RobotSubType::G5, randomCalibration(rng));
    int solved = 0;
    for (int n = 0; n < 100; ++n) {
        Joints const q = randomJoints(rng, kPi);
        M4 const T = forwardOf(*k, q.data());
        double sols[48];
        double other[48];
        int const r = k->inverse(T, sols, 0.0);
        EXPECT_EQ(k->inverse(T, other, 2.5), r); // q6Des plays no part
        // When the calibrated all-solutions form reports 1, the first six values hold the refined
        // solution. It must reproduce the target and match the other call exactly.
        if (r == 1) {
            ++solved;
            EXPECT_LT(poseError(forwardOf(*k, sols), T), 1e-5);
            EXPECT_TRUE(insideLimits(*k, sols));
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(sols[i], other[i]);
            }
        }
    }
    // Over 90 of 100 random targets must be solved.
    EXPECT_GT(solved, 90);

    // A target a little beyond the nominal reach (upper arm and forearm 5 mm
    // longer, fully stretched): the seeds come from a target pulled toward
    // the base.
    UR::UrCalibration longer;
    longer.delta_a = V6(0.0, -0.005, -0.005, 0.0, 0.0, 0.0);
    auto const l = calibrated(RobotType::UR10, RobotSubType::G5, longer);
    // Elbow straight and the wrist link across the arm, so that neither
    // wrist branch brings the wrist closer to the shoulder.
    Joints const stretched{0.3, -0.3, 0.0, 0.0, 1.2, 0.0};
    M4 const T = forwardOf(*l, stretched.data());
    double nominalSols[48];
    // The uncalibrated twin finds no analytic solution for a target beyond its nominal reach.
    EXPECT_EQ(l->getUnCalibratedKinematics()->inverse(T, nominalSols, 0.0), 0);
    double sols[48];
    // The calibrated model still solves that target, because its seeds come from a target pulled
    // toward the base.
    EXPECT_EQ(l->inverse(T, sols, 0.0), 1);
    EXPECT_LT(poseError(forwardOf(*l, sols), T), 1e-5);
}

} // namespace
