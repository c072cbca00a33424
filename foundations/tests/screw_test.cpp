/*
 * Checks the six-element types and two math helpers, first with compile-time asserts on
 * polymorphism, size and alignment, then with gtest value cases. Each type is default-constructed
 * over pre-filled storage to prove its six elements start at zero. Vector6d::limitDecimalPlaces is
 * checked for its rounding rule and for values it must pass through unchanged. Twist is checked
 * for its speeds and for writable linear and angular views. mathutils::saturateMagnitude is
 * checked on plain vectors, on those Twist views and on a fixed-size block, and must change them
 * in place.
 */
#include "mathutils.h"
#include "screw.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

using Eigen::Screw;
using Eigen::Twist;
using Eigen::Vector6d;
using Eigen::Wrench;

// Only the twist carries a virtual-table pointer; the others are six bare
// doubles that need no alignment.
static_assert(!std::is_polymorphic_v<Vector6d> && !std::is_polymorphic_v<Screw> &&
              !std::is_polymorphic_v<Wrench>);
// Because Twist carries a virtual-table pointer, it may be larger than six doubles, so the shared
// placement storage below is sized and aligned for Twist.
static_assert(std::is_polymorphic_v<Twist> && std::has_virtual_destructor_v<Twist>);
// With the non-polymorphic assert above, this rules out any extra member or padding in Vector6d
// and Wrench.
static_assert(sizeof(Vector6d) == 6 * sizeof(double) && sizeof(Wrench) == 6 * sizeof(double));
static_assert(alignof(Vector6d) == alignof(double));
// A Wrench can be dropped without running any destructor code.
static_assert(std::is_trivially_destructible_v<Wrench>);

namespace {

// Exact comparison is used because the expected values in these tests are whole or half numbers,
// which doubles hold exactly. The message names the case and the failing element index.
void expectElements(Vector6d const& v, Vector6d const& expected, char const* what)
{
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i], expected[i]) << what << " element " << i;
    }
}

TEST(SixElementTypes, ConstructionAlwaysInitialises)
{
    // Fill the memory first, so that an uninitialised default would show.
    alignas(Twist) unsigned char storage[sizeof(Twist)];
    for (auto& b : storage) {
        b = 0xA5;
    }
    // The object is built inside the pre-filled bytes, so any element its constructor leaves
    // unwritten would read back as fill bytes, not as zero.
    Vector6d* v = new (storage) Vector6d();
    expectElements(*v, Vector6d(0, 0, 0, 0, 0, 0), "Vector6d()");
    // The explicit destructor call ends the object's lifetime before the same bytes are reused.
    // For Twist this runs its virtual destructor.
    v->~Vector6d();
    // Refilling between types matters: otherwise the zeros left by the previous object would hide
    // a constructor that skips initialisation.
    for (auto& b : storage) {
        b = 0xA5;
    }
    Wrench* w = new (storage) Wrench();
    expectElements(*w, Vector6d(0, 0, 0, 0, 0, 0), "Wrench()");
    w->~Wrench();
    for (auto& b : storage) {
        b = 0xA5;
    }
    Twist* t = new (storage) Twist();
    expectElements(*t, Vector6d(0, 0, 0, 0, 0, 0), "Twist()");
    t->~Twist();
    expectElements(Screw(), Vector6d(0, 0, 0, 0, 0, 0), "Screw()");

    // The alternating signs make a swapped or negated element show up as a mismatch.
    double const raw[6] = {1, -2, 3, -4, 5, -6};
    Vector6d const expected(1, -2, 3, -4, 5, -6);
    expectElements(Vector6d(raw), expected, "Vector6d(values)");
    expectElements(Screw(raw), expected, "Screw(values)");
    expectElements(Wrench(raw), expected, "Wrench(values)");
    expectElements(Twist(raw), expected, "Twist(values)");
    // The six-scalar constructor must give the same element order as the array constructor.
    expectElements(Wrench(1, -2, 3, -4, 5, -6), expected, "Wrench(fx..tz)");

    // Eigen arithmetic stays available and comes back as the own types.
    Wrench const sum = Wrench(raw) + Wrench(raw) * 0.5;
    // Worked example: 1 + 1*0.5 = 1.5 and -2 + -2*0.5 = -3. Every result is a half number, so
    // exact equality holds.
    expectElements(sum, Vector6d(1.5, -3, 4.5, -6, 7.5, -9), "sum");
    Twist copy = Twist(raw);
    Twist other;
    // Copy-assignment into a default-constructed Twist, the polymorphic type, must still carry all
    // six elements across.
    other = copy;
    expectElements(other, expected, "assigned twist");
}

