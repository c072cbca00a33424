// The calibrated inverse near the current joints runs once per 8 ms servo
// period. This benchmark times it against a general-purpose solver, KDL's
// Levenberg-Marquardt position solver (ChainIkSolverPos_LMA), on the same
// arm, the same seeded targets and seeds, and the same tolerance (1e-5 on
// the unweighted norm of position error in metres and rotation error in
// radians). It prints both success rates, checked on the forward kinematics
// of each result, and the ratio of the times per solve.
//
// The arm is a UR5 of generation G5 with random DH deviations; targets are
// the calibrated flange at random joints (away from singular
// configurations), seeds those joints moved by up to 0.1 rad each.

#include "kinematicsfixtures.h"
#include "urkin.h"

#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using UR::Kinematics;
using M4 = Kinematics::Matrix4dRowMajor;
using Joints = std::array<double, 6>;

constexpr double kTolerance = 1e-5;
constexpr std::size_t kCases = 1024;

struct Case
{
    M4 target;
    Joints seed;
    KDL::Frame kdlTarget;
    KDL::JntArray kdlSeed;
};

struct Setup
{
    std::unique_ptr<Kinematics> model;
    KDL::Chain chain;
    std::vector<Case> cases;
};

Setup const& setup()
{
    static Setup const s = [] {
        Setup r;
        std::mt19937 rng(20240607u);
        r.model = std::make_unique<Kinematics>(UR::RobotType::UR5, UR::RobotSubType::G5);
        UR::UrCalibration const c = kinematicsfixtures::randomCalibration(rng, 2e-3, 2e-3);
        r.model->setCalibration(c);

        Kinematics::HDParameters const p = r.model->getCurrentHDParameters();
        for (unsigned int i = 0; i < 6; ++i) {
            KDL::Frame const tip = KDL::Frame(KDL::Rotation::RotZ(c.delta_theta[i])) *
                                   KDL::Frame(KDL::Vector(0.0, 0.0, p.d[i])) *
                                   KDL::Frame(KDL::Vector(p.a[i], 0.0, 0.0)) *
                                   KDL::Frame(KDL::Rotation::RotX(p.alpha[i]));
            r.chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), tip));
        }

        std::uniform_real_distribution<double> joint(-3.0, 3.0);
        std::uniform_real_distribution<double> offset(-0.1, 0.1);
        while (r.cases.size() < kCases) {
            Joints q;
            for (double& v : q) {
                v = joint(rng);
            }
            if (r.model->rcond(r.model->jacobian(q.data())) < 1e-2) {
                continue;
            }
            Case k;
            r.model->forward(q.data(), k.target);
            k.kdlSeed = KDL::JntArray(6);
            for (unsigned int i = 0; i < 6; ++i) {
                k.seed[i] = q[i] + offset(rng);
                k.kdlSeed(i) = k.seed[i];
            }
            k.kdlTarget.p = KDL::Vector(k.target(0, 3), k.target(1, 3), k.target(2, 3));
            k.kdlTarget.M = KDL::Rotation(k.target(0, 0), k.target(0, 1), k.target(0, 2),
                                          k.target(1, 0), k.target(1, 1), k.target(1, 2),
                                          k.target(2, 0), k.target(2, 1), k.target(2, 2));
            r.cases.push_back(k);
        }
        return r;
    }();
    return s;
}

Eigen::Matrix<double, 6, 1> unitWeights()
{
    return Eigen::Matrix<double, 6, 1>::Ones();
}

// Pose error of joints q against the target on the calibrated model.
double poseError(Kinematics const& k, M4 const& target, double const* q)
{
    M4 T;
    k.forward(q, T);
    Eigen::Vector3d const dp = T.block<3, 1>(0, 3) - target.block<3, 1>(0, 3);
    Eigen::Matrix3d const dr = T.block<3, 3>(0, 0) * target.block<3, 3>(0, 0).transpose();
    double const a = Eigen::AngleAxisd(dr).angle();
    return std::sqrt(dp.squaredNorm() + a * a);
}

// A solve counts as a success when the solver says so and its joints
// reproduce the target within the tolerance (with a little room for the
// solvers' own rounding).
bool reached(Kinematics const& k, Case const& c, double const* q)
{
    return poseError(k, c.target, q) < 1.01 * kTolerance;
}

double oursSuccessRate()
{
    Setup const& s = setup();
    std::size_t ok = 0;
    for (Case const& c : s.cases) {
        Joints out{};
        if (s.model->inverse(c.target, c.seed.data(), out.data(), 0.0) == 1 &&
            reached(*s.model, c, out.data())) {
            ++ok;
        }
    }
    return double(ok) / double(s.cases.size());
}

double kdlSuccessRate()
{
    Setup const& s = setup();
    KDL::ChainIkSolverPos_LMA solver(s.chain, unitWeights(), kTolerance);
    std::size_t ok = 0;
    for (Case const& c : s.cases) {
        KDL::JntArray out(6);
        if (solver.CartToJnt(c.kdlSeed, c.kdlTarget, out) >= 0) {
            Joints q;
            for (unsigned int i = 0; i < 6; ++i) {
                q[i] = out(i);
            }
            if (reached(*s.model, c, q.data())) {
                ++ok;
            }
        }
    }
    return double(ok) / double(s.cases.size());
}

void BM_CalibratedInverseNearSeed(benchmark::State& state)
{
    Setup const& s = setup();
    std::size_t i = 0;
    Joints out{};
    for (auto _ : state) {
        Case const& c = s.cases[i];
        benchmark::DoNotOptimize(s.model->inverse(c.target, c.seed.data(), out.data(), 0.0));
        benchmark::DoNotOptimize(out);
        i = (i + 1) % s.cases.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalibratedInverseNearSeed)->Unit(benchmark::kMicrosecond);

void BM_KdlLmaNearSeed(benchmark::State& state)
{
    Setup const& s = setup();
    KDL::ChainIkSolverPos_LMA solver(s.chain, unitWeights(), kTolerance);
    KDL::JntArray out(6);
    std::size_t i = 0;
    for (auto _ : state) {
        Case const& c = s.cases[i];
        benchmark::DoNotOptimize(solver.CartToJnt(c.kdlSeed, c.kdlTarget, out));
        benchmark::DoNotOptimize(out.data);
        i = (i + 1) % s.cases.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KdlLmaNearSeed)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::printf("%zu targets near their seeds, tolerance %g\n", setup().cases.size(), kTolerance);
    std::printf("success rate: calibrated inverse %.4f, KDL LMA %.4f\n", oursSuccessRate(),
                kdlSuccessRate());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const ours = reporter.times.find("BM_CalibratedInverseNearSeed");
    auto const kdl = reporter.times.find("BM_KdlLmaNearSeed");
    if (ours != reporter.times.end() && kdl != reporter.times.end() && ours->second > 0.0) {
        std::printf("time per solve: calibrated inverse %.3f us, KDL LMA %.3f us, ratio %.1f\n",
                    ours->second, kdl->second, kdl->second / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
