// The run's own measures: the UR5 flange pose from the joints, the motion
// of one push taken from a trace, and the joint limits read from the
// server's log.

#include "flangekinematics.h"
#include "pushmotion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using demo::FlangePose;
using demo::TraceSample;

TEST(FlangeKinematics, ZeroJointsGiveTheNominalStretchedOutPose)
{
    // Upper arm and forearm along -x, wrist offsets along -y, and the
    // shoulder height less the wrist-2 offset along z.
    FlangePose const p = demo::ur5FlangePose({0, 0, 0, 0, 0, 0});
    EXPECT_NEAR(p.position.x(), -0.425 - 0.39225, 1e-9);
    EXPECT_NEAR(p.position.y(), -(0.10915 + 0.0823), 1e-9);
    EXPECT_NEAR(p.position.z(), 0.089159 - 0.09465, 1e-9);
    EXPECT_NEAR((p.rotation.transpose() * p.rotation - Eigen::Matrix3d::Identity()).norm(), 0.0,
                1e-12);
}

TEST(FlangeKinematics, BaseJointTurnsThePoseAboutBaseZAndWristThreeAboutTheFlangeZ)
{
    std::array<double, 6> const home = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};
    FlangePose const at = demo::ur5FlangePose(home);
    for (double const turn : {0.3, -1.0, 2.5}) {
        SCOPED_TRACE(turn);
        Eigen::Matrix3d const rz =
            Eigen::AngleAxisd(turn, Eigen::Vector3d::UnitZ()).toRotationMatrix();

        std::array<double, 6> q = home;
        q[0] += turn;
        FlangePose const base = demo::ur5FlangePose(q);
        EXPECT_NEAR((base.position - rz * at.position).norm(), 0.0, 1e-9);
        EXPECT_NEAR((base.rotation - rz * at.rotation).norm(), 0.0, 1e-9);

        q = home;
        q[5] += turn;
        FlangePose const wrist = demo::ur5FlangePose(q);
        EXPECT_NEAR((wrist.position - at.position).norm(), 0.0, 1e-9);
        EXPECT_NEAR((wrist.rotation - at.rotation * rz).norm(), 0.0, 1e-9);
    }
}

TEST(FlangeKinematics, PoseGivesTheRotationAsARotationVector)
{
    FlangePose p;
    p.position = {0.1, 0.2, 0.3};
    p.rotation = Eigen::AngleAxisd(0.5, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
    auto const v = p.asPose();
    double const c = 0.5 / std::sqrt(2.0);
    std::array<double, 6> const expected = {0.1, 0.2, 0.3, 0.0, c, c};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(v[k], expected[k], 1e-12) << k;
    }
}

// A flange turned 90 deg about base z (its x along base y) that moves and
// turns at constant speeds from t = 1 s to t = 2 s, sampled about every
// 8 ms with a jitter of up to 3 ms; joint 2 follows the travelled distance.
std::vector<TraceSample> movingTrace(Eigen::Vector3d const& velocityInFlange,
                                     double angularSpeedAboutFlangeZ)
{
    Eigen::Matrix3d const start =
        Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    std::vector<TraceSample> trace;
    for (int i = 0; i < 400; ++i) {
        TraceSample s;
        s.time = i * 0.008 + ((i * 7) % 5 - 2) * 0.0015;
        double const moving = std::clamp(s.time - 1.0, 0.0, 1.0);
        s.flange.position = start * velocityInFlange * moving;
        s.flange.rotation =
            start * Eigen::AngleAxisd(angularSpeedAboutFlangeZ * moving, Eigen::Vector3d::UnitZ());
        s.q = {0.0, 0.1 * moving, 0.0, 0.0, 0.0, 0.0};
        trace.push_back(s);
    }
    return trace;
}

TEST(PushMotion, TranslationIsMeasuredInTheFlangeFrameOfThePushStart)
{
    auto const trace = movingTrace({0.03, -0.04, 0.0}, 0.0);
    demo::PushMotion const m = demo::measurePush(trace, 0.9, 2.5, {});
    EXPECT_NEAR(m.displacement.x(), 0.03, 1e-9);
    EXPECT_NEAR(m.displacement.y(), -0.04, 1e-9);
    EXPECT_NEAR(m.distance, 0.05, 1e-9);
    // The speed spans smooth the sampling jitter: 0.05 m/s, not more.
    EXPECT_NEAR(m.peakSpeed, 0.05, 0.005);
    EXPECT_NEAR(m.rotationAngle, 0.0, 1e-9);
    EXPECT_NEAR(m.peakJointSpeed, 0.1, 0.01);
    EXPECT_EQ(m.jointOfPeakSpeed, 1);
    EXPECT_TRUE(m.withinPositionLimits);
    EXPECT_TRUE(m.withinSpeedLimits);
}

TEST(PushMotion, RotationAxisIsInTheFlangeFrameAndSamplesOutsideTheWindowDoNotCount)
{
    auto const trace = movingTrace({0.0, 0.0, 0.0}, 0.5);
    demo::PushMotion const whole = demo::measurePush(trace, 0.5, 3.0, {});
    EXPECT_NEAR(whole.rotationAngle, 0.5, 1e-9);
    EXPECT_NEAR(whole.rotationAxis.z(), 1.0, 1e-9);
    EXPECT_NEAR(whole.peakAngularSpeed, 0.5, 0.05);
    EXPECT_NEAR(whole.distance, 0.0, 1e-12);

    demo::PushMotion const firstHalf = demo::measurePush(trace, 0.5, 1.5, {});
    EXPECT_NEAR(firstHalf.rotationAngle, 0.25, 0.01);

    demo::PushMotion const before = demo::measurePush(trace, 0.0, 0.9, {});
    EXPECT_EQ(before.rotationAngle, 0.0);
    EXPECT_EQ(before.peakAngularSpeed, 0.0);

    demo::PushMotion const none = demo::measurePush(trace, 10.0, 11.0, {});
    EXPECT_EQ(none.samples, 0);
    EXPECT_EQ(none.distance, 0.0);
}

