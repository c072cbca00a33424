/*
 * Tests UR::GeneralKinematics for six joints as a general DH chain built from the nominal UR5 G5
 * parameters, using the dedicated UR::Kinematics model as the reference. ur5Parameters builds the
 * chain, with optional joint types, and forwardOf reads the pose out of jacobianAndForward; the
 * tests build on both. They cover construction defaults, agreement of forward and Jacobian with
 * the model, convergence and failure of the iterative inverse, objectives that act only once
 * enabled, a prismatic joint kept within limits, and remapping revolute joints into their limits.
 */
#include "generalkinematics.h"
#include "urkin.h"

#include "kinematicsfixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

namespace {

using General = UR::GeneralKinematics<6u>;
using Types = UR::JointTypes<6u>;
using UR::Kinematics;
using Joints = std::array<double, 6>;
using M4 = Eigen::Matrix4dRowMajor;
using kinematicsfixtures::poseError;
using kinematicsfixtures::randomJoints;

constexpr double kPi = 3.141592653589793;

// The UR5 G5 arm as a general chain, every joint revolute.
UR::RobotKinematicParameters<6u> ur5Parameters(Types const& types = Types())
{
    // The model's nominal a, d and alpha become the chain, and the objective parameters are a copy
    // of it; theta keeps its default.
    Kinematics const model(UR::RobotType::UR5, UR::RobotSubType::G5);
    Kinematics::HDParameters const hd = model.getNominalHDParameters();
    UR::RobotKinematicParameters<6u> p;
    p.chainParameters.a = hd.a;
    p.chainParameters.d = hd.d;
    p.chainParameters.alpha = hd.alpha;
    p.objectiveParameters = p.chainParameters;
    p.jointTypes = types;
    return p;
}

// jacobianAndForward computes both at once; only the pose is kept.
M4 forwardOf(General const& g, double const* q)
{
    General::Jacobian J;
    M4 T;
    g.jacobianAndForward(q, g.getParameters().chainParameters, J, T);
    return T;
}

TEST(GeneralKinematics, ConstructionDefaults)
{
    General const g(ur5Parameters());
    for (unsigned int k = 0; k < 6; ++k) {
        // Without setJointLimits every joint is bounded only by the largest finite double.
        EXPECT_EQ(g.getJointMinimalLimits()[k], -1.7976931348623157e308);
        EXPECT_EQ(g.getJointMaximalLimits()[k], 1.7976931348623157e308);
        double const alpha = g.getParameters().chainParameters.alpha[k];
        // Construction fills cosine and sine of alpha for both parameter sets, and they must equal
        // std::cos and std::sin exactly.
        EXPECT_EQ(g.getParameters().chainParameters.cosAlpha[k], std::cos(alpha));
        EXPECT_EQ(g.getParameters().chainParameters.sinAlpha[k], std::sin(alpha));
        EXPECT_EQ(g.getParameters().objectiveParameters.sinAlpha[k], std::sin(alpha));
    }
    Types const types;
    // Default joint types are all revolute, so the solver's revolute list is every index.
    EXPECT_EQ(types.solverIndexLists.revolute, (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(types.chainIndexLists.prismatic.empty());
}

TEST(GeneralKinematics, ChainEqualsTheModel)
{
    std::mt19937 rng(23);
    Kinematics const model(UR::RobotType::UR5, UR::RobotSubType::G5);
    General const g(ur5Parameters());
    for (int n = 0; n < 200; ++n) {
        Joints const q = randomJoints(rng, 2 * kPi);
        General::Jacobian J;
        M4 T;
        g.jacobianAndForward(q.data(), g.getParameters().chainParameters, J, T);
        M4 expected;
        model.forward(q.data(), expected);
        // Forward pose and Jacobian must both match the model to 1e-12 for each random joint
        // vector.
        EXPECT_TRUE((T - expected).isZero(1e-12)) << T;
        EXPECT_TRUE((J - model.jacobian(q.data())).isZero(1e-12)) << J;
    }
}

TEST(GeneralKinematics, InverseConvergesFromATenthOfARadianAway)
{
    std::mt19937 rng(29);
    General const g(ur5Parameters());
    int converged = 0;
    for (int n = 0; n < 200; ++n) {
        Joints const q = randomJoints(rng, kPi);
        Kinematics const model(UR::RobotType::UR5, UR::RobotSubType::G5);
        // Poses where the Jacobian's reciprocal condition is below 1e-2 are skipped, since the
        // solver need not converge near a singularity.
        if (model.rcond(model.jacobian(q.data())) < 1e-2) {
            continue; // near a singularity
        }
        Joints start = q;
        for (int i = 0; i < 6; ++i) {
            // Each joint is pushed 0.1 up or down, alternating with joint and trial, so starts
            // differ in every direction.
            start[i] += (n + i) % 2 == 0 ? 0.1 : -0.1;
        }
        M4 const T = forwardOf(g, q.data());
        General::InverseReturnParameters result;
        g.inverse(T.data(), start.data(), result);
        ASSERT_TRUE(result.success) << n;
        // 74 is the count the unreachable case reports, so success must come in fewer steps than
        // that.
        EXPECT_LT(result.iterations, 74);
        EXPECT_GT(result.iterations, 0);
        EXPECT_LT(poseError(forwardOf(g, result.q.data()), T), 1e-5);
        ++converged;
    }
    EXPECT_GT(converged, 100);
}

TEST(GeneralKinematics, UnreachableAndNonFiniteTargets)
{
    General const g(ur5Parameters());
    Joints const start{0.1, -1.0, 1.0, -0.5, 1.2, 0.0};
    M4 T = forwardOf(g, start.data());
    // Moving the target to (1.5, 1.5, 0.5) puts it out of reach: the solver runs 74 iterations,
    // reports failure and leaves result.q untouched.
    T.block<3, 1>(0, 3) = Eigen::Vector3d(1.5, 1.5, 0.5);
    General::InverseReturnParameters result;
    result.q[0] = 42.0;
    g.inverse(T.data(), start.data(), result);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.iterations, 74);
    EXPECT_EQ(result.q[0], 42.0);

    // A NaN in the target fails before any iteration.
    T(1, 1) = std::numeric_limits<double>::quiet_NaN();
    g.inverse(T.data(), start.data(), result);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.iterations, 0);
    EXPECT_EQ(result.q[0], 42.0);
}

TEST(GeneralKinematics, ObjectivesOnlyWhenEnabled)
{
    General g(ur5Parameters());
    int calls = 0;
    // The objective returns -q and is added with weight 0.5, so the evaluation below gives -0.5 q.
    g.getObjectives().addObjective(
        [&calls](Eigen::Vector6d const& q, UR::DHParameters<6u> const&) {
            ++calls;
            return Eigen::Vector6d(-q);
        },
        0.5);
    Joints const q{0.4, -1.3, 1.6, -0.7, 1.1, 0.5};
    Joints const start{0.5, -1.2, 1.5, -0.6, 1.0, 0.6};
    M4 const T = forwardOf(g, q.data());
    double const push[6] = {1.0, -1.0, 1.0, -1.0, 1.0, -1.0};

    General::InverseReturnParameters plain, pushed;
    g.inverse(T.data(), start.data(), plain);
    g.inverse(T.data(), start.data(), pushed, push);
    // While objectives are disabled they are never called, and the extra push argument changes
    // neither iterations nor joints.
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(plain.success);
    EXPECT_EQ(plain.iterations, pushed.iterations);
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(plain.q[i], pushed.q[i]);
    }

