// The kinematics model checked against an independent library: every arm
// is built as a KDL chain from the same DH parameters (rotation about z by
// theta, translation d along z, translation a along x, rotation about x by
// alpha per joint) and the flange transform, the frames and the Jacobian are
// compared for nominal and calibrated models.

#include "kinematicsfixtures.h"
#include "urkin.h"

#include <gtest/gtest.h>

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/frames.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>

namespace {

using UR::Kinematics;
using UR::RobotSubType;
using UR::RobotType;
using M4 = Kinematics::Matrix4dRowMajor;
using M6 = Kinematics::Matrix6dRowMajor;

// Tolerance for the largest absolute difference of any matrix entry, taken over all 300 samples of
// one arm.
constexpr double kPi = 3.141592653589793;
constexpr double kTolerance = 1e-9;

// One parameter set under test; the name is only the SCOPED_TRACE label, so a failure names the
// arm it came from.
struct Arm
{
    RobotType type;
    RobotSubType subType;
    char const* name;
};

// The seven parameter sets.
Arm const kArms[] = {
    {RobotType::UR5, RobotSubType::G5, "UR5 G5"}, {RobotType::UR10, RobotSubType::G5, "UR10 G5"},
    {RobotType::UR3, RobotSubType::G5, "UR3 G5"}, {RobotType::UR16, RobotSubType::G5, "UR16 G5"},
    {RobotType::UR5, RobotSubType::G3, "UR5 G3"}, {RobotType::UR10, RobotSubType::G3, "UR10 G3"},
    {RobotType::UR3, RobotSubType::G3, "UR3 G3"},
};

// The test parameter; its integer value also offsets the random seed, so each variant draws its
// own reproducible joint sequence.
enum class Deviation
{
    Nominal,     // uncalibrated model, closed forms
    ZeroDeltas,  // calibrated with all deviations zero, general chain
    RandomDeltas // calibrated with random deviations
};

// Passes the two spread arguments to the fixture unchanged; only the RandomDeltas case calls it
// here.
UR::UrCalibration randomCalibration(std::mt19937& rng)
{
    return kinematicsfixtures::randomCalibration(rng, 5e-3, 1e-2);
}

// The chain of the nominal parameters of the type and generation plus the
// deviations, built from the tables' numbers independently of the model.
KDL::Chain kdlChain(Kinematics::HDParameters const& nominal, UR::UrCalibration const& c)
{
    // The KDL Segment composes its pose as RotZ(q) * tip, so each joint angle is followed by the
    // fixed DH steps built below.
    KDL::Chain chain;
    for (unsigned int i = 0; i < 6; ++i) {
        double const a = nominal.a[i] + c.delta_a[i];
        double const d = nominal.d[i] + c.delta_d[i];
        double const alpha = nominal.alpha[i] + c.delta_alpha[i];
        // RotZ(delta_theta) sits right after the joint rotation, so it adds to the joint angle: q
        // = 0.3 and delta_theta = 0.01 give an effective turn of 0.31.
        KDL::Frame const tip = KDL::Frame(KDL::Rotation::RotZ(c.delta_theta[i])) *
                               KDL::Frame(KDL::Vector(0.0, 0.0, d)) *
                               KDL::Frame(KDL::Vector(a, 0.0, 0.0)) *
                               KDL::Frame(KDL::Rotation::RotX(alpha));
        // The joint axis is the segment's z axis, which matches the theta rotation of the DH
        // convention.
        chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), tip));
    }
    return chain;
}

// Both sides of each comparison are M4, so maxDifference can compare their raw data entry by entry
// in the same storage order.
M4 toMatrix(KDL::Frame const& f)
{
    M4 m;
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col) {
            m(r, col) = f.M(r, col);
        }
        m(r, 3) = f.p(r);
    }
    // The bottom row is written explicitly, so the forward check also compares the homogeneous
    // row.
    m.row(3) << 0.0, 0.0, 0.0, 1.0;
    return m;
}

