// The force node's construction, set-up, cycle, admittance law, stiffness
// machinery, limits and joint stage, each checked on small fixtures; the
// closed-loop behaviour is in forcenode_closedloop_test.cpp.

#include "baseforceframe.h"
#include "forcenode.h"
#include "logcapture.h"
#include "motionforceframe.h"
#include "simulatedarm.h"
#include "toolforceframe.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

namespace {

using simarm::Vec6;
using UR::ForceNode;
using UR::ForceNodeZOZudParameters;
using UR::URPose;
using Flags = fundamentals::VectorXd<bool, 6u>;

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Vec6 const kStartJoints(0.0, -1.57, 1.57, -1.57, -1.57, 0.0);

bool allFinite(Vec6 const& v)
{
    for (unsigned i = 0; i < 6; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

void expectNear(Vec6 const& actual, Vec6 const& expected, double tol)
{
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tol) << "element " << i;
    }
}

Vec6 all(double x)
{
    return Vec6(x, x, x, x, x, x);
}

// A node on the nominal UR5 G5 model, without a primary client.
struct NodeFixture
{
    explicit NodeFixture(bool calibrated = false)
        : kinematics(simarm::ur5(calibrated)), node(1, nullptr, kinematics)
    {}

    // One cycle at the joints q with a reference target and a tool wrench.
    void cycle(Vec6 const& q, URPose const& reference, Vec6 const& wrench = Vec6())
    {
        in.q = q;
        in.tcpPose = kinematics->getTcpPose(q.data()).toVector6dDbl();
        in.wrench = wrench;
        out.q = q;
        out.tcpPose = reference.toVector6dDbl();
        node.exec(in, out);
    }