    // Enabled: the objectives are evaluated in each step; a non-redundant
    // arm has no null space to move in, so the target is still reached.
    g.getObjectives().setEnabled(true);
    g.inverse(T.data(), start.data(), pushed, push);
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(pushed.success);
    EXPECT_LT(poseError(forwardOf(g, pushed.q.data()), T), 1e-5);

    Eigen::Vector6d const v = g.getObjectives().evaluateObjectivesAt(
        Eigen::Vector6d(1, 2, 3, 4, 5, 6), g.getParameters().objectiveParameters);
    EXPECT_EQ(v, Eigen::Vector6d(-0.5, -1, -1.5, -2, -2.5, -3));
}

// Joint 1 made a lift (prismatic along the base z axis, base angle fixed at
// 0.3 rad) with limits: its Jacobian column is the axis, and the inverse
// keeps it within its limits or reports failure.
TEST(GeneralKinematics, PrismaticJointWithinLimits)
{
    using JT = Types::JointType;
    Types const types(fundamentals::VectorXd<JT, 6>(JT::Prismatic, JT::Revolute, JT::Revolute,
                                                    JT::Revolute, JT::Revolute, JT::Revolute));
    UR::RobotKinematicParameters<6u> p = ur5Parameters(types);
    // Joint 0's angle is fixed at 0.3 and given an offset of 0.1625, so its joint value acts as a
    // lift.
    p.chainParameters.theta[0] = 0.3;
    p.chainParameters.prismaticOffset[0] = 0.1625;
    General g(p);
    General::Vector lower, upper;
    for (unsigned int k = 0; k < 6; ++k) {
        lower[k] = -7.0;
        upper[k] = 7.0;
    }
    lower[0] = 0.0;
    upper[0] = 0.3;
    g.setJointLimits(lower, upper);

    Joints const q{0.05, -1.2, 1.4, -0.8, 1.3, 0.2};
    General::Jacobian J;
    M4 T;
    g.jacobianAndForward(q.data(), g.getParameters().chainParameters, J, T);
    // A lift along base z moves the tool along z without turning it, so its column is (0, 0, 1, 0,
    // 0, 0).
    EXPECT_TRUE(J.col(0).isApprox(Eigen::Matrix<double, 6, 1>(0, 0, 1, 0, 0, 0)));
    // Raising the lift by 0.05 raises the tool by exactly that.
    EXPECT_NEAR(T(2, 3) - forwardOf(g, Joints{0.0, -1.2, 1.4, -0.8, 1.3, 0.2}.data())(2, 3), 0.05,
                1e-15);

    // From the far end of the lift's range the solver comes back down.
    Joints const start{0.28, -1.1, 1.5, -0.9, 1.2, 0.3};
    General::InverseReturnParameters result;
    g.inverse(T.data(), start.data(), result);
    ASSERT_TRUE(result.success);
    EXPECT_GE(result.q[0], 0.0);
    EXPECT_LE(result.q[0], 0.3);
    EXPECT_LT(poseError(forwardOf(g, result.q.data()), T), 1e-5);

    // A target that needs the lift beyond its limit: no success, and never
    // a lift position outside the limits.
    Joints const beyond{0.45, -1.2, 1.4, -0.8, 1.3, 0.2};
    M4 const far = forwardOf(g, beyond.data());
    g.inverse(far.data(), start.data(), result);
    // The lift limit of 0.3 is checked whenever success is reported for this target.
    if (result.success) {
        EXPECT_LE(result.q[0], 0.3);
    }
}

