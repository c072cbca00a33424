// The value types and filters run in the 8 ms control step, which must cause
// no heap traffic. This program replaces the global allocation functions to
// count every operator new while the step runs.

#include "deadband.h"
#include "exponentialfilter.h"
#include "firfilter.h"
#include "mathutils.h"
#include "range.h"
#include "ratelimiter.h"
#include "screw.h"
#include "vectorxd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "allocationcounter.h"

using allocationcounter::g_allocations;

namespace {

using fundamentals::VectorXd;
using V6 = VectorXd<double, 6>;

volatile double g_sink = 0.0;

TEST(AllocationFree, CountingSeesHeapAllocations)
{
    long const before = g_allocations.load();
    void* volatile p = ::operator new(sizeof(V6));
    ::operator delete(p);
    EXPECT_EQ(g_allocations.load() - before, 1);
}

TEST(AllocationFree, ControlStepArithmeticAndFilters)
{
    long const before = g_allocations.load();

    fundamentals::FIRFilter<V6, 5> fir(VectorXd<double, 5>(0.125, 0.25, 0.25, 0.25, 0.125), V6());
    fundamentals::ExponentialFilter<V6> wrenchFilter(0.8);
    fundamentals::ExponentialFilter<Eigen::Vector3d> motionFilter(0.9);
    fundamentals::Deadband<V6> deadband(V6(3, 3, 3, 0.3, 0.3, 0.3),
                                        V6(std::numeric_limits<double>::max(), 6, 6, 1, 1, 1));
    fundamentals::RateLimiter<double> contact(1.0, 1000, 1, 0.008);
    fundamentals::RateLimiter<V6> speeds(V6(), V6(1, 1, 1, 1, 1, 1), V6(2, 2, 2, 2, 2, 2), 0.008);
    fundamentals::Range<V6> const limits(V6(-6, -6, -3, -6, -6, -6), V6(6, 6, 3, 6, 6, 6));
    fundamentals::Range<double> const condition(0.0, 0.04);
    fundamentals::Range<double> const factor(0.03, 1.0);

    V6 q(0.1, -1.2, 1.4, -1.7, -1.6, 0.2);
    double sum = 0.0;
    for (int step = 0; step < 250; ++step) {
        V6 const wrench(step % 7, -2.0 * (step % 5), 4.5, 0.1 * step, -0.4, 1.0);
        V6 const filtered = wrenchFilter.filter(deadband.apply(wrench));
        q = limits.clamp(fir.filter(q + filtered * 0.001 - V6(0, 0, 0, 0, 0, 0.0001) / 2.0));
        V6 const rate = speeds.update(-q);
        double const scale =
            contact.update(condition.linearMap(0.0001 * (step % 40), factor)) * (step % 2);
        Eigen::Vector3d const m = motionFilter.filter(Eigen::Vector3d(filtered[0], 1, scale));

        Eigen::Twist twist(Eigen::Vector6d(q.data()));
        mathutils::saturateMagnitude(twist.velocity(), 0.7);
        mathutils::saturateMagnitude(twist.angularVelocity(), 3.0);
        Eigen::Vector6d const rounded = twist.limitDecimalPlaces(6);
        Eigen::Wrench const w(filtered.data());
        Eigen::Vector6d const combined = rounded + 0.5 * w - twist;

        sum += rate[0] + m.norm() + combined.norm() + twist.speed() + (q == rate ? 1.0 : 0.0);
    }
    g_sink = sum;

    EXPECT_EQ(g_allocations.load() - before, 0);
}

} // namespace