    std::shared_ptr<UR::Kinematics> kinematics;
    ForceNode node;
    UR::NodeBase::NodeInputs in;
    UR::NodeBase::NodeOutputs out;
};

// Construction: base frame, no force-controlled axis, the gains at their
// lower bounds (the compliance percentages are applied after the first
// reset), the default limits and gains, a first cycle pending.
TEST(ForceNode, ConstructionDefaults)
{
    NodeFixture f;
    ForceNode const& n = f.node;
    EXPECT_TRUE(n.isForceNode());
    EXPECT_EQ(n.id, 1u);
    EXPECT_EQ(n.primaryClient, nullptr);
    EXPECT_NE(dynamic_cast<UR::BaseForceFrame*>(n.forceFrame.get()), nullptr);
    EXPECT_EQ(n.forceFramePose, &n.actualTcpPose);
    EXPECT_TRUE(n.firstCycle);
    EXPECT_EQ(n.faultState, ForceNode::NoFault);
    EXPECT_EQ(n.faultStateMessages.at(ForceNode::TooCloseToSingularity),
              "the robot is too close to a singularity.");
    EXPECT_EQ(n.admittanceGain, ForceNode::__stiffnessRealUnitsBase);
    EXPECT_EQ(n.previousAdmittanceGain, ForceNode::__stiffnessRealUnitsBase);
    EXPECT_EQ(n.admittanceGainFilter.value, ForceNode::__stiffnessRealUnitsBase);
    EXPECT_EQ(n.positionStiffnessPercentage, all(100.0));
    EXPECT_EQ(n.forceCompliancePercentage, all(100.0));
    expectNear(n.maxDisplacementPerCycle.toVector6dDbl(),
               Vec6(0.0024, 0.0024, 0.0024, 0.0048, 0.0048, 0.0048), 1e-15);
    EXPECT_EQ(n.wrenchGain, 0.5);
    EXPECT_EQ(n.wrenchChangeGain, 1.0);
    EXPECT_EQ(n.kIntegral, 0.0);
    EXPECT_EQ(n.maxTranslationSpeed, 1.5);
    EXPECT_EQ(n.maxAngularSpeed, kPi);
    EXPECT_EQ(n.controlTimeStepSec, 0.008);
    EXPECT_EQ(n.singularityThreshold, 0.0);
}

// Frame selection follows the record; the frame pose pointer follows the
// table (base keeps it), an invalid type changes nothing.
TEST(ForceNode, FrameSelection)
{
    NodeFixture f;
    ForceNode& n = f.node;
    ForceNodeZOZudParameters p;
    p.setForceControlFrameType(ForceNodeZOZudParameters::MotionFrame);
    n.setZOZudParameters(p);
    EXPECT_NE(dynamic_cast<UR::MotionForceFrame*>(n.forceFrame.get()), nullptr);
    EXPECT_EQ(n.forceFramePose, &n.targetTcpPose);
    EXPECT_TRUE(n.setForceControlFrameType(ForceNodeZOZudParameters::BaseFrame));
    EXPECT_NE(dynamic_cast<UR::BaseForceFrame*>(n.forceFrame.get()), nullptr);
    EXPECT_EQ(n.forceFramePose, &n.targetTcpPose);
    EXPECT_TRUE(n.setForceControlFrameType(ForceNodeZOZudParameters::ToolFrame));
    EXPECT_NE(dynamic_cast<UR::ToolForceFrame*>(n.forceFrame.get()), nullptr);
    EXPECT_EQ(n.forceFramePose, &n.actualTcpPose);
    UR::ForceFrame const* before = n.forceFrame.get();
    EXPECT_FALSE(n.setForceControlFrameType(static_cast<ForceNodeZOZudParameters::FrameType>(3)));
    EXPECT_EQ(n.forceFrame.get(), before);
    EXPECT_EQ(n.zoZudParameters.frameType, ForceNodeZOZudParameters::ToolFrame);
}

// fromJson applies what it could read even when the frame type is refused,
// and returns the record's code; toJson writes the record.
TEST(ForceNode, JsonAppliesThePartlyReadRecord)
{
    NodeFixture f;
    QJsonObject o;
    o.insert("forceFrame", 7);
    o.insert("isForceMode", QJsonArray{true, false, true});
    o.insert("stiffness", QJsonArray{0, 0, 0, 0, 0, 0});
    EXPECT_EQ(f.node.fromJson(o), FromJsonErrorCode::InvalidForceControlFeature);
    EXPECT_EQ(f.node.zoZudParameters.selection, Vec6(1, 0, 1, 0, 0, 0));
    EXPECT_DOUBLE_EQ(f.node.admittanceGain[0], 0.03);
    QJsonObject written;
    f.node.toJson(written);
    EXPECT_TRUE(written.contains("isForceMode"));
    EXPECT_EQ(f.node.fromJson(written), FromJsonErrorCode::NoError);
}

// Stiffness percentages and gains: 100 % is the least gain, 0 % the
// largest; the percentages read back from the gains; out-of-range and
// non-finite percentages are read clamped, NaN as 100 %.
TEST(ForceNode, StiffnessesGiveGainsAndReadBack)
{
    NodeFixture f;
    ForceNode& n = f.node;
    n.zoZudParameters.setIsForceMode(Flags(true, true, true, true, true, true));
    struct Case
    {
        double percent;
        double translationGain;
        double rotationGain;
        double readBack;
    };
    Case const cases[] = {
        {100.0, 0.001, 0.00001, 100.0}, {0.0, 0.03, 0.0003, 0.0},   {50.0, 0.0155, 0.000155, 50.0},
        {150.0, 0.001, 0.00001, 100.0}, {-20.0, 0.03, 0.0003, 0.0}, {kNaN, 0.001, 0.00001, 100.0},
        {kInf, 0.001, 0.00001, 100.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.percent);
        n.setStiffnesses(all(c.percent));
        for (unsigned i = 0; i < 3; ++i) {
            EXPECT_NEAR(n.admittanceGain[i], c.translationGain, 1e-15);
            EXPECT_NEAR(n.admittanceGain[i + 3], c.rotationGain, 1e-17);
        }
        EXPECT_EQ(n.previousAdmittanceGain, n.admittanceGain);
        EXPECT_EQ(n.admittanceGainFilter.previousValue, n.admittanceGain);
        expectNear(n.getAdaptedStiffnessPercentage(), all(c.readBack), 1e-9);
        expectNear(n.getAdaptedStiffnessPercentageFiltered(), all(c.readBack), 1e-9);
    }
    // Axes that are not force-controlled read as 100 % and keep their
    // gains; their percentage becomes the spring stiffness.
    n.zoZudParameters.setIsForceMode(Flags(true, false, false, false, false, false));
    n.setStiffnesses(Vec6(0.0, 30.0, -5.0, kNaN, 100.0, 250.0));
    EXPECT_EQ(n.positionStiffnessPercentage, Vec6(100.0, 30.0, 0.0, 100.0, 100.0, 100.0));
    EXPECT_EQ(n.getAdaptedStiffnessPercentage(), Vec6(0.0, 100.0, 100.0, 100.0, 100.0, 100.0));
}

// Switch the axes first, then set the stiffness: only that order gives a
// newly force-controlled axis the gain of its percentage. In the motion
// frame axis 0 takes the record's 100 %, not the argument.
TEST(ForceNode, StiffnessAfterSelectionAndMotionFrameAxisZero)
{
    {
        NodeFixture f;
        f.node.zoZudParameters.setIsForceMode(Flags(true, false, false, false, false, false));
        f.node.setStiffnesses(all(100.0));
        EXPECT_DOUBLE_EQ(f.node.admittanceGain[0], 0.001);
    }
    {
        NodeFixture f;
        f.node.setStiffnesses(all(100.0));
        f.node.zoZudParameters.setIsForceMode(Flags(true, false, false, false, false, false));
        // The other order: axis 0 keeps the compliance it had, the
        // constructed 100 %, and is soft whatever its stiffness says, until
        // the stiffness is applied again.
        EXPECT_DOUBLE_EQ(f.node.admittanceGain[0], 0.03);
        f.node.reset();
        EXPECT_DOUBLE_EQ(f.node.admittanceGain[0], 0.001);
        f.node.setStiffnesses(all(0.0));
        EXPECT_DOUBLE_EQ(f.node.admittanceGain[0], 0.03);
    }
    {
        NodeFixture f;
        ForceNodeZOZudParameters p;
        p.setForceControlFrameType(ForceNodeZOZudParameters::MotionFrame);
        p.setIsForceMode(Flags(true, true, true, true, true, true));
        f.node.setZOZudParameters(p);
        f.node.setStiffnesses(all(0.0));
        EXPECT_EQ(f.node.zoZudParameters.stiffness[0], 100.0);
        EXPECT_EQ(f.node.positionStiffnessPercentage[0], 100.0);
        EXPECT_DOUBLE_EQ(f.node.admittanceGain[1], 0.03);
    }
}

TEST(ForceNode, AmplificationFactorLimits)
{
    NodeFixture f;
    struct Case
    {
        double given;
        double factor;
    };
    Case const cases[] = {{-1.0, 0.0}, {kNaN, 0.0},  {0.0, 0.0},   {0.5, 0.5},
                          {9.5, 9.5},  {10.0, 10.0}, {12.0, 10.0}, {kInf, 10.0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        f.node.setAmplificationFactor(c.given);
        EXPECT_EQ(f.node.amplificationFactor, c.factor);
        EXPECT_EQ(f.node.wrenchGain, 0.5 * c.factor);
        EXPECT_EQ(f.node.wrenchChangeGain, c.factor);
    }
}

// The worked example: one force-controlled axis x at 100 % (gain 0.001),
// not adaptive, about the actual position, amplification 1: a control
// wrench of 2 N in two successive cycles moves the target 0.003 m, then
// 0.001 m, from the actual pose.
TEST(ForceNode, WorkedExampleOfTheLaw)
{
    NodeFixture f;
    ForceNode& n = f.node;
    ForceNodeZOZudParameters p;
    p.setIsForceMode(Flags(true, false, false, false, false, false));
    p.setStiffness(Vec6(100.0, 100.0, 100.0, 100.0, 100.0, 100.0));
    n.setZOZudParameters(p);
    n.reset();
    n.zoZudParameters.targetTcpWrench = Vec6(2.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    URPose const actual(0.4, 0.1, 0.3, 0.0, 0.0, 0.0);
    for (double expected : {0.003, 0.001}) {
        n.actualTcpPose = actual;
        n.targetTcpPose = actual;
        URPose const target = n.findTargetTcpPoseForForceControlInBaseFrame();
        expectNear(target.poseSubInSameFrame(actual).toVector6dDbl(),
                   Vec6(expected, 0.0, 0.0, 0.0, 0.0, 0.0), 1e-15);
    }
    // About the target, the integral term accumulates the force-controlled
    // share: 0.001 x 2 x 0.02 per cycle.
    p.isForceControlAboutActualPosition = false;
    n.setZOZudParameters(p);
    n.reset();
    EXPECT_EQ(n.kIntegral, 0.02);
    n.zoZudParameters.targetTcpWrench = Vec6(2.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    n.actualTcpPose = actual;
    n.targetTcpPose = actual;
    n.findTargetTcpPoseForForceControlInBaseFrame();
    EXPECT_NEAR(n.integralDisplacement[0], 0.00004, 1e-18);
}

// The kinds of axis: with zero wrench a force-controlled axis does not move
// about the actual position; a spring axis at 0 % takes the whole wrench; a
// rigid axis none.
TEST(ForceNode, AxisKindsInTheControlWrench)
{
    NodeFixture f;
    ForceNode& n = f.node;
    ForceNodeZOZudParameters p;
    p.setIsForceMode(Flags(true, false, false, false, false, false));
    p.setStiffness(Vec6(100.0, 0.0, 100.0, 100.0, 100.0, 100.0));
    n.setZOZudParameters(p);
    n.reset();
    n.forceFrame->wrenchFilter.reset(Vec6(0.0, 4.0, 4.0, 0.0, 0.0, 0.0));
    URPose const actual(0.4, 0.1, 0.3, 0.0, 0.0, 0.0);
    n.actualTcpPose = actual;
    n.targetTcpPose = actual;
    URPose const target = n.findTargetTcpPoseForForceControlInBaseFrame();
    EXPECT_EQ(n.previousControlWrench, Vec6(0.0, 4.0, 0.0, 0.0, 0.0, 0.0));
    EXPECT_EQ(n.springAxisMask, Vec6(0.0, 1.0, 0.0, 0.0, 0.0, 0.0));
    EXPECT_EQ(n.integralDisplacement, Vec6());
    // Only the moving axes keep a displacement.
    Vec6 const d = n.findPoseDisplacementFromTcpTarget(target);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_GT(d[1], 0.0);
    EXPECT_EQ(d[2], 0.0);
}

// The gain adaptation per cycle: it rises by at most 0.3 x base, falls by
// at most 1.0 x base, stays in [base, 30 x base], and a non-finite
// candidate keeps the gain. Force-controlled axes adapt only when the
// record is adaptive.
TEST(ForceNode, GainAdaptationBoundsPerCycle)
{
    struct Case
    {
        char const* name;
        double previous;
        double velocity;
        double wrenchChange;
        double expected;
    };
    Case const cases[] = {
        {"still, no change: falls by base", 0.01, 0.0, 0.0, 0.009},
        {"falls, not below lo", 0.0015, 0.0, 0.0, 0.001},
        {"moving, no change: rises by 0.3 base", 0.01, 0.1, 0.0, 0.0103},
        {"rises, not above hi", 0.0299, 0.1, 0.0, 0.03},
        {"observed compliance in bounds", 0.01, 0.125, 0.1, 0.01},
        {"non-finite velocity keeps the gain", 0.01, kNaN, 0.1, 0.01},
        {"infinite velocity keeps the gain", 0.01, kInf, 0.0, 0.01},
    };
    for (bool adaptive : {true, false}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            NodeFixture f;
            ForceNode& n = f.node;
            n.zoZudParameters.setIsForceMode(Flags(true, false, false, false, false, false));
            n.zoZudParameters.isAdaptive = adaptive;
            n.previousAdmittanceGain = all(c.previous);
            n.admittanceGain = all(c.previous);
            n.filteredTcpVelocity = all(c.velocity);
            n.forceFrame->wrenchFilter.value = all(c.wrenchChange);
            n.forceFrame->wrenchFilter.previousValue = Vec6();
            n.updateAdaptedStiffness();
            EXPECT_NEAR(n.admittanceGain[0], adaptive ? c.expected : c.previous, 1e-15);
            EXPECT_NEAR(n.admittanceGain[1], c.expected, 1e-15);
        }
    }
}

// A clamped axis cannot grow softer and does not wind up its integral; an
// unclamped one remembers its integral.
TEST(ForceNode, ClampedAxesKeepGainAndIntegral)
{
    NodeFixture f;
    ForceNode& n = f.node;
    n.previousAdmittanceGain = all(0.01);
    n.admittanceGain = Vec6(0.02, 0.005, 0.02, 0.005, 0.02, 0.02);
    n.clampedState = Vec6(1.0, 1.0, 0.0, 0.0, 0.0, 0.0);
    n.integralDisplacement = all(0.5);
    n.lastUnclampedIntegralDisplacement = all(0.25);
    n.updateVariablesThatDependOnClampedState();
    EXPECT_EQ(n.admittanceGain, Vec6(0.01, 0.005, 0.02, 0.005, 0.02, 0.02));
    EXPECT_EQ(n.previousAdmittanceGain, n.admittanceGain);
    EXPECT_EQ(n.integralDisplacement, Vec6(0.25, 0.25, 0.5, 0.5, 0.5, 0.5));
    EXPECT_EQ(n.lastUnclampedIntegralDisplacement, Vec6(0.25, 0.25, 0.5, 0.5, 0.5, 0.5));
}

TEST(ForceNode, SelectiveClampFlagsOnlyChangedMaskedValues)
{
    Vec6 const low(-1, -1, -1, -1, -1, -1);
    Vec6 const high(1, 1, 1, 1, 1, 1);
    Vec6 clamped(9, 9, 9, 9, 9, 9);
    Vec6 const value(1.0, 1.5, -2.0, 0.5, kNaN, 3.0);
    Vec6 const r = ForceNode::selectiveClamp(value, low, high, Vec6(1, 1, 1, 1, 1, 0), clamped);
    EXPECT_EQ(r[0], 1.0); // on the bound: not clamped
    EXPECT_EQ(r[1], 1.0);
    EXPECT_EQ(r[2], -1.0);
    EXPECT_EQ(r[3], 0.5);
    EXPECT_EQ(r[5], 3.0); // not masked
    EXPECT_EQ(clamped, Vec6(0, 1, 1, 0, 1, 0));
    Vec6 const none = ForceNode::selectiveClamp(value, low, high, Vec6(), clamped);
    EXPECT_EQ(none[1], 1.5);
    EXPECT_EQ(clamped, Vec6());
    EXPECT_EQ(ForceNode::clampPositive(Vec6(-1.0, kNaN, 2.0, kInf, 0.0, -kInf)),
              Vec6(0.0, 0.0, 2.0, std::numeric_limits<double>::max(), 0.0, 0.0));
}

// The base-frame step: up to twice the previous reference speed, not below
// the floor (0.3 m/s, 0.6 rad/s) and not above the cap.
TEST(ForceNode, BaseFrameStepLimits)
{
    struct Case
    {
        double referenceSpeed;
        double cap;
        double allowedStep;
    };
    Case const cases[] = {
        {1.0, 0.7, 0.0056}, {0.1, 0.7, 0.0024}, {0.0, 0.7, 0.0024},
        {0.25, 0.7, 0.004}, {0.0, 0.2, 0.0016}, {10.0, 1.5, 0.012},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.referenceSpeed);
        NodeFixture f;
        ForceNode& n = f.node;
        n.maxTranslationSpeed = c.cap;
        URPose const last(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
        n.previousReferenceTcpPose = last;
        URPose const reference(0.4 + c.referenceSpeed * 0.008, 0.0, 0.3, 0.0, 0.0, 0.0);
        n.lastTargetTcpPose = last;
        n.targetTcpPose = URPose(0.4, 0.3, 0.3, 0.0, 0.0, 0.0);
        n.imposeBaseFrameSpeedLimits(reference);
        EXPECT_NEAR(n.targetTcpPose[1] - 0.0, c.allowedStep, 1e-15);
        EXPECT_NEAR(n.targetTcpPose[0], 0.4, 1e-15);
        // A step already short enough passes unchanged.
        n.targetTcpPose = URPose(0.4, 0.001, 0.3, 0.0, 0.0, 0.0);
        n.imposeBaseFrameSpeedLimits(reference);
        EXPECT_NEAR(n.targetTcpPose[1], 0.001, 1e-15);
    }
    NodeFixture f;
    EXPECT_EQ(f.node.displacementFactor(0.0, 0.3, 0.7, 0.0), 1.0);
    // Rotation: 0.6 rad/s floor.
    f.node.previousReferenceTcpPose = URPose();
    f.node.lastTargetTcpPose = URPose();
    f.node.targetTcpPose = URPose(0.0, 0.0, 0.0, 0.0, 0.0, 0.5);
    f.node.imposeBaseFrameSpeedLimits(URPose());
    EXPECT_NEAR(f.node.targetTcpPose[5], 0.0048, 1e-15);
}

// The per-axis step limit works only about the actual position and outside
// the motion frame, on force-controlled axes that are not clamped; it
// scales the translation as a whole, keeping its direction.
TEST(ForceNode, PerAxisStepLimit)
{
    struct Case
    {
        char const* name;
        bool aboutActual;
        ForceNodeZOZudParameters::FrameType frame;
        double clamped;
        double y;
        double z;
    };
    Case const cases[] = {
        {"limited, direction kept", true, ForceNodeZOZudParameters::BaseFrame, 0.0, 0.0024, 0.0012},
        {"clamped axis exempt", true, ForceNodeZOZudParameters::BaseFrame, 1.0, 0.01, 0.0024},
        {"about the target", false, ForceNodeZOZudParameters::BaseFrame, 0.0, 0.01, 0.005},
        {"motion frame", true, ForceNodeZOZudParameters::MotionFrame, 0.0, 0.01, 0.005},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture f;
        ForceNode& n = f.node;
        n.zoZudParameters.setIsForceMode(Flags(false, true, true, true, true, true));
        n.zoZudParameters.frameType = c.frame;
        n.zoZudParameters.isForceControlAboutActualPosition = c.aboutActual;
        n.clampedState = Vec6(0.0, c.clamped, 0.0, 0.0, 0.0, 0.0);
        n.lastTargetTcpPose = URPose(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
        n.targetTcpPose = URPose(0.41, 0.01, 0.305, 0.0, 0.0, 0.0);
        n.imposeForceFrameVelocityLimits();
        EXPECT_NEAR(n.targetTcpPose[1], c.y, 1e-15);
        EXPECT_NEAR(n.targetTcpPose[2] - 0.3, c.z, 1e-15);
        EXPECT_NEAR(n.targetTcpPose[0], 0.41, 1e-15); // axis 0 not force-controlled
    }
    // A direction without speed does not move; the others keep theirs.
    NodeFixture f;
    ForceNode& n = f.node;
    n.zoZudParameters.setIsForceMode(Flags(true, true, true, true, true, true));
    n.setMaximumSpeedsInForceControlledDirections(Vec6(-1.0, 0.3, 0.3, 0.6, 0.6, 0.6));
    n.lastTargetTcpPose = URPose(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
    n.targetTcpPose = URPose(0.401, 0.001, 0.3, 0.0, 0.0, 0.0);
    n.imposeForceFrameVelocityLimits();
    expectNear(n.targetTcpPose.toVector6dDbl(), Vec6(0.4, 0.001, 0.3, 0, 0, 0), 1e-15);
}

// The deviation limits clamp the displacement from the reference on moving
// axes and set the clamped state.
TEST(ForceNode, DeviationLimitsClampAndFlag)
{
    NodeFixture f;
    ForceNode& n = f.node;
    n.zoZudParameters.setIsForceMode(Flags(true, true, false, false, false, false));
    n.zoZudParameters.setMaxDisplacementLow(Vec6(-0.01, -0.01, 0, 0, 0, 0));
    n.zoZudParameters.setMaxDisplacementHigh(Vec6(0.01, 0.01, 0, 0, 0, 0));
    n.targetTcpPose = URPose(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
    Vec6 d(0.01, -0.02, 0.0, 0.0, 0.0, 0.0);
    n.imposeForceFramePositionLimits(d);
    EXPECT_EQ(n.clampedState, Vec6(0, 1, 0, 0, 0, 0));
    expectNear(n.targetTcpPose.toVector6dDbl(), Vec6(0.41, -0.01, 0.3, 0, 0, 0), 1e-15);
}

// The first cycle after a reset: zero velocity, last target the actual
// pose, so a far reference is approached by the floors (0.3 m/s, 0.6 rad/s)
// times 8 ms. With no force-controlled axis the node follows a moving
// reference within floor and cap.
TEST(ForceNode, FirstCycleAndReferenceFollowing)
{
    NodeFixture f;
    ForceNode& n = f.node;
    URPose const start = f.kinematics->getTcpPose(kStartJoints.data());
    URPose const far = start.poseAddInSameFrame(URPose(0.2, 0.0, 0.0, 0.0, 0.0, 0.3));
    f.cycle(kStartJoints, far);
    EXPECT_FALSE(n.firstCycle);
    EXPECT_EQ(n.filteredTcpVelocity, Vec6());
    URPose const target(f.out.tcpPose);
    URPose const step = target.poseSubInSameFrame(start);
    EXPECT_NEAR(step.head<3>().norm(), 0.0024, 1e-9);
    EXPECT_NEAR(step.tail<3>().norm(), 0.0048, 1e-9);
    EXPECT_EQ(n.faultState, ForceNode::NoFault);
    EXPECT_EQ(f.out.cycleFlag, false);

    // A reference moving at 0.5 m/s, then at 1.2 m/s with the server's cap
    // 0.7 m/s: after the first cycle's floor the target catches up with the
    // first and follows it; it follows the second at 0.7 m/s and falls
    // behind. No step exceeds the cap.
    n.maxTranslationSpeed = 0.7;
    n.reset();
    Vec6 q = kStartJoints;
    URPose reference = start;
    for (double speed : {0.5, 1.2}) {
        SCOPED_TRACE(speed);
        double largest = 0.0;
        for (int k = 0; k < 25; ++k) {
            reference = reference.poseAddInSameFrame(URPose(0.0, speed * 0.008, 0.0, 0, 0, 0));
            URPose const before = f.kinematics->getTcpPose(q.data());
            f.cycle(q, reference);
            q = f.out.q;
            largest =
                std::max(largest, (URPose(f.out.tcpPose).head<3>() - before.head<3>()).norm());
        }
        EXPECT_LE(largest, 0.0056 + 1e-9);
        double const lag = (reference.head<3>() - URPose(f.out.tcpPose).head<3>()).norm();
        if (speed < 0.7) {
            EXPECT_NEAR(lag, 0.0, 1e-9);
        } else {
            EXPECT_NEAR(largest, 0.0056, 1e-9);
            EXPECT_NEAR(lag, 25 * (speed - 0.7) * 0.008, 1e-6);
        }
    }
    EXPECT_EQ(n.faultState, ForceNode::NoFault);
}

// A cycle with the motion frame still undefined runs no law and leaves the
// clamped state as the last active cycle set it.
TEST(ForceNode, InactiveCycleKeepsTheClampedState)
{
    NodeFixture f;
    ForceNodeZOZudParameters p;
    p.setForceControlFrameType(ForceNodeZOZudParameters::MotionFrame);
    p.setIsForceMode(Flags(true, true, true, true, true, true));
    f.node.setZOZudParameters(p);
    f.node.reset();
    f.node.clampedState = Vec6(0, 1, 0, 0, 1, 0);
    URPose const start = f.kinematics->getTcpPose(kStartJoints.data());
    for (int k = 0; k < 3; ++k) {
        f.cycle(kStartJoints, start, Vec6(20.0, 20.0, 0.0, 0.0, 0.0, 0.0));
        EXPECT_FALSE(f.node.forceFrame->active);
    }
    EXPECT_EQ(f.node.clampedState, Vec6(0, 1, 0, 0, 1, 0));
    expectNear(f.out.q, kStartJoints, 1e-9);
}

// onTcpOffsetChange has exactly the effect of reset.
TEST(ForceNode, TcpOffsetChangeResetsLikeReset)
{
    NodeFixture a;
    NodeFixture b;
    for (NodeFixture* f : {&a, &b}) {
        simarm::configureAsServer(f->node);
        f->node.zoZudParameters.isForceControlAboutActualPosition = false;
        Vec6 q = kStartJoints;
        for (int k = 0; k < 20; ++k) {
            f->cycle(q, f->kinematics->getTcpPose(q.data()), Vec6(8.0, 0.0, 2.0, 0.0, 0.3, 0.0));
            q = f->out.q;
        }
    }
    // What a reset leaves alone.
    a.node.clampedState = Vec6(1, 0, 0, 0, 0, 1);
    a.node.setAmplificationFactor(3.0);
    ForceNode const& n = a.node;
    Vec6 const clamped = n.clampedState;
    Vec6 const spring = n.springAxisMask;
    Vec6 const joints = n.jointPositionFilter.value;
    URPose const lastTarget = n.lastTargetTcpPose;
    URPose const steps = n.maxDisplacementPerCycle;
    a.node.reset();
    b.node.clampedState = clamped;
    b.node.setAmplificationFactor(3.0);
    b.node.onTcpOffsetChange(b.out);
    EXPECT_EQ(n.clampedState, clamped);
    EXPECT_EQ(n.springAxisMask, spring);
    EXPECT_EQ(n.jointPositionFilter.value, joints);
    EXPECT_EQ(n.lastTargetTcpPose, lastTarget);
    EXPECT_EQ(n.maxDisplacementPerCycle, steps);
    EXPECT_EQ(n.amplificationFactor, 3.0);
    EXPECT_EQ(n.maxTranslationSpeed, 0.7);
    EXPECT_EQ(b.node.clampedState, clamped);
    EXPECT_EQ(b.node.amplificationFactor, 3.0);
    for (ForceNode const* n : {&a.node, &b.node}) {
        EXPECT_TRUE(n->firstCycle);
        EXPECT_EQ(n->integralDisplacement, Vec6());
        EXPECT_EQ(n->lastUnclampedIntegralDisplacement, Vec6());
        EXPECT_EQ(n->previousControlWrench, Vec6());
        EXPECT_EQ(n->kIntegral, 0.02);
        EXPECT_EQ(n->positionControlRotationReference.angle(), 0.0);
        EXPECT_EQ(n->displacementRotationReference.angle(), 0.0);
    }
    EXPECT_EQ(a.node.admittanceGain, b.node.admittanceGain);
    EXPECT_DOUBLE_EQ(a.node.admittanceGain[0], 0.03);
    EXPECT_EQ(a.node.filteredTcpVelocity, b.node.filteredTcpVelocity);
    EXPECT_EQ(a.node.lastTargetTcpPose, b.node.lastTargetTcpPose);
}

// The filtered TCP velocity is the Jacobian times the filtered joint rate,
// in force-frame axes: for a steady joint motion it matches a central
// difference of the model's forward kinematics, turned into tool axes. A
// wrist turning faster than pi rad/s keeps its sense (a rotation vector
// taken through a quaternion would fold it).
TEST(ForceNode, FilteredTcpVelocityMatchesForwardKinematics)
{
    for (bool calibrated : {false, true}) {
        for (Vec6 const& rate :
             {Vec6(0.2, -0.1, 0.15, 0.3, -0.25, 0.4), Vec6(0, 0, 0, 0, 0, 4.0)}) {
            SCOPED_TRACE(testing::Message() << calibrated << " " << rate[5]);
            NodeFixture f(calibrated);
            simarm::configureAsServer(f.node);
            Vec6 q = kStartJoints;
            for (int k = 0; k < 8; ++k) {
                q += rate * 0.008;
                f.cycle(q, f.kinematics->getTcpPose(q.data()));
            }
            double const h = 1e-6;
            URPose const ahead = f.kinematics->getTcpPose((q + rate * h).data());
            URPose const behind = f.kinematics->getTcpPose((q - rate * h).data());
            URPose const delta = ahead.poseSubInSameFrame(behind);
            Eigen::Vector6d base(delta / (2.0 * h));
            Eigen::Vector6d const tool = EigenHelper::expressWrenchInNewFrame(
                f.kinematics->getTcpPose(q.data()).angleAxis(), base);
            for (unsigned i = 0; i < 6; ++i) {
                EXPECT_NEAR(f.node.filteredTcpVelocity[i], tool[i], 1e-6) << i;
            }
        }
    }
}

// The joint stage: a joint the inverse puts a whole turn away comes back
// next to the actual joint; a sensitivity below the threshold holds the
// actual joints with fault 2.
TEST(ForceNode, JointStageContinuityAndSingularityFallback)
{
    NodeFixture f;
    Vec6 q = kStartJoints;
    q[5] = 2.0 * kPi + 0.1;
    q[0] = -2.0 * kPi + 0.2;
    URPose const pose = f.kinematics->getTcpPose(q.data());
    f.cycle(q, pose);
    EXPECT_EQ(f.node.faultState, ForceNode::NoFault);
    expectNear(f.out.q, q, 1e-9);

    testlog::LogCapture log;
    f.node.singularityThreshold = 10.0;
    Vec6 const moved = q + Vec6(0.01, 0.0, 0.0, 0.0, 0.0, 0.0);
    f.cycle(q, f.kinematics->getTcpPose(moved.data()));
    EXPECT_EQ(f.node.faultState, ForceNode::TooCloseToSingularity);
    EXPECT_EQ(f.out.q, q);
    expectNear(f.out.tcpPose, pose.toVector6dDbl(), 1e-12);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].text.contains("too close to a singularity"));
}

// Non-finite input never reaches the output: a NaN wrench counts as zero
// (the arm at rest stays), NaN joints keep the last finite output, a NaN
// pose or reference holds the input joints; the last two record fault 1.
TEST(ForceNode, NonFiniteInputHoldsTheJoints)
{
    NodeFixture f;
    simarm::configureAsServer(f.node);
    URPose const pose = f.kinematics->getTcpPose(kStartJoints.data());
    f.cycle(kStartJoints, pose, Vec6(kNaN, kInf, kNaN, -kInf, kNaN, kNaN));
    EXPECT_EQ(f.node.faultState, ForceNode::NoFault);
    expectNear(f.out.q, kStartJoints, 1e-12);
    EXPECT_EQ(f.node.forceFrame->filteredWrench(), Vec6());

    Vec6 const lastOutput = f.out.q;
    Vec6 nanJoints = kStartJoints;
    nanJoints[2] = kNaN;
    testlog::LogCapture log;
    f.in.q = nanJoints;
    f.out.q = nanJoints;
    f.out.tcpPose = pose.toVector6dDbl();
    f.node.exec(f.in, f.out);
    EXPECT_EQ(f.out.q, lastOutput);
    EXPECT_TRUE(allFinite(f.out.tcpPose));
    EXPECT_EQ(f.node.faultState, ForceNode::NoInverseKinematicsSolution);
    EXPECT_EQ(log.messages().size(), 1u);

    Vec6 const q2 = kStartJoints + Vec6(0.01, 0.01, 0.0, 0.0, 0.0, 0.0);
    URPose badReference = pose;
    badReference[4] = kNaN;
    f.cycle(q2, badReference, Vec6(30.0, 0.0, 0.0, 0.0, 0.0, 0.0));
    EXPECT_EQ(f.out.q, q2);
    EXPECT_TRUE(allFinite(f.out.tcpPose));
    EXPECT_TRUE(f.node.firstCycle);

    f.in.q = q2;
    f.in.tcpPose = Vec6(kNaN, 0.0, 0.0, 0.0, 0.0, 0.0);
    f.out.q = q2;
    f.out.tcpPose = pose.toVector6dDbl();
    f.node.exec(f.in, f.out);
    EXPECT_EQ(f.out.q, q2);
    EXPECT_TRUE(allFinite(f.out.tcpPose));

    // A huge but finite wrench overflows the law; the cycle holds.
    f.cycle(q2, f.kinematics->getTcpPose(q2.data()), all(1e308));
    f.cycle(q2, f.kinematics->getTcpPose(q2.data()), all(-1e308));
    EXPECT_TRUE(allFinite(f.out.q));
    EXPECT_TRUE(allFinite(f.out.tcpPose));
    EXPECT_LT(
        (URPose(f.out.tcpPose).head<3>() - f.kinematics->getTcpPose(q2.data()).head<3>()).norm(),
        0.006);
}

// Before its first finite output a node has no joints to hold: non-finite
// input joints leave the output as the caller preset it (never six zeros),
// record fault 1, and the first finite cycle after runs as a first cycle.
TEST(ForceNode, AFreshNodeWithNonFiniteJointsLeavesThePresetOutput)
{
    for (double bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        NodeFixture f;
        simarm::configureAsServer(f.node);
        URPose const pose = f.kinematics->getTcpPose(kStartJoints.data());
        Vec6 joints = kStartJoints;
        joints[4] = bad;
        testlog::LogCapture log;
        f.in.q = joints;
        f.in.tcpPose = pose.toVector6dDbl();
        f.in.wrench = Vec6(20.0, 0.0, 0.0, 0.0, 0.0, 0.0);
        f.out.q = joints;
        f.out.tcpPose = pose.toVector6dDbl();
        f.node.exec(f.in, f.out);
        for (unsigned i = 0; i < 6; ++i) {
            if (i == 4) {
                EXPECT_FALSE(std::isfinite(f.out.q[i]));
            } else {
                EXPECT_EQ(f.out.q[i], kStartJoints[i]) << i;
            }
        }
        EXPECT_EQ(f.out.tcpPose, pose.toVector6dDbl());
        EXPECT_EQ(f.node.faultState, ForceNode::NoInverseKinematicsSolution);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_TRUE(log.messages()[0].text.contains("Force node fault 1"));
        EXPECT_TRUE(f.node.firstCycle);

        // Measured joints again: the cycle starts from them.
        f.cycle(kStartJoints, pose);
        expectNear(f.out.q, kStartJoints, 1e-9);
        EXPECT_FALSE(f.node.firstCycle);
        // From now on a non-finite cycle holds that output.
        Vec6 const held = f.out.q;
        f.in.q = joints;
        f.out.q = joints;
        f.node.exec(f.in, f.out);
        EXPECT_EQ(f.out.q, held);
    }
}

// A reset node answers every input as a new node with the same parameters
// would, cycle by cycle, in each frame: after a motion elsewhere (pushed,
// held once on a non-finite pose) the node is reset and run beside a new
// node on the same inputs, non-finite joints before and after the first
// finite output among them. Before that output both leave the caller's
// preset, never the earlier motion's last joints.
TEST(ForceNode, AResetNodeAnswersLikeANewOne)
{
    enum Step
    {
        Push,
        NaNJoints,
        InfJoints,
        NaNPose,
        NaNReference,
    };
    struct Case
    {
        char const* name;
        std::vector<Step> steps;
    };
    Case const cases[] = {
        {"non-finite joints first",
         {NaNJoints, InfJoints, Push, Push, Push, NaNJoints, Push, Push}},
        {"push, then non-finite joints",
         {Push, Push, Push, Push, Push, Push, NaNJoints, NaNJoints, Push, Push, Push}},
        {"non-finite pose and reference",
         {NaNPose, NaNJoints, Push, Push, Push, NaNReference, NaNJoints, Push, Push}},
    };
    using FrameType = ForceNodeZOZudParameters::FrameType;
    auto configure = [](ForceNode& n, FrameType frame) {
        simarm::configureAsServer(n);
        ASSERT_TRUE(n.setForceControlFrameType(frame));
        n.reset();
    };
    Vec6 const push(12.0, -6.0, 4.0, 0.4, -0.3, 0.5);
    // The reference leads the actual pose, so that the motion frame moves and
    // becomes defined.
    URPose const lead(0.0, 0.002, 0.0, 0.0, 0.0, 0.0);
    auto text = [](Vec6 const& v) {
        std::ostringstream os;
        for (unsigned i = 0; i < 6; ++i) {
            os << (i ? " " : "") << v[i];
        }
        return os.str();
    };
    auto largestDifference = [](Vec6 const& a, Vec6 const& b) {
        double d = 0.0;
        for (unsigned i = 0; i < 6; ++i) {
            d = std::max(d, std::abs(a[i] - b[i]));
        }
        return d;
    };
    // Equal element by element, NaN as NaN.
    auto same = [](Vec6 const& a, Vec6 const& b) {
        for (unsigned i = 0; i < 6; ++i) {
            if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
                return false;
            }
        }
        return true;
    };
    testlog::LogCapture log; // the fault lines of the held cycles
    for (FrameType frame :
         {ForceNodeZOZudParameters::ToolFrame, ForceNodeZOZudParameters::BaseFrame,
          ForceNodeZOZudParameters::MotionFrame}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(testing::Message() << "frame " << frame << ", " << c.name);
            NodeFixture used;
            configure(used.node, frame);
            Vec6 q = kStartJoints + Vec6(0.3, -0.2, 0.2, 0.1, 0.2, 0.3);
            for (int k = 0; k < 30; ++k) {
                if (k == 20) {
                    used.in.tcpPose[0] = kNaN;
                    used.node.exec(used.in, used.out);
                    ASSERT_EQ(used.node.faultState, ForceNode::NoInverseKinematicsSolution);
                    continue;
                }
                used.cycle(q, used.kinematics->getTcpPose(q.data()).poseAddInSameFrame(lead), push);
                q = used.out.q;
            }
            ASSERT_GT(largestDifference(q, kStartJoints), 0.1);
            used.node.reset();

            NodeFixture fresh;
            configure(fresh.node, frame);
            q = kStartJoints;
            for (std::size_t k = 0; k < c.steps.size(); ++k) {
                SCOPED_TRACE(testing::Message() << "cycle " << k);
                Vec6 joints = q;
                if (c.steps[k] == NaNJoints) {
                    joints[2] = kNaN;
                } else if (c.steps[k] == InfJoints) {
                    joints[4] = kInf;
                }
                Vec6 pose = fresh.kinematics->getTcpPose(q.data()).toVector6dDbl();
                Vec6 reference = URPose(pose).poseAddInSameFrame(lead).toVector6dDbl();
                if (c.steps[k] == NaNPose) {
                    pose[1] = kNaN;
                } else if (c.steps[k] == NaNReference) {
                    reference[3] = kNaN;
                }
                for (NodeFixture* f : {&used, &fresh}) {
                    f->in.q = joints;
                    f->in.tcpPose = pose;
                    f->in.wrench = push;
                    f->out.q = joints;
                    f->out.tcpPose = reference;
                    f->out.cycleFlag = true;
                    f->node.exec(f->in, f->out);
                }
                EXPECT_TRUE(same(used.out.q, fresh.out.q))
                    << "reset " << text(used.out.q) << ", new " << text(fresh.out.q);
                EXPECT_TRUE(same(used.out.tcpPose, fresh.out.tcpPose))
                    << "reset " << text(used.out.tcpPose) << ", new " << text(fresh.out.tcpPose);
                EXPECT_EQ(used.out.cycleFlag, fresh.out.cycleFlag);
                EXPECT_EQ(used.node.firstCycle, fresh.node.firstCycle);
                if (allFinite(fresh.out.q)) {
                    q = fresh.out.q;
                }
            }
            // The runs went through the law, not only through held cycles.
            EXPECT_GT(largestDifference(q, kStartJoints), 1e-3);
            if (frame == ForceNodeZOZudParameters::MotionFrame) {
                EXPECT_TRUE(fresh.node.forceFrame->active);
            }
        }
    }
}

// A NaN or an infinity written into any of the law's inputs or state between
// cycles never reaches the output: the cycle holds the joints or the law
// runs on, and the cycle after is finite again.
TEST(ForceNode, NonFiniteStateNeverReachesTheOutput)
{
    struct Case
    {
        char const* name;
        std::function<void(ForceNode&)> spoil;
    };
    Case const cases[] = {
        {"target wrench", [](ForceNode& n) { n.zoZudParameters.targetTcpWrench[1] = kNaN; }},
        {"gain", [](ForceNode& n) { n.admittanceGain[0] = kNaN; }},
        {"previous gain", [](ForceNode& n) { n.previousAdmittanceGain[2] = kInf; }},
        {"integral", [](ForceNode& n) { n.integralDisplacement[3] = kNaN; }},
        {"control wrench", [](ForceNode& n) { n.previousControlWrench[0] = kInf; }},
        {"deviation limit", [](ForceNode& n) { n.zoZudParameters.maxDisplacementHigh[0] = kNaN; }},
        {"step limit", [](ForceNode& n) { n.maxDisplacementPerCycle[1] = kNaN; }},
        {"speed cap", [](ForceNode& n) { n.maxTranslationSpeed = kNaN; }},
        {"amplification", [](ForceNode& n) { n.setAmplificationFactor(kNaN); }},
        {"wrench gain", [](ForceNode& n) { n.wrenchGain = kInf; }},
        {"stiffness", [](ForceNode& n) { n.setStiffnesses(all(kNaN)); }},
        {"filtered wrench", [](ForceNode& n) { n.forceFrame->wrenchFilter.value[0] = kNaN; }},
        {"frame rotation",
         [](ForceNode& n) {
             n.forceFrame->rotation = Eigen::AngleAxis<double>(kNaN, Eigen::Vector3d::UnitZ());
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture f;
        simarm::configureAsServer(f.node);
        Vec6 q = kStartJoints;
        Vec6 const push(10.0, -5.0, 3.0, 0.5, 0.2, -0.4);
        for (int k = 0; k < 5; ++k) {
            f.cycle(q, f.kinematics->getTcpPose(q.data()), push);
            q = f.out.q;
        }
        c.spoil(f.node);
        for (int k = 0; k < 3; ++k) {
            Vec6 const before = q;
            f.cycle(q, f.kinematics->getTcpPose(q.data()), push);
            ASSERT_TRUE(allFinite(f.out.q)) << k;
            ASSERT_TRUE(allFinite(f.out.tcpPose)) << k;
            for (unsigned i = 0; i < 6; ++i) {
                ASSERT_LT(std::abs(f.out.q[i] - before[i]), 0.2);
            }
            q = f.out.q;
        }
    }
}

} // namespace
