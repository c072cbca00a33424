// Closed-form inverse kinematics of the nominal arm: all solutions of a
// flange target, and the solution nearest to given joints (the query of the
// servo step), over a fixed set of reachable targets of a UR5 (G5).
#include "kinematics6r.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace {

using UR::Inverse6RSolType;
using UR::Kinematics6R;
using Vector6 = fundamentals::VectorXd<double, 6>;

// Times the closed-form inverse of a six-joint arm with fixed DH lengths, and its remap of joints
// into limits. Setup runs, once and lazily through setup(), 256 seeded random joint sets forward
// through the DH chain, so each flange pose has a known solution. The two solver benchmarks take
// the targets round-robin, one per iteration, so the timing spans many configurations. Every joint
// has the same limits, ±kLimit.
constexpr double kLimit = 6.335545184739416;

// One target: the joints it was built from, those joints nudged by up to 0.01 rad each as the seed
// for the nearest-solution query, and the resulting flange pose as a row-major 4×4 matrix.
struct Target
{
    std::array<double, 6> q;
    std::array<double, 6> qNear;
    std::array<double, 16> T;
};

struct Setup
{
    Vector6 a{0.0, -0.425, -0.3922, 0.0, 0.0, 0.0};
    Vector6 d{0.1625, 0.0, 0.0, 0.1333, 0.0997, 0.0996};
    Vector6 lower{-kLimit, -kLimit, -kLimit, -kLimit, -kLimit, -kLimit};
    Vector6 upper{kLimit, kLimit, kLimit, kLimit, kLimit, kLimit};
    std::vector<Target> targets;

    Setup()
    {
        double const alpha[6] = {M_PI / 2, 0.0, 0.0, M_PI / 2, -M_PI / 2, 0.0};
        // The fixed seed gives every run the same targets.
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> angle(-M_PI, M_PI);
        std::uniform_real_distribution<double> step(-0.01, 0.01);
        for (int t = 0; t < 256; ++t) {
            Target target;
            for (int i = 0; i < 6; ++i) {
                target.q[i] = angle(rng);
                target.qNear[i] = target.q[i] + step(rng);
            }
            double M[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            for (int i = 0; i < 6; ++i) {
                double const ct = std::cos(target.q[i]), st = std::sin(target.q[i]);
                double const ca = std::cos(alpha[i]), sa = std::sin(alpha[i]);
                // Standard DH link transform, row-major: rotation by q about z, offset d along z,
                // a along the rotated x, then twist alpha about x. Multiplying on the right (M·L)
                // chains the links from base to flange.
                double const L[16] = {ct,       -st * ca,  st * sa, a[i] * ct, st, ct * ca,
                                      -ct * sa, a[i] * st, 0,       sa,        ca, d[i],
                                      0,        0,         0,       1};
                // P is kept apart from M because the product still reads M; writing into M
                // directly would mix updated and old entries.
                double P[16] = {};
                for (int r = 0; r < 4; ++r) {
                    for (int c = 0; c < 4; ++c) {
                        for (int k = 0; k < 4; ++k) {
                            P[4 * r + c] += M[4 * r + k] * L[4 * k + c];
                        }
                    }
                }
                std::copy(P, P + 16, M);
            }
            std::copy(M, M + 16, target.T.begin());
            targets.push_back(target);
        }
    }
};

Setup const& setup()
{
    static Setup const s;
    return s;
}

void BM_AllSolutions(benchmark::State& state)
{
    Setup const& s = setup();
    Inverse6RSolType const selection;
    std::array<Inverse6RSolType, 8> records;
    // Room for eight solutions of six joints each, matching the eight records.
    double sols[48];
    std::size_t i = 0;
    for (auto _ : state) {
        Target const& t = s.targets[i++ % s.targets.size()];
        int const n = Kinematics6R::inverseNotCalibrated(s.a, s.d, s.lower, s.upper, t.T.data(),
                                                         selection, sols, records, 0.0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(sols);
    }
}
BENCHMARK(BM_AllSolutions);

void BM_NearestSolution(benchmark::State& state)
{
    Setup const& s = setup();
    Inverse6RSolType solType;
    double qOut[6];
    std::size_t i = 0;
    for (auto _ : state) {
        Target const& t = s.targets[i++ % s.targets.size()];
        int const r = Kinematics6R::inverseQNearNotCalibrated(
            s.a, s.d, s.lower, s.upper, t.T.data(), t.qNear.data(), qOut, solType, t.qNear[5]);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(qOut);
    }
}
BENCHMARK(BM_NearestSolution);

void BM_RemapJoints(benchmark::State& state)
{
    Setup const& s = setup();
    // Joints 0, 1 and 3 lie beyond ±kLimit, so the remap has work to do; q is copied from start
    // each iteration so every call sees the same input.
    Eigen::Vector6d const start(7.0, -7.0, 0.5, 12.0, -3.0, 1.0);
    for (auto _ : state) {
        Eigen::Vector6d q = start;
        bool const ok = Kinematics6R::remapJointsInsideJointLimits(s.lower, s.upper, q, true);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_RemapJoints);

} // namespace
