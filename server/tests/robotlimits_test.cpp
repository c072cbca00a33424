#include "robotlimits.h"

#include "allocationcounter.h"
#include "applicationattributes.h"
#include "logcapture.h"
#include "qfileaccess.h"
#include "safetytestfiles.h"
#include "sshstandin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

using Vector6 = RobotLimits::Vector6;
using namespace safetytest;

// One control step in seconds; RobotLimits is built with it, so recovery rates and per-step
// allowances below are multiples of it.
constexpr double kDt = 0.008;
constexpr double kDeg = 3.141592653589793 / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// All six joints set to one value; used both for joint positions and for joint speeds.
Vector6 uniform(double v)
{
    return {v, v, v, v, v, v};
}

// Builds the six-component command in the order translation x, y, z then rotation rx, ry, rz, as
// the Cartesian cap cases read it.
Eigen::Twist twist(double x, double y, double z, double rx, double ry, double rz)
{
    Eigen::Twist t;
    t << x, y, z, rx, ry, rz;
    return t;
}

// A UR5 (G3) whose controller host is played by the ssh stand-in, with the
// controller root folder pointing into it and the robot running.
class RobotLimitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        standIn.requirePassword("qwertyu");
        QFileAccess::setControllerPassword("qwertyu");
        fundamentals::ApplicationAttributes::initInstance();
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            standIn.rootFolder().toStdString() + "/";
        primary->configurationData.robotType = static_cast<int>(UR::RobotType::UR5);
        primary->robotModeData.robotMode = 7;
        primary->masterboardData.safetyMode = 1;
    }
    // Frees the singleton and forgets the password so that the next test starts with neither.
    void TearDown() override
    {
        fundamentals::ApplicationAttributes::freeInstance();
        QFileAccess::forgetControllerPassword();
    }

    // An empty result from writeFile fails the test here, before any RobotLimits reads the file.
    void writeSafetyFile(std::string const& text)
    {
        ASSERT_FALSE(
            standIn.writeFile(".urcontrol/safety.conf", QByteArray::fromStdString(text)).isEmpty());
    }
    std::unique_ptr<RobotLimits> make()
    {
        return std::make_unique<RobotLimits>(kinematics, primary, kDt, "127.0.0.1");
    }
    // RobotLimits reacts to the PrimaryClient's dataUpdated signal, so the mode must be stored
    // before the emit.
    void robotModeUpdate(int mode)
    {
        primary->robotModeData.robotMode = static_cast<std::uint8_t>(mode);
        emit primary->dataUpdated();
    }
    // Joint positions away from every singularity of the UR5.
    Vector6 wellConditioned() const { return {0.2, -1.2, 1.5, -1.8, -1.5708, 0.3}; }
    // The reciprocal condition number of the Jacobian at q; at 0.04 or above the singularity
    // slow-down stays at 1.
    double rcondAt(Vector6 const& q) const
    {
        return kinematics->rcond(kinematics->jacobian(q.data()));
    }

    testlog::LogCapture log;
    SshStandIn standIn;
    std::shared_ptr<UR::PrimaryClient> primary = std::make_shared<UR::PrimaryClient>();
    std::shared_ptr<UR::Kinematics> kinematics =
        std::make_shared<UR::Kinematics>(UR::RobotType::UR5, UR::RobotSubType::G3);
};

// With no safety file the type's default applies. The kinematics model keeps limits 3 degrees
// inside the configured range, and RobotLimits keeps them 6 degrees inside. The speed is the
// configured 3.3415926 rad/s less a 0.2 rad/s margin.
TEST_F(RobotLimitsTest, WithoutAFileTheDefaultOfTheTypeSetsEveryLimit)
{
    auto limits = make();
    ASSERT_TRUE(limits->isValid());
    double const configuredMin = -6.335545214359173; // -2 turns + 6.2308254
    double const configuredMax = 6.335545187179586;  // 1 turn + 0.05235988
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_NEAR(kinematics->getJointMinimalLimits()[i], configuredMin + 3 * kDeg, 1e-12);
        EXPECT_NEAR(kinematics->getJointMaximalLimits()[i], configuredMax - 3 * kDeg, 1e-12);
        EXPECT_NEAR(limits->getJointPositionMinLimits()[i], configuredMin + 6 * kDeg, 1e-12);
        EXPECT_NEAR(limits->getJointPositionMaxLimits()[i], configuredMax - 6 * kDeg, 1e-12);
        EXPECT_NEAR(limits->getAdjustedMaxJointSpeed()[i], 3.3415926 - 0.2, 1e-12);
    }
    EXPECT_EQ(limits->getLastJointTarget(), uniform(0.0));
    EXPECT_EQ(standIn.calls().size(), 1u); // the file was asked for

    auto const lines = log.infoLines();
    auto has = [&](char const* start) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](QString const& l) { return l.startsWith(start); });
    };
    EXPECT_TRUE(has("RobotLimits::updateJointLimits"));
    EXPECT_TRUE(has("JointMinimalLimits: [-360, "));
    EXPECT_TRUE(has("JointMaximalLimits: [360, "));
    EXPECT_TRUE(has("adjustedMaxJointSpeed: [180"));
}

