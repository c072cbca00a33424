// The robot limits' share of every 8 ms control step: the Cartesian caps
// with the joint-speed multiplier, then the singularity and joint-step
// factor (one Jacobian and one reciprocal condition number) and the clamp.
// Also the sensor stream's frame parser, run once per frame of every read.
// Each reports the heap allocations per call, which must be zero.

#include "forcesensorinterface.h"
#include "robotlimits.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <array>
#include <memory>

#include "allocationcounter.h"

namespace {

using Vector6 = RobotLimits::Vector6;

void BM_RobotLimitsControlStep(benchmark::State& state)
{
    auto primary = std::make_shared<UR::PrimaryClient>();
    primary->configurationData.robotType = static_cast<int>(UR::RobotType::UR5);
    auto kinematics = std::make_shared<UR::Kinematics>(UR::RobotType::UR5, UR::RobotSubType::G3);
    // No robot address: the built-in default limits, no file read.
    RobotLimits limits(kinematics, primary, 0.008, QString());
    Vector6 const q{0.2, -1.2, 1.5, -1.8, -1.5708, 0.3};
    Vector6 const speeds{0.1, 0.2, 0.3, 0.2, 0.1, 0.4};
    limits.reset(q);
    long const before = allocationcounter::count();
    int i = 0;
    for (auto _ : state) {
        Eigen::Twist command;
        command << 0.2, 0.1, 0.0, 0.0, 0.0, 0.3;
        Vector6 targets = q;
        targets[i % 6] += 1e-4;
        limits.applyCartesianSpeedLimits(command, speeds);
        limits.applyJointLimits(command, targets, q);
        benchmark::DoNotOptimize(targets);
        ++i;
    }
    state.counters["allocs/step"] = benchmark::Counter(double(allocationcounter::count() - before) /
                                                       double(state.iterations()));
}
BENCHMARK(BM_RobotLimitsControlStep);

void BM_SensorFrameParse(benchmark::State& state)
{
    QByteArray const frame("(1.250000 , -0.500000 , 12.000000 , 0.010000 , 0.000000 , -0.123000)");
    std::array<double, 6> values{};
    long const before = allocationcounter::count();
    for (auto _ : state) {
        char const* end = nullptr;
        bool const ok =
            parseForceSensorFrame(frame.constData(), frame.constData() + frame.size(), values, end);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(values);
    }
    state.counters["allocs/frame"] = benchmark::Counter(
        double(allocationcounter::count() - before) / double(state.iterations()));
}
BENCHMARK(BM_SensorFrameParse);

} // namespace
