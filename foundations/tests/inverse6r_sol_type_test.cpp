/*
 * Tests Inverse6RSolType, a record of three lists of branch indices (base, wrist, elbow). The
 * tests check how a record prints, and how the find*Side methods turn one-element lists back into
 * side numbers. They also check the branches the record computes from six joint values and the DH
 * lengths, and that setSolution on a copy leaves the original unchanged.
 */
#include "inverse6r_sol_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace {

using UR::Inverse6RSolType;

// Streams the record through its operator<< so that tests can compare the printed form, where each
// list is bracketed and comma separated, as in "[[0, 1][0, 1][1]]".
std::string text(Inverse6RSolType const& t)
{
    std::ostringstream os;
    os << t;
    return os.str();
}

TEST(Inverse6RSolType, ConstructorsAndText)
{
    // A default record holds __anySolution, {0, 1}, in all three lists, the same as passing that
    // list explicitly three times.
    Inverse6RSolType const any;
    Inverse6RSolType const fromLists(Inverse6RSolType::__anySolution,
                                     Inverse6RSolType::__anySolution,
                                     Inverse6RSolType::__anySolution);
    EXPECT_EQ(Inverse6RSolType::__anySolution, (std::vector<int>{0, 1}));
    EXPECT_EQ(any.base, fromLists.base);
    EXPECT_EQ(any.wrist, fromLists.wrist);
    EXPECT_EQ(any.elbow, fromLists.elbow);
    EXPECT_EQ(text(any), "[[0, 1][0, 1][0, 1]]");
    EXPECT_EQ(text(fromLists), "[[0, 1][0, 1][0, 1]]");

    EXPECT_EQ(text(Inverse6RSolType(Inverse6RSolType::Base1, Inverse6RSolType::Wrist0,
                                    Inverse6RSolType::Elbow1)),
              "[[1][0][1]]");
    // Given only an elbow value, base and wrist keep both indices.
    EXPECT_EQ(text(Inverse6RSolType(Inverse6RSolType::Elbow1)), "[[0, 1][0, 1][1]]");
    // Lists are stored as given: an empty list and the unsorted {1, 0} print unchanged.
    EXPECT_EQ(text(Inverse6RSolType({}, {1, 0}, {0})), "[[][1, 0][0]]");

    // A list with two indices has no single side, so each find*Side returns 0.
    EXPECT_EQ(any.findBaseSide(), 0);
    EXPECT_EQ(any.findWristSide(), 0);
    EXPECT_EQ(any.findElbowSide(), 0);
}

TEST(Inverse6RSolType, SidesRoundTrip)
{
    using BS = Inverse6RSolType::BaseSide;
    using WS = Inverse6RSolType::WristSide;
    using ES = Inverse6RSolType::ElbowSide;
    // Sides are numbered 1 and 2; each combination becomes one index per list, and find*Side
    // returns the number it was built from.
    for (int bs = 1; bs <= 2; ++bs) {
        for (int ws = 1; ws <= 2; ++ws) {
            for (int es = 1; es <= 2; ++es) {
                Inverse6RSolType const t(static_cast<BS>(bs), static_cast<WS>(ws),
                                         static_cast<ES>(es));
                ASSERT_EQ(t.base.size(), 1u);
                ASSERT_EQ(t.wrist.size(), 1u);
                ASSERT_EQ(t.elbow.size(), 1u);
                EXPECT_EQ(t.findBaseSide(), bs);
                EXPECT_EQ(t.findWristSide(), ws);
                EXPECT_EQ(t.findElbowSide(), es);
            }
        }
    }
    Inverse6RSolType const t(Inverse6RSolType::BaseSide2, Inverse6RSolType::WristSide1,
                             Inverse6RSolType::ElbowSide1);
    EXPECT_EQ(text(t), "[[1][0][1]]");

    // A side needs one base value and one value of its own list.
    Inverse6RSolType const partial({1}, {0, 1}, {0});
    // The elbow side needs the base index too: base 1 with elbow 0 gives elbow side 2, and a
    // two-element wrist list gives 0.
    EXPECT_EQ(partial.findBaseSide(), 2);
    EXPECT_EQ(partial.findWristSide(), 0);
    EXPECT_EQ(partial.findElbowSide(), 2);
}

TEST(Inverse6RSolType, BranchesOfJoints)
{
    fundamentals::VectorXd<double, 6> const a(0.0, -0.425, -0.3922, 0.0, 0.0, 0.0);
    fundamentals::VectorXd<double, 6> const d(0.1625, 0.0, 0.0, 0.1333, 0.0997, 0.0996);
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        fundamentals::VectorXd<double, 6> q;
        int base, wrist, elbow;
    };
    // At q2 = q3 = q4 = 0 the arm points along -x of the arm plane: base 0.
    Case const cases[] = {
        {{0.0, 0.0, 0.0, 0.0, 1.0, 0.0}, 0, 0, 1},  {{0.0, M_PI, 1.0, 0.0, -1.0, 0.0}, 1, 1, 0},
        {{0.0, 0.0, -0.5, 0.0, 0.0, 0.0}, 0, 1, 1}, {{0.0, nan, 0.5, 0.0, 0.5, 0.0}, 0, 0, 0},
        {{0.0, 0.0, nan, 0.0, nan, 0.0}, 0, 1, 1},
    };
    for (Case const& c : cases) {
        // Computes one branch index per list from the joints and DH lengths; even NaN joints give
        // a definite index, not an empty list.
        Inverse6RSolType const t(c.q, a, d);
        EXPECT_EQ(t.base, std::vector<int>{c.base});
        EXPECT_EQ(t.wrist, std::vector<int>{c.wrist});
        EXPECT_EQ(t.elbow, std::vector<int>{c.elbow});
    }
}

TEST(Inverse6RSolType, SetSolutionMakesARecord)
{
    Inverse6RSolType t;
    t.setSolution(1, 0, 1);
    EXPECT_EQ(text(t), "[[1][0][1]]");
    // The copy owns its own lists, so setSolution on it rewrites only the copy, each list becoming
    // a single index.
    Inverse6RSolType copy = t;
    copy.setSolution(0, 1, 0);
    EXPECT_EQ(text(t), "[[1][0][1]]");
    EXPECT_EQ(text(copy), "[[0][1][0]]");
}

} // namespace