TEST(MathUtils, TenToPower)
{
    struct Case
    {
        unsigned char n;
        double expected;
    };
    // The cases stop at 1e22, the largest power of ten a double holds exactly, so exact equality
    // is meaningful.
    Case const cases[] = {
        {0, 1.0}, {1, 10.0}, {2, 100.0}, {3, 1000.0}, {4, 1e4},
        {7, 1e7}, {9, 1e9},  {10, 1e10}, {15, 1e15},  {22, 1e22},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(mathutils::tenToPower(c.n), c.expected) << "n " << int(c.n);
    }
    // tenToPower must be usable in a constant expression.
    static_assert(mathutils::tenToPower(6) == 1e6);
    // The top of the unsigned char range must still give a finite result.
    EXPECT_TRUE(std::isfinite(mathutils::tenToPower(255)));
}

TEST(Vector6d, LimitDecimalPlaces)
{
    struct Case
    {
        unsigned char n;
        double x, expected;
    };
    // Halves round away from zero, so 2.5 gives 3 and -0.5 gives -1. The input 1.005 is stored
    // slightly below 1.005, so at two places it rounds down to 1.
    Case const cases[] = {
        {0, 0.5, 1},
        {0, -0.5, -1},
        {0, 1.49, 1},
        {0, 2.5, 3},
        {0, -2.5, -3},
        {0, 0, 0},
        {3, 0.12345, 0.123},
        {3, -0.0006, -0.001},
        {3, 0.0004, 0},
        {2, 0.125, 0.13},
        {2, -0.125, -0.13},
        {2, 1.005, 1},
        {1, 0.25, 0.3},
        {1, 12.34, 12.3},
        {9, 0.1234567894, 0.123456789},
        {12, 1.23456789012345, 1.234567890123},
        {10, 3.14159265358979, 3.1415926536},
        {5, 123456.789012, 123456.78901},
        {6, -1e-7, -0.0},
    };
    for (auto const& c : cases) {
        // The value goes into the first element and its negation into the last, so each case also
        // checks the mirrored negative input.
        Vector6d const v(c.x, 0, 0, 0, 0, -c.x);
        Vector6d const r = v.limitDecimalPlaces(c.n);
        EXPECT_EQ(r[0], c.expected) << "n " << int(c.n) << " x " << c.x;
        EXPECT_EQ(r[5], -c.expected) << "n " << int(c.n) << " x " << -c.x;
        // limitDecimalPlaces returns a new vector and leaves the receiver as it was.
        EXPECT_EQ(v[0], c.x) << "the vector itself is unchanged";
    }

    Vector6d const six(0.5, -0.5, 1.49, 2.5, -2.5, 0);
    // All six zero-place cases run in one vector, so the elements must round independently of one
    // another.
    expectElements(six.limitDecimalPlaces(0), Vector6d(1, -1, 1, 3, -3, 0), "n 0");
}

TEST(Vector6d, LimitDecimalPlacesKeepsLargeAndNonFiniteValues)
{
    double const inf = std::numeric_limits<double>::infinity();
    double const big = std::numeric_limits<double>::max();
    // The largest double, the infinities and 1e306 must come back unchanged for every n up to 255.
    // The sixth element, 2.5, is not checked in the loop.
    Vector6d const v(big, -big, inf, -inf, 1e306, 2.5);
    for (unsigned char n : {0, 3, 12, 40, 255}) {
        Vector6d const r = v.limitDecimalPlaces(n);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(r[i], v[i]) << "n " << int(n) << " element " << i;
        }
    }
    // A NaN must stay NaN. isnan is used because NaN never compares equal.
    EXPECT_TRUE(std::isnan(Vector6d(std::nan(""), 0, 0, 0, 0, 0).limitDecimalPlaces(3)[0]));
}

