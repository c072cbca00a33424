// The check of answered joint targets that the motion tests share: each kind
// of fault is found, and a run that keeps every limit passes.

#include "motionlimits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using controllersim::AcceptedAnswer;
using controllersim::MotionLimits;

namespace {

std::array<double, 6> const kStart = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

MotionLimits limits()
{
    MotionLimits l;
    l.qMin.fill(-1.9);
    l.qMax.fill(1.9);
    l.speed.fill(2.0); // rad/s: 0.016 rad per 8 ms
    return l;
}

std::array<double, 6> moved(std::array<double, 6> q, std::size_t joint, double by)
{
    q[joint] += by;
    return q;
}

} // namespace

TEST(MotionLimits, FindsEachKindOfFaultAndPassesARunThatKeepsThem)
{
    struct Case
    {
        char const* name;
        std::array<double, 6> start;
        std::vector<AcceptedAnswer> answers;
        double speed;      // allowed joint speed, rad/s
        char const* fault; // text one of the faults holds; nullptr: none
    };
    auto const q1 = moved(kStart, 5, 0.01);
    auto const outside = moved(kStart, 1, -0.75); // joint 2 at -1.95
    std::vector<Case> const cases = {
        {"small steps", kStart, {{1, q1, 300, 0}, {2, moved(q1, 5, 0.01), 300, 8}}, 2.0, nullptr},
        {"a step above 0.2 rad", kStart, {{1, moved(kStart, 5, 0.25), 300, 0}}, 100.0, "step"},
        {"a joint above its speed", kStart, {{1, moved(kStart, 5, 0.02), 300, 0}}, 2.0, "speed"},
        {"a joint outside the clamp range",
         kStart,
         {{1, moved(kStart, 5, 1.75), 300, 0}},
         1000.0,
         "outside"},
        {"begun outside, moving back in",
         outside,
         {{1, moved(outside, 1, 0.005), 300, 0}},
         2.0,
         nullptr},
        {"begun outside, moving further out",
         outside,
         {{1, moved(outside, 1, -0.005), 300, 0}},
         2.0,
         "outside"},
        {"the flange too fast", kStart, {{1, moved(kStart, 0, 0.05), 300, 0}}, 100.0, "flange"},
        {"a counter that does not rise",
         kStart,
         {{2, q1, 300, 0}, {2, q1, 300, 8}},
         2.0,
         "counter"},
        {"not finite", kStart, {{1, moved(kStart, 2, std::nan("")), 300, 0}}, 2.0, "not finite"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        MotionLimits l = limits();
        l.speed.fill(c.speed);
        auto const faults = controllersim::motionFaults(c.start, c.answers, l);
        if (c.fault == nullptr) {
            EXPECT_TRUE(faults.empty()) << faults.front();
        } else {
            // A large joint step moves the flange too fast as well.
            bool found = false;
            for (auto const& f : faults) {
                found = found || f.find(c.fault) != std::string::npos;
            }
            EXPECT_TRUE(found) << faults.size() << " faults, none names " << c.fault;
        }
    }
}

TEST(MotionLimits, ChecksOnlyFromTheGivenAnswerOn)
{
    // The first step is a fault, the rest are not: from 1 on, the check
    // starts at the first answer's targets.
    auto const jump = moved(kStart, 5, 0.3);
    std::vector<AcceptedAnswer> const answers = {{1, jump, 300, 0},
                                                 {2, moved(jump, 5, 0.01), 300, 8}};
    for (auto const& f : controllersim::motionFaults(kStart, answers, limits())) {
        EXPECT_EQ(f.rfind("answer 1:", 0), 0u) << f;
    }
    EXPECT_FALSE(controllersim::motionFaults(kStart, answers, limits()).empty());
    EXPECT_TRUE(controllersim::motionFaults(kStart, answers, limits(), 1).empty());
    EXPECT_TRUE(controllersim::motionFaults(kStart, answers, limits(), 2).empty());
}