// Translation and rotation are capped separately, each by scaling its whole vector. For (0, 3, 4 |
// 0, -6, 8), the translation norm is 5, scaled by 0.7/5 = 0.14 to (0, 0.42, 0.56). The rotation
// norm is 10, scaled by 3/10 = 0.3 to (0, -1.8, 2.4). The vector (0.3, 0.4) has norm 0.5, below
// 0.7, and is kept.
TEST_F(RobotLimitsTest, CartesianCapsKeepTheDirection)
{
    auto limits = make();
    struct Case
    {
        Eigen::Twist in;
        Eigen::Twist out;
    };
    Case const cases[] = {
        {twist(1, 0, 0, 0, 0, 0), twist(0.7, 0, 0, 0, 0, 0)},
        {twist(0, 0, 0, 0, 0, 4), twist(0, 0, 0, 0, 0, 3)},
        {twist(0.3, 0.4, 0, 0, 0, 0), twist(0.3, 0.4, 0, 0, 0, 0)},
        {twist(0, 3, 4, 0, -6, 8), twist(0, 0.42, 0.56, 0, -1.8, 2.4)},
    };
    for (Case const& c : cases) {
        Eigen::Twist t = c.in;
        EXPECT_TRUE(limits->applyCartesianSpeedLimits(t, uniform(0.0)));
        EXPECT_TRUE(t.isApprox(c.out, 1e-12)) << t.transpose();
    }
}

TEST_F(RobotLimitsTest, JointSpeedMultiplierFallsAtOnceAndRecoversInPointSevenSeconds)
{
    auto limits = make();
    Vector6 const allowed = limits->getAdjustedMaxJointSpeed();
    auto speedsAt = [&](double fraction) {
        Vector6 v;
        v[3] = -fraction * allowed[3]; // one joint, either direction
        return v;
    };
    struct Case
    {
        double fraction;
        double multiplier;
    };
    Case const cases[] = {{0.0, 1.0}, {0.7, 1.0}, {0.85, 0.65},
                          {1.0, 0.3}, {1.5, 0.3}, {kNaN, 0.3}};
    for (Case const& c : cases) {
        // From 1 each time: climb back first.
        for (int i = 0; i < 200; ++i) {
            // The multiplier drops at once but climbs slowly, so each case first gets 200 calls at
            // zero speed to bring it back to 1.
            limits->jointSpeedMultiplierForRtdeTargetJointSpeeds(uniform(0.0));
        }
        EXPECT_NEAR(limits->jointSpeedMultiplierForRtdeTargetJointSpeeds(speedsAt(c.fraction)),
                    c.multiplier, 1e-12)
            << c.fraction;
    }
    // From 0.3 back to 1 by 0.008 per step.
    int steps = 0;
    // The last case leaves the multiplier at 0.3. The loop counts the calls still below 1; one
    // more call reaches 1.
    while (limits->jointSpeedMultiplierForRtdeTargetJointSpeeds(uniform(0.0)) < 1.0 &&
           steps < 1000) {
        ++steps;
    }
    // (1 - 0.3) / 0.008 = 87.5, so 88 calls are needed, and 88 × 0.008 s = 0.704 s.
    EXPECT_EQ(steps + 1, 88); // 0.704 s
    // The command is scaled by the multiplier after the caps.
    limits->jointSpeedMultiplierForRtdeTargetJointSpeeds(speedsAt(1.0));
    Eigen::Twist t = twist(2, 0, 0, 0, 0, 0);
    limits->applyCartesianSpeedLimits(t, speedsAt(1.0));
    // A command of 2 m/s is capped to 0.7 and then multiplied by the 0.3 just set by a joint at
    // full speed.
    EXPECT_NEAR(t[0], 0.7 * 0.3, 1e-12);
}

