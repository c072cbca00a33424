/*
 * Tests fundamentals::RangeWithGaps<double> by filling its public ranges list directly and reading
 * it back as pairs, so the expected lists fix order as well as content. The cases show unionWith
 * appending a disjoint range at the end, folding every range it overlaps into one, and keeping
 * ranges that only touch apart. subtract cuts the removed span out of each range it overlaps,
 * which can split a range in two, and reports whether anything overlapped.
 */
#include "rangewithgaps.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Interval = std::pair<double, double>;
using Set = fundamentals::RangeWithGaps<double>;

// Built without unionWith, so the list holds the ranges exactly in the order written, even when
// unsorted.
Set makeSet(std::vector<Interval> const& intervals)
{
    Set s;
    for (Interval const& i : intervals) {
        s.ranges.push_back(fundamentals::Range<double>(i.first, i.second));
    }
    return s;
}

std::vector<Interval> contents(Set const& s)
{
    std::vector<Interval> out;
    for (fundamentals::Range<double> const& r : s.ranges) {
        out.emplace_back(r.min, r.max);
    }
    return out;
}

TEST(RangeWithGaps, UnionWith)
{
    struct Case
    {
        std::vector<Interval> before;
        Interval added;
        std::vector<Interval> after;
    };
    // [2.5, 5.5] overlaps both [2, 3] and [5, 6], and they become one [2, 6] after the untouched
    // [0, 1]. [0.5, 2.5] joins [0, 1] and [2, 3] into [0, 3], and a range inside [2, 3] leaves it
    // unchanged.
    Case const cases[] = {
        {{}, {0, 1}, {{0, 1}}},
        {{{2, 3}}, {0, 1}, {{2, 3}, {0, 1}}},
        {{{0, 1}, {2, 3}}, {0.5, 2.5}, {{0, 3}}},
        {{{2, 3}}, {2.2, 2.8}, {{2, 3}}},
        {{{0, 1}}, {1, 2}, {{0, 1}, {1, 2}}}, // touching ranges stay apart
        {{{0, 1}, {5, 6}, {2, 3}}, {2.5, 5.5}, {{0, 1}, {2, 6}}},
        {{{0, 1}}, {-1, 2}, {{-1, 2}}},
    };
    for (Case const& c : cases) {
        Set s = makeSet(c.before);
        s.unionWith(fundamentals::Range<double>(c.added.first, c.added.second));
        EXPECT_EQ(contents(s), c.after)
            << "adding [" << c.added.first << ", " << c.added.second << "]";
    }
}

TEST(RangeWithGaps, Subtract)
{
    struct Case
    {
        std::vector<Interval> before;
        Interval removed;
        bool overlapped;
        std::vector<Interval> after;
    };
    // Removing [3, 4] from [0, 10] leaves [4, 10] first and [0, 3] after it. [10, 12] shares only
    // the endpoint 10 and counts as no overlap, and an empty set gives false.
    Case const cases[] = {
        {{{0, 10}}, {3, 4}, true, {{4, 10}, {0, 3}}},
        {{{0, 10}}, {10, 12}, false, {{0, 10}}},
        {{{0, 10}}, {-1, 11}, true, {}},
        {{{0, 10}}, {-1, 4}, true, {{4, 10}}},
        {{{0, 10}}, {6, 11}, true, {{0, 6}}},
        {{{0, 1}, {2, 3}, {4, 5}}, {0.5, 4.5}, true, {{0, 0.5}, {4.5, 5}}},
        {{}, {0, 1}, false, {}},
    };
    for (Case const& c : cases) {
        Set s = makeSet(c.before);
        bool const overlapped =
            s.subtract(fundamentals::Range<double>(c.removed.first, c.removed.second));
        EXPECT_EQ(overlapped, c.overlapped);
        EXPECT_EQ(contents(s), c.after)
            << "removing [" << c.removed.first << ", " << c.removed.second << "]";
    }
}

TEST(RangeWithGaps, CopiesAreIndependent)
{
    Set a = makeSet({{0, 1}});
    // The copy owns its own list: growing b leaves a unchanged.
    Set b = a;
    b.unionWith(fundamentals::Range<double>(3, 4));
    EXPECT_EQ(contents(a), (std::vector<Interval>{{0, 1}}));
    EXPECT_EQ(contents(b), (std::vector<Interval>{{0, 1}, {3, 4}}));
}

} // namespace
