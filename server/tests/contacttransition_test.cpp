#include "contacttransition.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr double kDt = 0.008;

void expectGains(ContactTransition const& t, double force, double torque, double servo)
{
    fundamentals::VectorXd<double, 6> const& g = t.wrenchVelocityGains();
    for (unsigned int i = 0; i < 3u; ++i) {
        EXPECT_DOUBLE_EQ(g[i], force) << "element " << i;
        EXPECT_DOUBLE_EQ(g[i + 3u], torque) << "element " << i + 3u;
    }
    EXPECT_EQ(t.servojGain(), servo);
}

} // namespace

TEST(ModeGains, ContactAndFreeSpaceSets)
{
    ContactOnGains const on;
    EXPECT_EQ(on.forceGain, 100.0);
    EXPECT_EQ(on.torqueGain, 2.0);
    EXPECT_EQ(on.servojGain, 500);
    ContactOffGains const off;
    EXPECT_EQ(off.forceGain, 300.0);
    EXPECT_EQ(off.torqueGain, 5.0);
    EXPECT_EQ(off.servojGain, 100);
}

TEST(ContactTransition, BuiltInFreeSpace)
{
    ContactTransition const t(kDt);
    EXPECT_EQ(t.blendFactor(), 1.0);
    EXPECT_EQ(t.blendFactorTarget(), ContactTransition::__transitionFactorTargetContactOff);
    expectGains(t, 300.0, 5.0, 100.0);
}

// Contact on takes effect in one step; contact off ramps back over 0.2 s
// (25 steps of 8 ms), the servo gain falling by 16 per step.
TEST(ContactTransition, ContactOnAtOnceOffOverAFifthOfASecond)
{
    ContactTransition t(kDt);
    t.contactOn();
    EXPECT_EQ(t.blendFactor(), 1.0); // a target only, until the next step
    t.update();
    EXPECT_EQ(t.blendFactor(), 0.0);
    expectGains(t, 100.0, 2.0, 500.0);
    t.update();
    expectGains(t, 100.0, 2.0, 500.0);

    t.contactOff();
    std::vector<double> servo;
    for (int step = 1; step <= 25; ++step) {
        t.update();
        EXPECT_NEAR(t.blendFactor(), 0.04 * step, 1e-12) << "step " << step;
        double const s = t.blendFactor();
        expectGains(t, 300.0 * s + 100.0 * (1.0 - s), 5.0 * s + 2.0 * (1.0 - s), t.servojGain());
        servo.push_back(t.servojGain());
    }
    std::vector<double> expected;
    for (int step = 1; step <= 25; ++step) {
        expected.push_back(500.0 - 16.0 * step);
    }
    EXPECT_EQ(servo, expected); // 484, 468, ... 100, each a whole number
    EXPECT_EQ(t.blendFactor(), 1.0);
    expectGains(t, 300.0, 5.0, 100.0);
    t.update();
    EXPECT_EQ(t.blendFactor(), 1.0);
    expectGains(t, 300.0, 5.0, 100.0);
}

TEST(ContactTransition, ContactOnInterruptsTheRamp)
{
    ContactTransition t(kDt);
    t.contactOn();
    t.update();
    t.contactOff();
    for (int step = 0; step < 10; ++step) {
        t.update();
    }
    EXPECT_NEAR(t.blendFactor(), 0.4, 1e-12);
    EXPECT_EQ(t.servojGain(), 340.0);
    t.contactOn();
    t.update();
    EXPECT_EQ(t.blendFactor(), 0.0);
    expectGains(t, 100.0, 2.0, 500.0);
}

// A blend that lands on a half rounds away from zero: with dt = 0.00125 s
// one step off contact gives s = 0.00625 and 497.5 before rounding.
TEST(ContactTransition, ServoGainHalvesRoundAwayFromZero)
{
    ContactTransition t(0.00125);
    t.contactOn();
    t.update();
    t.contactOff();
    t.update();
    EXPECT_EQ(t.blendFactor(), 0.00625);
    EXPECT_EQ(t.servojGain(), 498.0);
}