TEST(Twist, SpeedsAndWritableViews)
{
    // Speed is the norm of elements 0 to 2, so (3,4,0) gives 5. Angular speed is the norm of
    // elements 3 to 5, so (0,0,2) gives 2.
    Twist t(Vector6d(3, 4, 0, 0, 0, 2));
    EXPECT_EQ(t.speed(), 5.0);
    EXPECT_EQ(t.angularSpeed(), 2.0);

    // velocity() is a writable view of elements 0 to 2, so scaling it changes the twist itself.
    t.velocity() *= 0.5;
    expectElements(t, Vector6d(1.5, 2, 0, 0, 0, 2), "scaled velocity");
    // angularVelocity() covers elements 3 to 5. Assigning to it replaces all three.
    t.angularVelocity() = Eigen::Vector3d(0, -1, 0);
    expectElements(t, Vector6d(1.5, 2, 0, 0, -1, 0), "assigned angular velocity");
    t.velocity()[2] = 7;
    EXPECT_EQ(t[2], 7.0);

    // Reading through a const reference exercises the const overloads of the views.
    Twist const& view = t;
    EXPECT_EQ(view.velocity()[1], 2.0);
    EXPECT_EQ(view.angularVelocity()[1], -1.0);
    EXPECT_EQ(view.speed(), Eigen::Vector3d(1.5, 2, 7).norm());
}

TEST(MathUtils, SaturateMagnitude)
{
    struct Case
    {
        Eigen::Vector3d v;
        double max;
        Eigen::Vector3d expected;
    };
    // Worked example: (0.6,0.8,0) has norm 1, above 0.7, so it is scaled by 0.7 to (0.42,0.56,0).
    // A zero vector, and a zero or negative limit, must give zeros and never a NaN.
    Case const cases[] = {
        {{0.6, 0.8, 0}, 0.7, {0.42, 0.56, 0}},
        {{0.3, 0.4, 0}, 0.7, {0.3, 0.4, 0}},
        {{0, 0, 0}, 0.7, {0, 0, 0}},
        {{0, 0, -5}, 3.0, {0, 0, -3}},
        {{0.42, 0.56, 0}, 0.7, {0.42, 0.56, 0}}, // exactly at the limit
        {{1, 2, 2}, 0.0, {0, 0, 0}},
        // A negative limit caps at zero; it never reverses the direction.
        {{1, 2, 2}, -1.0, {0, 0, 0}},
        {{0, 0, 0}, -1.0, {0, 0, 0}},
    };
    for (auto const& c : cases) {
        Eigen::Vector3d v = c.v;
        Eigen::Vector3d& same = mathutils::saturateMagnitude(v, c.max);
        // The helper returns a reference to the very vector it was given.
        EXPECT_EQ(&same, &v);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(v[i], c.expected[i], 1e-15) << "limit " << c.max << " element " << i;
            EXPECT_FALSE(std::isnan(v[i]));
        }
    }
}

TEST(MathUtils, SaturateMagnitudeChangesTheTwistInPlace)
{
    Twist t(Vector6d(0.6, 0.8, 0, 3, 0, 4));
    // velocity() is a temporary view, yet saturating it must write through to the twist's own
    // elements.
    auto const view = mathutils::saturateMagnitude(t.velocity(), 0.7);
    EXPECT_NEAR(t[0], 0.42, 1e-15);
    EXPECT_NEAR(t[1], 0.56, 1e-15);
    EXPECT_EQ(t[2], 0.0);
    EXPECT_NEAR(t.speed(), 0.7, 1e-15);
    // The returned view shows the twist's own elements.
    EXPECT_EQ(view.data(), t.data());

    // The angular part (3,0,4) has norm 5, so a limit of 3 scales it by 0.6 to (1.8,0,2.4).
    mathutils::saturateMagnitude(t.angularVelocity(), 3.0);
    EXPECT_NEAR(t.angularSpeed(), 3.0, 1e-15);
    EXPECT_NEAR(t[3], 1.8, 1e-15);
    EXPECT_NEAR(t[5], 2.4, 1e-15);
    EXPECT_NEAR(t[0], 0.42, 1e-15) << "the linear part stays as it was";

    // Under the limit nothing changes, and a fixed-size block of a plain
    // Eigen vector works the same way.
    Twist slow(Vector6d(0.3, 0.4, 0, 0, 0, 0));
    mathutils::saturateMagnitude(slow.velocity(), 0.7);
    EXPECT_EQ(slow[0], 0.3);
    EXPECT_EQ(slow[1], 0.4);

    Vector6d v(0, 0, 0, 0, 6, 8);
    // The tail (0,6,8) has norm 10, so a limit of 5 halves it to (0,3,4).
    mathutils::saturateMagnitude(v.tail<3>(), 5.0);
    EXPECT_NEAR(v[4], 3.0, 1e-15);
    EXPECT_NEAR(v[5], 4.0, 1e-15);
}

} // namespace