// Largest absolute element difference over n doubles; it gives 0 when n is 0.
double maxDifference(double const* a, double const* b, int n)
{
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

class KinematicsAgainstKdl : public testing::TestWithParam<Deviation>
{
};

TEST_P(KinematicsAgainstKdl, ForwardFramesAndJacobian)
{
    // Reseeding with the parameter keeps each variant reproducible while giving it different
    // samples.
    std::mt19937 rng(20240601u + static_cast<unsigned int>(GetParam()));
    // The range covers two full turns each way, so angles beyond ±π are exercised too.
    std::uniform_real_distribution<double> joint(-2 * kPi, 2 * kPi);
    for (Arm const& arm : kArms) {
        SCOPED_TRACE(arm.name);
        Kinematics k(arm.type, arm.subType);
        // In a TEST body an ASSERT returns, so an invalid arm stops the remaining arms as well.
        ASSERT_TRUE(k.isValid());
        // c stays default-constructed for Nominal and ZeroDeltas; only Nominal skips
        // setCalibration and keeps the model's closed forms.
        UR::UrCalibration c;
        if (GetParam() == Deviation::RandomDeltas) {
            c = randomCalibration(rng);
        }
        if (GetParam() != Deviation::Nominal) {
            k.setCalibration(c);
        }
        // Only the nominal numbers come from the model; the deviations are applied here by KDL, so
        // a calibration error in the model cannot cancel out on both sides.
        KDL::Chain const chain = kdlChain(k.getNominalHDParameters(), c);
        KDL::ChainFkSolverPos_recursive fk(chain);
        KDL::ChainJntToJacSolver jacSolver(chain);

        double worstForward = 0.0;
        double worstJacobian = 0.0;
        double worstFrame = 0.0;
        // Worst errors are accumulated and checked once after the loop, so each arm reports a
        // single failure at most.
        for (int n = 0; n < 300; ++n) {
            KDL::JntArray q(6);
            std::array<double, 6> qa;
            for (unsigned int i = 0; i < 6; ++i) {
                qa[i] = q(i) = joint(rng);
            }
            KDL::Frame flange;
            // A negative return is a KDL error code; without a segment number the solver gives the
            // frame at the end of the chain, the flange.
            ASSERT_GE(fk.JntToCart(q, flange), 0);
            M4 const expected = toMatrix(flange);
            M4 T;
            k.forward(qa.data(), T);
            worstForward = std::max(worstForward, maxDifference(T.data(), expected.data(), 16));

            // KDL fills this with linear rows first, then angular rows, expressed in the base
            // frame with the reference point at the chain's end; the model must use the same
            // layout to match.
            KDL::Jacobian jac(6);
            ASSERT_GE(jacSolver.JntToJac(q, jac), 0);
            M6 expectedJ;
            for (int r = 0; r < 6; ++r) {
                for (int col = 0; col < 6; ++col) {
                    expectedJ(r, col) = jac(r, col);
                }
            }
            M6 const J = k.jacobian(qa.data());
            worstJacobian = std::max(worstJacobian, maxDifference(J.data(), expectedJ.data(), 36));

            // The closed-form frames of a nominal model, frame by frame.
            if (GetParam() == Deviation::Nominal) {
                // Each of the six outputs is a 16-double array, compared as raw memory against the
                // row-major M4.
                double frames[6][16];
                k.forwardAll(qa.data(), frames[0], frames[1], frames[2], frames[3], frames[4],
                             frames[5]);
                for (int f = 0; f < 6; ++f) {
                    KDL::Frame frame;
                    // Segment number f + 1 asks for the frame after the first f + 1 segments, so
                    // frames[0] is compared with the tip of segment one.
                    ASSERT_GE(fk.JntToCart(q, frame, f + 1), 0);
                    M4 const e = toMatrix(frame);
                    worstFrame = std::max(worstFrame, maxDifference(frames[f], e.data(), 16));
                }
            }
        }
        EXPECT_LT(worstForward, kTolerance);
        EXPECT_LT(worstJacobian, kTolerance);
        // worstFrame is only updated for Nominal, so for the calibrated variants this check passes
        // on its initial 0.
        EXPECT_LT(worstFrame, kTolerance);
    }
}

// The name generator gives readable test suffixes; the return after the switch covers any value
// outside the three cases.
INSTANTIATE_TEST_SUITE_P(Deviations, KinematicsAgainstKdl,
                         testing::Values(Deviation::Nominal, Deviation::ZeroDeltas,
                                         Deviation::RandomDeltas),
                         [](testing::TestParamInfo<Deviation> const& info) {
                             switch (info.param) {
                             case Deviation::Nominal:
                                 return std::string("Nominal");
                             case Deviation::ZeroDeltas:
                                 return std::string("CalibratedZero");
                             case Deviation::RandomDeltas:
                                 return std::string("CalibratedRandom");
                             }
                             return std::string("Unknown");
                         });

} // namespace