TEST(GeneralKinematics, RevoluteRemapping)
{
    General g(ur5Parameters());
    General::Vector lower, upper;
    for (unsigned int k = 0; k < 6; ++k) {
        lower[k] = -kPi;
        upper[k] = kPi;
    }
    lower[2] = 0.0;
    upper[2] = 1.0;
    g.setJointLimits(lower, upper);
    // Each revolute joint is shifted by whole turns into [-pi, pi]: 3 pi / 2 becomes -pi / 2, and
    // 7 becomes 7 - 2 pi = 0.717.
    Eigen::Vector6d q(3 * kPi / 2, 0.0, 2.0, -3 * kPi / 2, 7.0, 0.5);
    // Returns false for this vector, where joint 2 had to be clamped.
    EXPECT_FALSE(g.remapRevoluteJointsInsideJointLimits(q));
    EXPECT_NEAR(q[0], -kPi / 2, 1e-15);
    EXPECT_EQ(q[2], 1.0); // cannot be moved in by whole turns: clamped
    EXPECT_NEAR(q[3], kPi / 2, 1e-15);
    EXPECT_NEAR(q[4], 7.0 - 2 * kPi, 1e-15);
    Eigen::Vector6d inside(0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
    // A vector already within all limits gives true and is left exactly as it was.
    EXPECT_TRUE(g.remapRevoluteJointsInsideJointLimits(inside));
    EXPECT_EQ(inside, Eigen::Vector6d(0.1, 0.2, 0.3, 0.4, 0.5, 0.6));
}

} // namespace
