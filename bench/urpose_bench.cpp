// Pose algebra on the servo path: the hand-guiding control step composes
// poses and moves wrenches between frames every 8 ms. Each benchmark walks a
// ring of varied random inputs (every orientation, angles up to 2 pi so that
// folding is exercised) and reports the heap allocations per operation,
// which must stay at zero.

#include "urpose.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "allocationcounter.h"

using allocationcounter::g_allocations;

namespace {

using UR::URPose;

constexpr std::size_t kRing = 256; // a power of two
constexpr std::size_t kMask = kRing - 1;

struct Inputs
{
    std::vector<URPose> a;
    std::vector<URPose> b;
    std::vector<Eigen::Vector6d> wrenches;
};

Inputs const& inputs()
{
    static Inputs const in = [] {
        Inputs made;
        std::mt19937 engine(20240601u);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_real_distribution<double> position(-1.0, 1.0);
        std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
        std::uniform_real_distribution<double> load(-80.0, 80.0);
        auto pose = [&] {
            Eigen::Vector3d const axis =
                Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized();
            Eigen::Vector3d const r = axis * angle(engine);
            return URPose(position(engine), position(engine), position(engine), r.x(), r.y(),
                          r.z());
        };
        for (std::size_t i = 0; i < kRing; ++i) {
            made.a.push_back(pose());
            made.b.push_back(pose());
            made.wrenches.emplace_back(load(engine), load(engine), load(engine), load(engine) / 10,
                                       load(engine) / 10, load(engine) / 10);
        }
        return made;
    }();
    return in;
}

// Reports the heap allocations made inside the timed loop, per iteration.
class AllocationCounter
{
public:
    explicit AllocationCounter(benchmark::State& state)
        : state(state), start(g_allocations.load(std::memory_order_relaxed))
    {}
    ~AllocationCounter()
    {
        double const count =
            static_cast<double>(g_allocations.load(std::memory_order_relaxed) - start);
        state.counters["allocs/op"] = benchmark::Counter(count, benchmark::Counter::kAvgIterations);
        state.SetItemsProcessed(state.iterations());
    }

private:
    benchmark::State& state;
    std::size_t start;
};

void BM_PoseTrans(benchmark::State& state)
{
    Inputs const& in = inputs();
    std::size_t i = 0;
    AllocationCounter counter(state);
    for (auto _ : state) {
        URPose r = URPose::poseTrans(in.a[i], in.b[i]);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & kMask;
    }
}
BENCHMARK(BM_PoseTrans);

void BM_PoseInv(benchmark::State& state)
{
    Inputs const& in = inputs();
    std::size_t i = 0;
    AllocationCounter counter(state);
    for (auto _ : state) {
        URPose r = URPose::poseInv(in.a[i]);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & kMask;
    }
}
BENCHMARK(BM_PoseInv);

void BM_PoseSubInSameFrame(benchmark::State& state)
{
    Inputs const& in = inputs();
    std::size_t i = 0;
    AllocationCounter counter(state);
    for (auto _ : state) {
        URPose r = in.a[i].poseSubInSameFrame(in.b[i]);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & kMask;
    }
}
BENCHMARK(BM_PoseSubInSameFrame);

void BM_PoseAddInSameFrame(benchmark::State& state)
{
    Inputs const& in = inputs();
    std::size_t i = 0;
    AllocationCounter counter(state);
    for (auto _ : state) {
        URPose r = in.a[i].poseAddInSameFrame(in.b[i]);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & kMask;
    }
}
BENCHMARK(BM_PoseAddInSameFrame);

// What one control step does with the TCP pose: the displacement to the
// target, a fraction of it, applied again.
void BM_SubScaleAddStep(benchmark::State& state)
{
    Inputs const& in = inputs();
    std::size_t i = 0;
    AllocationCounter counter(state);
    for (auto _ : state) {
        URPose const d = in.b[i].poseSubInSameFrame(in.a[i]);
        URPose r = in.a[i].poseAddInSameFrame(d.scaled(0.1));
        benchmark::DoNotOptimize(r);
        i = (i + 1) & kMask;
    }
}
BENCHMARK(BM_SubScaleAddStep);

void BM_WrenchTrans(benchmark::State& state)
{
    Inputs const& in = inputs();
    std::size_t i = 0;
    AllocationCounter counter(state);
    for (auto _ : state) {
        Eigen::Vector6d w = URPose::wrenchTrans(in.a[i], in.wrenches[i]);
        benchmark::DoNotOptimize(w);
        i = (i + 1) & kMask;
    }
}
BENCHMARK(BM_WrenchTrans);

} // namespace