TEST(RobotLimitsSingularity, SlowDownOverTheReciprocalConditionNumber)
{
    struct Case
    {
        double rc;
        double s;
    };
    Case const cases[] = {{1.0, 1.0},  {0.04, 1.0},  {0.02, 0.515},
                          {0.0, 0.03}, {-0.5, 0.03}, {kNaN, 0.03}};
    for (Case const& c : cases) {
        EXPECT_NEAR(RobotLimits::singularitySlowDown(c.rc), c.s, 1e-12) << c.rc;
    }
}

// The factor is the smallest allowance over all joints, applied alike to every joint step and to
// the command. For example, a joint asking twice its allowed step gives 0.5. At a singularity, s =
// 0.03 shrinks the allowance, so a step of half the allowance gives 0.03 / 0.5 = 0.06.
TEST_F(RobotLimitsTest, TheLargestJointStepSetsOneFactorForEveryJointAndTheCommand)
{
    auto limits = make();
    Vector6 const q = wellConditioned();
    ASSERT_GE(rcondAt(q), 0.04);
    Vector6 const singular = uniform(0.0); // wrist joints aligned
    ASSERT_LT(rcondAt(singular), 1e-6);

    Vector6 allowed = limits->getAdjustedMaxJointSpeed();
    // Per-step allowance: speed times kDt, about 0.0251 rad for a 3.14 rad/s joint.
    allowed *= kDt;
    struct Case
    {
        char const* what;
        Vector6 from;
        Vector6 step;
        double k;
    };
    Vector6 withinAll = allowed * 0.9;
    // The sign is flipped on one joint so that the case also checks that the factor compares
    // magnitudes.
    withinAll[1] = -withinAll[1];
    Vector6 twiceOnOne = allowed * 0.5;
    twiceOnOne[2] = 2.0 * allowed[2];
    Vector6 const atSingularity = allowed * 0.5;
    Case const cases[] = {
        {"within the allowed step", q, withinAll, 1.0},
        {"twice the allowed step on one joint", q, twiceOnOne, 0.5},
        {"half the step at a singularity, s = 0.03", singular, atSingularity, 0.06},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(limits->reset(c.from));
        Vector6 targets = c.from + c.step;
        Eigen::Twist command = twist(0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
        EXPECT_NEAR(limits->jointSpeedMultiplierForSingularityCondition(c.from, targets), c.k,
                    1e-9);
        ASSERT_TRUE(limits->applyJointLimits(command, targets, c.from));
        EXPECT_TRUE(command.isApprox(twist(0.1, 0.2, 0.3, 0.4, 0.5, 0.6) * c.k, 1e-9));
        for (unsigned int i = 0; i < 6; ++i) {
            EXPECT_NEAR(targets[i], c.from[i] + c.k * c.step[i], 1e-12) << i;
        }
        EXPECT_EQ(limits->getLastJointTarget(), targets);
    }
}

// Joints at their allowed speed can move the flange far faster than the
// Cartesian caps; the last guard scales such a step toward q until the
// flange, by the model, moves at most 0.7 m/s and 3 rad/s; a step within
// both caps is left alone.
TEST_F(RobotLimitsTest, FlangeSpeedGuardScalesAStepBeyondTheCartesianCaps)
{
    auto limits = make();
    Vector6 const q = wellConditioned();
    ASSERT_TRUE(limits->reset(q));
    // The caps of 0.7 m/s and 3 rad/s give 0.0056 m and 0.024 rad per step.
    double const maxStep = RobotLimits::__maxTranslationSpeed * kDt;
    double const maxTurn = RobotLimits::__maxAngularSpeed * kDt;
    // The flange's step by the model: the distance between the two positions, and the rotation of
    // the relative pose from a to b.
    auto flangeStep = [&](Vector6 const& to) {
        UR::URPose const a = kinematics->forward(q.data());
        UR::URPose const b = kinematics->forward(to.data());
        return std::make_pair((b.head<3>() - a.head<3>()).norm(),
                              UR::URPose::poseTrans(UR::URPose::poseInv(a), b).tail<3>().norm());
    };
    struct Case
    {
        char const* what;
        Vector6 step;
        bool scaled;
    };
    Case const cases[] = {
        {"a small step", uniform(0.0005), false},
        {"the base joint at its allowed speed (about 2.5 m/s at the flange)",
         Vector6{0.0251, 0, 0, 0, 0, 0}, true},
        {"every joint at its allowed speed", uniform(0.0251), true},
        {"the wrist alone, turning beyond 3 rad/s", Vector6{0, 0, 0, 0.03, 0.03, 0.03}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Vector6 targets = q + c.step;
        Vector6 const before = targets;
        // It returns true only when the step is left alone.
        EXPECT_EQ(limits->applyFlangeSpeedLimits(targets, q), !c.scaled);
        auto const [moved, turned] = flangeStep(targets);
        EXPECT_LE(moved, maxStep * (1 + 1e-9));
        EXPECT_LE(turned, maxTurn * (1 + 1e-9));
        if (!c.scaled) {
            EXPECT_EQ(targets, before);
        } else {
            // Scaled along the step, not bent, and not held still.
            EXPECT_GT(std::max(moved / maxStep, turned / maxTurn), 0.9);
            Vector6 const done = targets - q;
            // Joint 0 does not move in the wrist case, so the factor is read from joint 3 there.
            double const k = done[0] != 0.0 ? done[0] / c.step[0] : done[3] / c.step[3];
            for (unsigned int i = 0; i < 6; ++i) {
                EXPECT_NEAR(done[i], k * c.step[i], 1e-12) << i;
            }
            EXPECT_EQ(limits->getLastJointTarget(), targets);
        }
    }
}

// The position limits sit 6 degrees inside the configured range, and the kinematics limits 3
// degrees inside. Between the two lies a margin that a last target can already be in. From inside,
// a target is clamped to the limit. From within the margin, a joint may move back inward but is
// held at its last target rather than moving further out or being pulled in to the limit.
TEST_F(RobotLimitsTest, ClampNeverPullsInFromTheMarginNorPushesOut)
{
    auto limits = make();
    Vector6 const q = wellConditioned();
    double const max = limits->getJointPositionMaxLimits()[0];
    double const min = limits->getJointPositionMinLimits()[0];
    double const small = 0.001; // well within one allowed step
    struct Case
    {
        char const* what;
        double last;
        double target;
        double expected;
    };
    Case const cases[] = {
        {"beyond the upper limit from inside", max - small, max + small, max},
        {"beyond the lower limit from inside", min + small, min - small, min},
        {"held inside the upper margin", max + 0.03, max + 0.03, max + 0.03},
        {"further out inside the margin", max + 0.03, max + 0.03 + small, max + 0.03},
        {"back in from inside the margin", max + 0.03, max + 0.03 - small, max + 0.03 - small},
        {"held inside the lower margin", min - 0.03, min - 0.03, min - 0.03},
        {"further out below", min - 0.03, min - 0.03 - small, min - 0.03},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Vector6 from = q;
        from[0] = c.last;
        ASSERT_TRUE(limits->reset(from));
        Vector6 targets = from;
        targets[0] = c.target;
        Eigen::Twist command = twist(0, 0, 0, 0, 0, 0);
        // Measured positions stay at q; only the last target from reset decides the clamp.
        ASSERT_TRUE(limits->applyJointLimits(command, targets, q));
        EXPECT_DOUBLE_EQ(targets[0], c.expected);
        EXPECT_EQ(limits->getLastJointTarget()[0], targets[0]);
    }
}

// Every refusal zeroes the command and puts the targets back on the last target, which stays
// unchanged. A reset to non-finite joints is refused without moving the last target either.
TEST_F(RobotLimitsTest, NonFiniteInputIsRefusedAndTheArmHolds)
{
    auto limits = make();
    Vector6 const q = wellConditioned();
    ASSERT_TRUE(limits->reset(q));
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        char const* what;
        Eigen::Twist command;
        Vector6 targets;
        Vector6 positions;
    };
    Vector6 nanTarget = q;
    nanTarget[4] = kNaN;
    Vector6 infTarget = q;
    infTarget[0] = -inf;
    Vector6 nanPosition = q;
    nanPosition[2] = kNaN;
    Case const cases[] = {
        {"NaN command", twist(0, kNaN, 0, 0, 0, 0), q, q},
        {"infinite command", twist(0, 0, 0, inf, 0, 0), q, q},
        {"NaN target", twist(0.1, 0, 0, 0, 0, 0), nanTarget, q},
        {"infinite target", twist(0.1, 0, 0, 0, 0, 0), infTarget, q},
        {"NaN joint position", twist(0.1, 0, 0, 0, 0, 0), q, nanPosition},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Eigen::Twist command = c.command;
        Vector6 targets = c.targets;
        EXPECT_FALSE(limits->applyJointLimits(command, targets, c.positions));
        EXPECT_EQ(targets, q);
        EXPECT_TRUE(command.isZero(0.0));
        EXPECT_EQ(limits->getLastJointTarget(), q);
    }
    Eigen::Twist command = twist(kNaN, 0, 0, 0, 0, 0);
    EXPECT_FALSE(limits->applyCartesianSpeedLimits(command, uniform(0.0)));
    EXPECT_TRUE(command.isZero(0.0));
    EXPECT_FALSE(limits->reset(nanTarget));
    EXPECT_EQ(limits->getLastJointTarget(), q);
}

// With no target in the motion (a fresh object, or a reset refused for
// joints that are not numbers) there is nothing to hold: the targets become
// NaN, which no answer carries, never zeros or an earlier motion's target.
// The first finite step then starts from the measured joints.
TEST_F(RobotLimitsTest, WithoutATargetInTheMotionNothingIsHeld)
{
    // Joint 2 is NaN, so both the targets and the measured positions carry no usable value.
    Vector6 const q = wellConditioned();
    Vector6 nanPosition = q;
    nanPosition[2] = kNaN;
    for (bool refusedReset : {false, true}) {
        SCOPED_TRACE(refusedReset ? "refused reset" : "fresh object");
        auto limits = make();
        if (refusedReset) {
            ASSERT_TRUE(limits->reset(q));
            EXPECT_FALSE(limits->reset(nanPosition));
        }
        Eigen::Twist command = twist(0.1, 0, 0, 0, 0, 0);
        Vector6 targets = nanPosition;
        // With neither a last target nor finite measured joints, the targets come back all NaN
        // rather than zeros.
        EXPECT_FALSE(limits->applyJointLimits(command, targets, nanPosition));
        for (unsigned i = 0; i < 6; ++i) {
            EXPECT_TRUE(std::isnan(targets[i])) << i;
        }
        EXPECT_TRUE(command.isZero(0.0));

        // Measured again: a small step from there passes unchanged.
        Vector6 step = q;
        step[0] += 0.001;
        command = twist(0.1, 0, 0, 0, 0, 0);
        targets = step;
        // The first finite measurement becomes the starting point, and a 0.001 rad step passes and
        // is stored as the last target.
        EXPECT_TRUE(limits->applyJointLimits(command, targets, q));
        EXPECT_EQ(targets, step);
        EXPECT_EQ(limits->getLastJointTarget(), step);
    }
}

// Only a return to mode 7 after another mode re-reads the file, once per return. Repeated 5s or 7s
// read nothing. Safety mode 2 then selects the file's reduced limits.
TEST_F(RobotLimitsTest, ModesSevenFiveSevenReReadTheFileOnceTakingTheReducedLimits)
{
    writeSafetyFile(hostFile());
    auto limits = make();
    ASSERT_EQ(standIn.calls().size(), 1u);
    ASSERT_TRUE(limits->isValid());
    EXPECT_NEAR(limits->getAdjustedMaxJointSpeed()[5], 1.6 - 0.2, 1e-12);

    primary->masterboardData.safetyMode = 2; // reduced from now on
    robotModeUpdate(7);                      // still running: no read
    EXPECT_EQ(standIn.calls().size(), 1u);
    robotModeUpdate(5);
    robotModeUpdate(5);
    EXPECT_EQ(standIn.calls().size(), 1u);
    robotModeUpdate(7);
    EXPECT_EQ(standIn.calls().size(), 2u);
    robotModeUpdate(7);
    EXPECT_EQ(standIn.calls().size(), 2u);

    // These are the file's reduced speeds less the 0.2 rad/s margin; joint 4 allows 0.001 rad/s
    // and ends negative.
    Vector6 const expectedSpeed{0.3, 0.05, -0.075, 0.55, 1e-3 - 0.2, 2.3};
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_NEAR(limits->getAdjustedMaxJointSpeed()[i], expectedSpeed[i], 1e-12) << i;
    }
    // Reduced: 5.9 - 3 turns and 0.35 + 2 turns, 6 degrees inside.
    EXPECT_NEAR(limits->getJointPositionMinLimits()[0], 5.9 - 3 * 6.283185307179586 + 6 * kDeg,
                1e-12);
    EXPECT_NEAR(limits->getJointPositionMaxLimits()[0], 0.35 + 2 * 6.283185307179586 - 6 * kDeg,
                1e-12);
    // Joints allowed no more than the 0.2 rad/s margin: the limits cannot be used.
    EXPECT_FALSE(limits->isValid());
}

