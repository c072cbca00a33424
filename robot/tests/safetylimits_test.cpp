/*
 * Checks UR::SafetyLimits value semantics and the joint range that UR::SafetyLimitsInterpretor
 * derives from it. sampleLimits fills only the five joint arrays, and setOtherMembers gives every
 * other member one value, so a test can tell joint limits apart from the rest. Initialization and
 * default construction zero everything. Assignment and comparison touch only the joint limits,
 * while copy construction copies all members. The interpretor test traces turns times 2π plus
 * angle, up to the whole int range of turns.
 */
#include "safetylimits.h"
#include "safetylimitsinterpretor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

UR::SafetyLimits sampleLimits()
{
    UR::SafetyLimits l;
    l.maxJointSpeed = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    l.minJointPosition = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    l.maxJointPosition = {1.1, 1.2, 1.3, 1.4, 1.5, 1.6};
    l.minJointRevolutions = {-1, -2, -3, -4, -5, -6};
    l.maxJointRevolutions = {1, 2, 3, 4, 5, 6};
    return l;
}

// Planes run from index 0 to 7 with five values each; every member set here lies outside what
// assignment and comparison look at.
void setOtherMembers(UR::SafetyLimits& l, double v)
{
    for (unsigned int p = 0; p < 8; ++p) {
        l.planes[p] = {v, v, v, v, v};
    }
    l.tcpOrientationVector = {v, v, v};
    l.maxTcpSpeed = l.maxForce = l.maxPower = l.maxMomentum = v;
    l.maxStoppingDistance = l.maxStoppingTime = l.maxElbowSpeed = l.maxElbowForce = v;
    l.tcpOrientationDeviation = v;
}

TEST(SafetyLimits, ConstructionAndInitializationZeroEveryMember)
{
    UR::SafetyLimits l = sampleLimits();
    setOtherMembers(l, 7.0);
    l.initializeSafetyLimits();
    UR::SafetyLimits const zero;
    EXPECT_EQ(l, zero);
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(zero.maxJointSpeed[i], 0.0);
        EXPECT_EQ(zero.minJointRevolutions[i], 0);
        EXPECT_EQ(l.maxJointSpeed[i], 0.0);
    }
    EXPECT_EQ(l.planes[7][4], 0.0);
    EXPECT_EQ(l.tcpOrientationVector.z(), 0.0);
    EXPECT_EQ(l.maxTcpSpeed, 0.0);
    EXPECT_EQ(l.tcpOrientationDeviation, 0.0);
}

TEST(SafetyLimits, AssignmentCopiesJointLimitsOnly)
{
    UR::SafetyLimits source = sampleLimits();
    setOtherMembers(source, 9.0);
    UR::SafetyLimits target;
    setOtherMembers(target, 3.0);

    // Assignment copies the joint arrays from source but keeps target's 3.0 in planes, TCP vector
    // and elbow force, so the two still compare equal.
    target = source;
    EXPECT_EQ(target, source);
    EXPECT_EQ(target.maxJointSpeed[5], 6.0);
    EXPECT_EQ(target.maxJointRevolutions[5], 6);
    EXPECT_EQ(target.planes[2][1], 3.0);
    EXPECT_EQ(target.tcpOrientationVector.x(), 3.0);
    EXPECT_EQ(target.maxElbowForce, 3.0);

    UR::SafetyLimits& alias = target;
    // Self-assignment through a reference must leave the joint limits as they were.
    target = alias;
    EXPECT_EQ(target, source);

    UR::SafetyLimits const copy(source); // copy construction copies everything
    EXPECT_EQ(copy.planes[2][1], 9.0);
    EXPECT_EQ(copy.maxTcpSpeed, 9.0);
}

TEST(SafetyLimits, ComparisonLooksAtJointLimitsOnly)
{
    UR::SafetyLimits a = sampleLimits();
    UR::SafetyLimits b = sampleLimits();
    setOtherMembers(b, 5.0);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);

    b.maxJointRevolutions[3] = 0;
    EXPECT_TRUE(a != b);

    b = a;
    // Comparison behaves as double ==, so -0.0 equals 0.0, and a NaN makes an object unequal even
    // to itself.
    b.minJointPosition[0] = -0.0;
    a.minJointPosition[0] = 0.0;
    EXPECT_EQ(a, b);

    a.maxJointSpeed[2] = std::numeric_limits<double>::quiet_NaN();
    b.maxJointSpeed[2] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(a, b);
    EXPECT_NE(a, a);
}

TEST(SafetyLimitsInterpretor, TurnsTimesTwoPiPlusAngle)
{
    UR::SafetyLimits l;
    for (unsigned int i = 0; i < 6; ++i) {
        l.minJointPosition[i] = 6.2308254;
        l.maxJointPosition[i] = 0.05235988;
        l.minJointRevolutions[i] = -2;
        l.maxJointRevolutions[i] = 1;
    }
    l.minJointPosition[5] = 0.0;
    l.maxJointPosition[5] = 0.0;
    l.minJointRevolutions[5] = std::numeric_limits<int>::min();
    l.maxJointRevolutions[5] = std::numeric_limits<int>::max();

    // Worked: joints 1 to 5 get −2·2π + 6.2308254 = −6.3355452… and 1·2π + 0.05235988 =
    // 6.3355452…; joint 6 spans the whole int range of turns times 2π, which lies below −1.3e10.
    UR::SafetyLimitsInterpretor const in(l);
    for (unsigned int i = 0; i < 5; ++i) {
        EXPECT_EQ(in.jointMinimalLimits[i], -6.335545214359173);
        EXPECT_EQ(in.jointMaximalLimits[i], 6.335545187179586);
    }
    EXPECT_EQ(in.jointMinimalLimits[5], -2147483648.0 * 6.283185307179586);
    EXPECT_EQ(in.jointMaximalLimits[5], 2147483647.0 * 6.283185307179586);
    EXPECT_LT(in.jointMinimalLimits[5], -1.3e10);

    EXPECT_EQ(UR::SafetyLimitsInterpretor::__jointLimitsBuffer, M_PI / 60.0);
    EXPECT_EQ(UR::SafetyLimits::__urJointSpeedLimitsBuffer, 0.2);
}

} // namespace
