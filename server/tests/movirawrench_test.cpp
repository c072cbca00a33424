/*
 * Checks MoviraWrench, which compares equal to an Eigen::Wrench: it is zero by default, takes any
 * Eigen::Wrench by assignment and keeps its per-component arithmetic. Its two predicates are
 * checked against a table of wrenches placed just under and exactly at each magnitude bound.
 */
#include "movirawrench.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(MoviraWrench, ZeroByDefaultAndFromAnyWrench)
{
    MoviraWrench const zero;
    EXPECT_EQ(zero, Eigen::Wrench());
    EXPECT_TRUE(zero.isCloseToZero());
    EXPECT_TRUE(zero.isWithinAcceptableRangeToStart());

    Eigen::Wrench const raw(1, 2, 3, 4, 5, 6);
    MoviraWrench filtered;
    filtered = raw;
    EXPECT_EQ(filtered, raw);
    // 0.5 * 3 + 0.5 gives exactly 2.0 in double arithmetic, so an exact comparison is sound here.
    filtered[2] = 0.5 * filtered[2] + 0.5;
    EXPECT_EQ(filtered[2], 2.0);
}

// Thresholds on the force and torque magnitudes, strict; a NaN passes
// neither test, so it never lets guiding start.
TEST(MoviraWrench, NearZeroAndAcceptableToStart)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        MoviraWrench w;
        bool closeToZero;
        bool acceptableToStart;
    };
    // The cases put values just under and at 5 and 15 for force and 0.5 and 1.5 for torque, from
    // one axis and from several, with either sign.
    Case const cases[] = {
        {MoviraWrench(0, 0, 4.9, 0, 0, 0.49), true, true},
        {MoviraWrench(0, 0, 5.0, 0, 0, 0), false, true},
        {MoviraWrench(0, 0, 0, 0, 0.5, 0), false, true},
        {MoviraWrench(3, 4, 0, 0, 0, 0), false, true},      // |F| = 5 from two axes
        {MoviraWrench(2.9, 4, 0, 0.3, 0.3, 0), true, true}, // |F| 4.94, |M| 0.42
        {MoviraWrench(0, 0, -4.99, -0.49, 0, 0), true, true},
        {MoviraWrench(14.9, 0, 0, 0, 0, 1.49), false, true},
        {MoviraWrench(15.0, 0, 0, 0, 0, 0), false, false},
        {MoviraWrench(0, 0, 0, 0, -1.5, 0), false, false},
        {MoviraWrench(9, 12, 0, 0, 0, 0), false, false},    // |F| = 15
        {MoviraWrench(0, 0, 1, 0, 0.9, 1.2), false, false}, // |M| = 1.5
        {MoviraWrench(nan, 0, 0, 0, 0, 0), false, false},
        {MoviraWrench(0, 0, 0, 0, 0, nan), false, false},
    };
    for (Case const& c : cases) {
        // Printing the transposed wrench names the failing case on one line.
        EXPECT_EQ(c.w.isCloseToZero(), c.closeToZero) << c.w.transpose();
        EXPECT_EQ(c.w.isWithinAcceptableRangeToStart(), c.acceptableToStart) << c.w.transpose();
    }
}