// Invalid limits make every step hold the arm. applyJointLimits refuses, returns the targets to q
// and zeroes the command. Any speed gives the 0.3 multiplier, and the singularity factor is 0.
TEST_F(RobotLimitsTest, UnusableLimitsAreReportedAndHoldTheArm)
{
    struct Case
    {
        char const* what;
        UR::RobotType type;
        bool reduced;
    };
    // No default for the type and no file: all zeros. The host's reduced
    // mode allows one joint 0.001 rad/s, below the 0.2 rad/s margin.
    Case const cases[] = {{"no default, no file", UR::RobotType::Invalid, false},
                          {"reduced speed below the margin", UR::RobotType::UR5, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reduced) {
            writeSafetyFile(hostFile());
        }
        primary->configurationData.robotType = static_cast<int>(c.type);
        primary->masterboardData.safetyMode = c.reduced ? 2 : 1;
        log.clear();
        auto limits = make();
        EXPECT_FALSE(limits->isValid());
        auto const lines = log.infoLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](QString const& l) {
            return l.contains("hand guiding is refused");
        }));

        Vector6 const q = wellConditioned();
        // Its return is ignored here because the limits are invalid.
        limits->reset(q);
        Vector6 const moving = q + uniform(1e-4);
        Vector6 targets = moving;
        Eigen::Twist command = twist(0.01, 0, 0, 0, 0, 0);
        EXPECT_FALSE(limits->applyJointLimits(command, targets, q));
        EXPECT_EQ(targets, q);
        EXPECT_TRUE(command.isZero(0.0));
        // Any speed exceeds an allowed speed at or below zero.
        EXPECT_EQ(limits->jointSpeedMultiplierForRtdeTargetJointSpeeds(uniform(1e-3)), 0.3);
        EXPECT_EQ(limits->jointSpeedMultiplierForSingularityCondition(q, moving), 0.0);
    }
}

