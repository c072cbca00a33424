// One servo cycle of the force node (exec), configured as the server
// configures it, while it guides a simulated UR5 G5 arm (the closed-loop
// test fixture, targets reached exactly) for 100 000 cycles: the operator
// pulls the tool toward a goal circling 0.1 m around the start (at most
// 12 N) and twists it to and fro about tool z, so the arm keeps moving and
// stays in reach. Nominal model (analytic inverse) and calibrated model
// (Newton inverse). Only exec is timed, one cycle per iteration.
//
// Counters: median_us and worst_us of the cycle times, allocs_per_cycle
// (heap allocations during exec), faults (cycles that ended with a fault,
// expected 0), path_m (the distance the TCP travelled).

#include "allocationcounter.h"
#include "simulatedarm.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

using simarm::Vec6;

constexpr int kCycles = 100000;

void forceNodeExec(benchmark::State& state)
{
    bool const calibrated = state.range(0) != 0;
    auto model = simarm::ur5(calibrated);
    UR::ForceNode node(1, nullptr, model);
    simarm::configureAsServer(node);
    simarm::Arm arm(model, Vec6(0.0, -1.57, 1.57, -1.57, -1.57, 0.0), simarm::Response::Exact);
    UR::URPose const start = arm.tcpPose();
    UR::NodeBase::NodeInputs in;
    UR::NodeBase::NodeOutputs out;
    // The analytic solver builds its branch records at its first call.
    in.q = arm.q;
    in.tcpPose = start.toVector6dDbl();
    out.q = in.q;
    out.tcpPose = in.tcpPose;
    node.exec(in, out);
    node.reset();
    double path = 0.0;
    std::vector<double> times;
    times.reserve(kCycles);
    long allocations = 0;
    long faults = 0;
    long cycle = 0;
    for (auto _ : state) {
        double const t = cycle * simarm::kDt;
        UR::URPose const tcp = arm.tcpPose();
        Eigen::Vector3d const goal =
            start.head<3>() +
            0.1 * Eigen::Vector3d(std::cos(t * 1.5), std::sin(t * 1.5), 0.5 * std::sin(t * 0.7));
        Eigen::Vector3d force = 200.0 * (goal - tcp.head<3>());
        if (force.norm() > 12.0) {
            force *= 12.0 / force.norm();
        }
        // Twist about tool z toward an angle swinging by 0.3 rad.
        double const angle = UR::URPose::poseTrans(UR::URPose::poseInv(start), tcp)[5];
        double const torque = std::max(-1.5, std::min(1.5, 20.0 * (0.3 * std::sin(t) - angle)));
        Vec6 wrench = simarm::baseToTool(tcp, Vec6(force.x(), force.y(), force.z(), 0.0, 0.0, 0.0));
        wrench[5] += torque;
        in.q = arm.q;
        in.tcpPose = tcp.toVector6dDbl();
        in.wrench = wrench;
        out.q = in.q;
        out.tcpPose = in.tcpPose;

        long const allocationsBefore = allocationcounter::count();
        auto const begin = std::chrono::steady_clock::now();
        node.exec(in, out);
        auto const end = std::chrono::steady_clock::now();
        allocations += allocationcounter::count() - allocationsBefore;
        double const seconds = std::chrono::duration<double>(end - begin).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e6);
        if (node.faultState != UR::ForceNode::NoFault) {
            ++faults;
            node.faultState = UR::ForceNode::NoFault;
        }
        arm.execute(out.q);
        path += (arm.tcpPose().head<3>() - tcp.head<3>()).norm();
        ++cycle;
    }
    std::vector<double> sorted = times;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    state.counters["median_us"] = sorted[sorted.size() / 2];
    state.counters["worst_us"] = *std::max_element(times.begin(), times.end());
    state.counters["allocs_per_cycle"] = static_cast<double>(allocations) / cycle;
    state.counters["faults"] = static_cast<double>(faults);
    state.counters["path_m"] = path;
}

BENCHMARK(forceNodeExec)
    ->ArgName("calibrated")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kCycles)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