TEST(PushMotion, JointStepsAndLimitsAreCheckedAgainstWhatTheServerLogged)
{
    std::vector<TraceSample> trace(10);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        trace[i].time = 0.008 * double(i);
        // One jump of 0.05 rad and a millionth, the targets' resolution.
        trace[i].q = {0.0, 0.0, 0.0, 0.0, 0.0, i >= 5 ? 0.050001 : 0.0};
    }
    demo::JointLimits limits;
    limits.known = true;
    limits.minimum.fill(-1.0);
    limits.maximum.fill(1.0);
    limits.speed.fill(2.0);

    struct Case
    {
        char const* what;
        double wristMax;
        double wristSpeed;
        bool inPosition;
        bool inSpeed;
    } const cases[] = {
        {"inside both", 1.0, 2.0, true, true},
        {"past the upper position limit", 0.04, 2.0, false, true},
        // 0.05 rad over 40 ms is 1.25 rad/s.
        {"above the speed limit", 1.0, 1.0, true, false},
        // Reaching the limit is keeping it, within the targets' resolution.
        {"at the speed limit", 1.0, 1.25, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        demo::JointLimits l = limits;
        l.maximum[5] = c.wristMax;
        l.speed[5] = c.wristSpeed;
        demo::PushMotion const m = demo::measurePush(trace, 0.0, 1.0, l);
        EXPECT_NEAR(m.largestJointStepPerPeriod, 0.050001, 1e-12);
        EXPECT_EQ(m.withinPositionLimits, c.inPosition);
        EXPECT_EQ(m.withinSpeedLimits, c.inSpeed);
        EXPECT_EQ(m.jointOfPeakSpeed, 5);
    }
    // Limits not known: nothing is said to be outside them.
    demo::PushMotion const unknown = demo::measurePush(trace, 0.0, 1.0, {});
    EXPECT_TRUE(unknown.withinPositionLimits);
    EXPECT_TRUE(unknown.withinSpeedLimits);
}

TEST(ServerLogLimits, TheLastCompleteSetOfTheThreeLinesWinsInRadians)
{
    std::string const log = "RobotLimits::updateJointLimits\n"
                            "JointMinimalLimits: [-360, -360, -360, -360, -360, -360] deg\n"
                            "JointMaximalLimits: [360, 360, 360, 360, 360, 360] deg\n"
                            "adjustedMaxJointSpeed: [180, 180, 180, 180, 180, 180] deg/s\n"
                            "JointMinimalLimits: [-90, -180.5, -1e2, -45, -45, -45] deg\n"
                            "JointMaximalLimits: [90, 180.5, 1e2, 45, 45, 45] deg\n"
                            "adjustedMaxJointSpeed: [90, 90, 90, 45, 45, 45] deg/s\n"
                            "JointMinimalLimits: [-1, -1, -1] deg\n"; // cut short: not a set
    demo::JointLimits const l = demo::limitsFromServerLog(log);
    ASSERT_TRUE(l.known);
    EXPECT_NEAR(l.minimum[0], -M_PI / 2, 1e-12);
    EXPECT_NEAR(l.maximum[1], 180.5 * M_PI / 180, 1e-12);
    EXPECT_NEAR(l.minimum[2], -100 * M_PI / 180, 1e-12);
    EXPECT_NEAR(l.speed[3], M_PI / 4, 1e-12);

    EXPECT_FALSE(demo::limitsFromServerLog("JointMinimalLimits: [1, 2, 3, 4, 5, 6] deg\n").known);
    EXPECT_FALSE(demo::limitsFromServerLog("").known);
}

// A push ends at whichever bound its flange reaches first; an infinite bound
// leaves that measure out. The base joint turned carries the flange both
// along an arc and about base z, so both measures grow at once.
TEST(PushReach, CoveredIsTheLargerShareOfDistanceAndAngle)
{
    std::array<double, 6> const home = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};
    FlangePose const start = demo::ur5FlangePose(home);
    double const inf = std::numeric_limits<double>::infinity();

    FlangePose moved = start;
    moved.position += Eigen::Vector3d(0.03, 0.0, -0.04); // 5 cm
    EXPECT_NEAR(demo::reachCovered(start, moved, {0.05, 0.1}), 1.0, 1e-12);
    EXPECT_NEAR(demo::reachCovered(start, moved, {0.1, 0.1}), 0.5, 1e-12);
    EXPECT_EQ(demo::reachCovered(start, moved, {inf, 0.1}), 0.0);

    FlangePose turned = start;
    turned.rotation = start.rotation * Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX());
    EXPECT_NEAR(demo::reachCovered(start, turned, {0.05, 0.1}), 0.5, 1e-12);
    EXPECT_EQ(demo::reachCovered(start, turned, {0.05, inf}), 0.0);

    std::array<double, 6> q = home;
    q[0] += 0.2;
    FlangePose const swung = demo::ur5FlangePose(q);
    double const arc = (swung.position - start.position).norm();
    EXPECT_NEAR(demo::reachCovered(start, swung, {arc, 1.0}), 1.0, 1e-12);
    EXPECT_NEAR(demo::reachCovered(start, swung, {1.0, 0.1}), 2.0, 1e-9);
}

} // namespace