// The ratio is the distance of the nearest joint to its nearest limit over 5 degrees, clamped to
// between 0 and 1. A joint 2.5 degrees inside gives 0.5, and one at or beyond the limit gives 0.
TEST_F(RobotLimitsTest, ApproachRatioCountsFiveDegreesToTheNearestLimit)
{
    auto limits = make();
    double const max = limits->getJointPositionMaxLimits()[1];
    double const min = limits->getJointPositionMinLimits()[4];
    struct Case
    {
        Vector6 last;
        double ratio;
    };
    Vector6 near = uniform(0.0);
    near[1] = max - 2.5 * kDeg;
    Vector6 nearLow = uniform(0.0);
    nearLow[4] = min + 2.5 * kDeg;
    Vector6 at = uniform(0.0);
    at[1] = max;
    Vector6 beyond = uniform(0.0);
    beyond[4] = min - 1.0;
    Vector6 inside = uniform(0.0);
    inside[1] = max - 5.0 * kDeg;
    Case const cases[] = {{uniform(0.0), 1.0}, {inside, 1.0}, {near, 0.5},
                          {nearLow, 0.5},      {at, 0.0},     {beyond, 0.0}};
    for (Case const& c : cases) {
        ASSERT_TRUE(limits->reset(c.last));
        EXPECT_NEAR(limits->jointPositionLimitsApproachRatio(), c.ratio, 1e-9);
    }
}

// The counter must not change over 100 Cartesian and joint steps, so the per-step methods must
// allocate no heap memory.
TEST_F(RobotLimitsTest, TheStepsAllocateNothing)
{
    auto limits = make();
    Vector6 const q = wellConditioned();
    limits->reset(q);
    Vector6 const speeds = uniform(0.5);
    long const before = allocationcounter::count();
    for (int i = 0; i < 100; ++i) {
        Eigen::Twist command = twist(0.2, 0.1, 0, 0, 0, 0.3);
        Vector6 targets = q + uniform(1e-4 * (i % 3));
        limits->applyCartesianSpeedLimits(command, speeds);
        limits->applyJointLimits(command, targets, q);
    }
    EXPECT_EQ(allocationcounter::count(), before);
}

} // namespace
