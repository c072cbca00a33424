// The value types and filters run in the 8 ms control step, which must cause
// no heap traffic. This program replaces the global allocation functions to
// count every heap allocation while the step runs; it also proves that the
// counter sees each way of allocating.

#include "deadband.h"
#include "exponentialfilter.h"
#include "firfilter.h"
#include "mathutils.h"
#include "range.h"
#include "ratelimiter.h"
#include "screw.h"
#include "vectorxd.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <malloc.h>
#include <memory>
#include <new>
#include <vector>

#include "allocationcounter.h"

using allocationcounter::g_allocations;

namespace {

using fundamentals::VectorXd;
using V6 = VectorXd<double, 6>;

// Writing each result to this volatile keeps the compiler from dropping the work that produced it,
// so every allocation case and every control step really runs.
volatile double g_sink = 0.0;
// Each pointer is stored here before it is freed, so an allocate-and-free pair is not removed as
// having no effect.
void* volatile g_pointer = nullptr;

// Each way of taking heap memory counts at least once; the two that the old
// counter missed (Eigen's dynamic matrix and Qt's byte array, both malloc)
// first.
TEST(AllocationFree, CountingSeesEveryKindOfHeapAllocation)
{
    ALLOCATIONCOUNTER_REQUIRE();
    // The name is shown by SCOPED_TRACE when a case fails; the callable takes heap memory once or
    // more and gives it back, so the loop leaks nothing.
    struct Case
    {
        const char* name;
        std::function<void()> allocate;
    };
    // The cases span Eigen's dynamic matrix, Qt's containers, std::vector, the C and POSIX
    // allocation functions, and each form of operator new, plain, array, nothrow and aligned.
    const Case cases[] = {
        {"Eigen::MatrixXd(10, 10)",
         [] {
             Eigen::MatrixXd m(10, 10);
             m.setConstant(1.0);
             g_sink = m.sum();
         }},
        {"QByteArray(1000)",
         [] {
             QByteArray b(1000, 'x');
             g_sink = b.at(999);
         }},
        {"QString", [] { g_sink = QString(200, QLatin1Char('a')).size(); }},
        {"std::vector", [] { g_sink = std::vector<double>(40, 1.0).back(); }},
        {"malloc", [] { std::free(g_pointer = std::malloc(24)); }},
        {"calloc", [] { std::free(g_pointer = std::calloc(3, 8)); }},
        {"realloc of null", [] { std::free(g_pointer = std::realloc(nullptr, 24)); }},
        {"posix_memalign",
         [] {
             void* p = nullptr;
             // The error code is stored only so the result is used; on failure p stays null and
             // freeing it does nothing.
             g_sink = posix_memalign(&p, 64, 100);
             std::free(g_pointer = p);
         }},
        {"aligned_alloc", [] { std::free(g_pointer = std::aligned_alloc(64, 128)); }},
        {"memalign", [] { std::free(g_pointer = memalign(64, 100)); }},
        {"valloc", [] { std::free(g_pointer = valloc(100)); }},
        {"operator new", [] { ::operator delete(g_pointer = ::operator new(24)); }},
        {"operator new[]", [] { delete[] static_cast<char*>(g_pointer = new char[24]); }},
        {"operator new nothrow",
         [] { ::operator delete(g_pointer = ::operator new(24, std::nothrow)); }},
        {"operator new aligned",
         [] {
             ::operator delete(g_pointer = ::operator new(24, std::align_val_t(64)),
                               std::align_val_t(64));
         }},
        {"operator new[] aligned nothrow",
         [] {
             ::operator delete[](g_pointer =
                                     ::operator new[](24, std::align_val_t(64), std::nothrow),
                                 std::align_val_t(64));
         }},
    };
    // Each case is checked both on the program-wide count and on the calling thread's count. The
    // test asks for at least one allocation, not exactly one, since a container may allocate more
    // than once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = allocationcounter::count();
        const long beforeHere = allocationcounter::threadCount();
        c.allocate();
        EXPECT_GE(allocationcounter::count() - before, 1);
        EXPECT_GE(allocationcounter::threadCount() - beforeHere, 1);
    }
    // What changes nothing counts nothing.
    const long before = allocationcounter::count();
    // Neither a free of null nor plain arithmetic may move the count.
    std::free(nullptr);
    g_sink = std::abs(-1.5);
    EXPECT_EQ(allocationcounter::count() - before, 0);
}

TEST(AllocationFree, ControlStepArithmeticAndFilters)
{
    ALLOCATIONCOUNTER_REQUIRE();
    // The baseline is read before the filters are built, so their constructors must be
    // allocation-free as well as the loop.
    long const before = g_allocations.load();

    // The five weights add up to 1.0 (0.125 + 3 × 0.25 + 0.125).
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
    // 250 steps of 8 ms each is two seconds of control. The step modulo 7, 5, 40 and 2 keeps the
    // inputs changing from step to step instead of settling.
    for (int step = 0; step < 250; ++step) {
        V6 const wrench(step % 7, -2.0 * (step % 5), 4.5, 0.1 * step, -0.4, 1.0);
        V6 const filtered = wrenchFilter.filter(deadband.apply(wrench));
        // q is fed back through the FIR filter and the clamp, so each step's output becomes the
        // next step's input.
        q = limits.clamp(fir.filter(q + filtered * 0.001 - V6(0, 0, 0, 0, 0, 0.0001) / 2.0));
        V6 const rate = speeds.update(-q);
        // The mapped input runs from 0 to 0.0039, inside the condition's range of 0 to 0.04. The
        // factor (step % 2) zeroes the scale on every even step.
        double const scale =
            contact.update(condition.linearMap(0.0001 * (step % 40), factor)) * (step % 2);
        Eigen::Vector3d const m = motionFilter.filter(Eigen::Vector3d(filtered[0], 1, scale));

        // The twist copies six doubles out of q. saturateMagnitude receives block views into the
        // twist's own fixed storage, not a new vector.
        Eigen::Twist twist(Eigen::Vector6d(q.data()));
        mathutils::saturateMagnitude(twist.velocity(), 0.7);
        mathutils::saturateMagnitude(twist.angularVelocity(), 3.0);
        Eigen::Vector6d const rounded = twist.limitDecimalPlaces(6);
        Eigen::Wrench const w(filtered.data());
        // Wrench, Twist and Vector6d mix in one Eigen expression. All are fixed-size, so the
        // expression needs no heap.
        Eigen::Vector6d const combined = rounded + 0.5 * w - twist;

        // Everything computed goes into sum and then g_sink, so no part of the step can be
        // optimised away.
        sum += rate[0] + m.norm() + combined.norm() + twist.speed() + (q == rate ? 1.0 : 0.0);
    }
    g_sink = sum;

    // The count must not move at all across construction and all 250 steps.
    EXPECT_EQ(g_allocations.load() - before, 0);
}

} // namespace
