#include "kinematics6r.h"
#include "urpose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

using UR::Inverse6RSolType;
using UR::Kinematics6R;
using Vector6 = fundamentals::VectorXd<double, 6>;

constexpr double kTwoPi = 2.0 * M_PI;
constexpr double kLimit = 6.335545184739416; // 2 pi + pi / 60
constexpr double kEps = 8.881784197001252e-16;

// The nominal DH lengths and offsets of each robot type and generation.
struct Arm
{
    char const* name;
    double a2, a3, d1, d4, d5, d6;
    bool ur3;

    Vector6 a() const { return Vector6(0.0, a2, a3, 0.0, 0.0, 0.0); }
    Vector6 d() const { return Vector6(d1, 0.0, 0.0, d4, d5, d6); }
    Vector6 lower() const
    {
        Vector6 v(-kLimit, -kLimit, -kLimit, -kLimit, -kLimit, -kLimit);
        if (ur3) {
            v[5] = -13493037704.522018;
        }
        return v;
    }
    Vector6 upper() const
    {
        Vector6 v(kLimit, kLimit, kLimit, kLimit, kLimit, kLimit);
        if (ur3) {
            v[5] = 13493037698.238832;
        }
        return v;
    }
};

Arm const kArms[] = {
    {"UR5 G5", -0.425, -0.3922, 0.1625, 0.1333, 0.0997, 0.0996, false},
    {"UR10 G5", -0.6127, -0.57155, 0.1807, 0.17415, 0.11985, 0.11655, false},
    {"UR3 G5", -0.24355, -0.2132, 0.15185, 0.13105, 0.08535, 0.0921, true},
    {"UR16 G5", -0.4784, -0.36, 0.1807, 0.17415, 0.11985, 0.11655, false},
    {"UR5 G3", -0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823, false},
    {"UR10 G3", -0.612, -0.5723, 0.1273, 0.163941, 0.1157, 0.0922, false},
    {"UR3 G3", -0.24365, -0.21325, 0.1519, 0.11235, 0.08535, 0.0819, true},
};

using Transform = std::array<double, 16>;

// Forward kinematics as the plain product of the six DH link transforms:
// rotation about z by theta, translation d along z, translation a along x,
// rotation about x by alpha.
Transform forward(Arm const& arm, double const* q)
{
    double const alpha[6] = {M_PI / 2, 0.0, 0.0, M_PI / 2, -M_PI / 2, 0.0};
    double const a[6] = {0.0, arm.a2, arm.a3, 0.0, 0.0, 0.0};
    double const d[6] = {arm.d1, 0.0, 0.0, arm.d4, arm.d5, arm.d6};
    Transform M = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) {
        double const ct = std::cos(q[i]), st = std::sin(q[i]);
        double const ca = std::cos(alpha[i]), sa = std::sin(alpha[i]);
        double const link[16] = {ct, -st * ca, st * sa, a[i] * ct, st, ct * ca, -ct * sa, a[i] * st,
                                 0,  sa,       ca,      d[i],      0,  0,       0,        1};
        Transform P{};
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                for (int k = 0; k < 4; ++k) {
                    P[4 * r + c] += M[4 * r + k] * link[4 * k + c];
                }
            }
        }
        M = P;
    }
    return M;
}

double transformError(Transform const& a, Transform const& b)
{
    double e = 0.0;
    for (int i = 0; i < 12; ++i) {
        e = std::max(e, std::fabs(a[i] - b[i]));
    }
    return e;
}

// Largest joint difference modulo 2 pi.
double wrappedJointError(double const* a, double const* b)
{
    double e = 0.0;
    for (int m = 0; m < 6; ++m) {
        e = std::max(e, std::fabs(std::remainder(a[m] - b[m], kTwoPi)));
    }
    return e;
}

bool allFinite(double const* q)
{
    return std::all_of(q, q + 6, [](double v) { return std::isfinite(v); });
}

bool insideLimits(double const* q, Vector6 const& lower, Vector6 const& upper)
{
    for (int m = 0; m < 6; ++m) {
        if (!(lower[m] <= q[m] && q[m] <= upper[m])) {
            return false;
        }
    }
    return true;
}

std::tuple<int, int, int> branchesOf(Inverse6RSolType const& t)
{
    EXPECT_EQ(t.base.size(), 1u);
    EXPECT_EQ(t.wrist.size(), 1u);
    EXPECT_EQ(t.elbow.size(), 1u);
    return {t.base.at(0), t.wrist.at(0), t.elbow.at(0)};
}

struct Solutions
{
    int n = 0;
    double q[48];
    std::array<Inverse6RSolType, 8> types;
};

Solutions solveAll(Arm const& arm, Transform const& T, double q6Des,
                   Inverse6RSolType const& selection = Inverse6RSolType())
{
    Solutions s;
    std::fill(std::begin(s.q), std::end(s.q), -1234.5);
    s.n = Kinematics6R::inverseNotCalibrated(arm.a(), arm.d(), arm.lower(), arm.upper(), T.data(),
                                             selection, s.q, s.types, q6Des);
    return s;
}

// For random joints within +-pi: every solution reproduces the target, the
// original joints are among them, the counts come in elbow pairs, the
// records are in branch order and match the branches of the joints, and the
// nearest solution to the original joints is the original joints.
TEST(Kinematics6RRoundTrip, RandomJointsAllArms)
{
    for (Arm const& arm : kArms) {
        SCOPED_TRACE(arm.name);
        std::mt19937 rng(20240611);
        std::uniform_real_distribution<double> angle(-M_PI, M_PI);
        int countHistogram[9] = {};
        double worstForward = 0.0;
        double worstMatch = 0.0;
        for (int trial = 0; trial < 1000; ++trial) {
            double q[6];
            for (double& v : q) {
                v = angle(rng);
            }
            Transform const T = forward(arm, q);
            Solutions const s = solveAll(arm, T, q[5]);
            ASSERT_TRUE(s.n == 2 || s.n == 4 || s.n == 6 || s.n == 8) << s.n;
            ++countHistogram[s.n];

            int match = -1;
            double bestMatch = 1e9;
            for (int k = 0; k < s.n; ++k) {
                double const* qs = s.q + 6 * k;
                ASSERT_TRUE(allFinite(qs));
                ASSERT_TRUE(insideLimits(qs, arm.lower(), arm.upper()));
                double const e = transformError(forward(arm, qs), T);
                worstForward = std::max(worstForward, e);
                ASSERT_LT(e, 1e-9) << "trial " << trial << " solution " << k;
                double const m = wrappedJointError(qs, q);
                if (m < bestMatch) {
                    bestMatch = m;
                    match = k;
                }
                // Branch order, and both elbows of every (base, wrist) pair.
                auto const [b, w, el] = branchesOf(s.types[k]);
                EXPECT_EQ(el, k % 2);
                if (k % 2 == 1) {
                    auto const [pb, pw, pe] = branchesOf(s.types[k - 1]);
                    EXPECT_EQ(std::make_pair(b, w), std::make_pair(pb, pw));
                    EXPECT_EQ(pe, 0);
                }
                if (k >= 2) {
                    EXPECT_LT(std::get<0>(branchesOf(s.types[k - 2])) * 2 +
                                  std::get<1>(branchesOf(s.types[k - 2])),
                              b * 2 + w);
                }
            }
            worstMatch = std::max(worstMatch, bestMatch);
            ASSERT_LT(bestMatch, 1e-7) << "trial " << trial;
            Vector6 const qv = Vector6::fromArray(q);
            Inverse6RSolType const expected(qv, arm.a(), arm.d());
            EXPECT_EQ(branchesOf(s.types[match]), branchesOf(expected)) << "trial " << trial;
            for (int k = s.n; k < 8; ++k) {
                EXPECT_EQ(s.q[6 * k], -1234.5);
            }

            double qOut[6];
            Inverse6RSolType chosen;
            int const r = Kinematics6R::inverseQNearNotCalibrated(
                arm.a(), arm.d(), arm.lower(), arm.upper(), T.data(), q, qOut, chosen, q[5]);
            EXPECT_EQ(r, 2);
            for (int m = 0; m < 6; ++m) {
                EXPECT_NEAR(qOut[m], q[m], 1e-7);
            }
            EXPECT_EQ(branchesOf(chosen), branchesOf(expected));
        }
        // Most targets have all eight solutions.
        EXPECT_GT(countHistogram[8], 500);
        RecordProperty(std::string(arm.name) + " worst forward error",
                       std::to_string(worstForward));
        RecordProperty(std::string(arm.name) + " worst joint error", std::to_string(worstMatch));
    }
}

// Joint 5 near 0 or pi (joints 4 and 6 nearly aligned): the ratio that gives
// joint 5 reaches or passes 1 by rounding. No joint may be NaN, and every
// solution still reproduces the target (to the accuracy the arc cosine
// allows there).
TEST(Kinematics6RWristSingularity, NoNaNNearAlignedWrist)
{
    double const q5Values[] = {0.0, 1e-12, -1e-9, 1e-7, 1e-6, M_PI, M_PI - 1e-9, -M_PI + 1e-7};
    for (Arm const& arm : kArms) {
        SCOPED_TRACE(arm.name);
        std::mt19937 rng(99);
        std::uniform_real_distribution<double> angle(-M_PI, M_PI);
        for (int trial = 0; trial < 200; ++trial) {
            double q[6];
            for (double& v : q) {
                v = angle(rng);
            }
            q[4] = q5Values[trial % 8];
            Transform const T = forward(arm, q);
            Solutions const s = solveAll(arm, T, q[5]);
            ASSERT_GT(s.n, 0) << "trial " << trial;
            for (int k = 0; k < s.n; ++k) {
                ASSERT_TRUE(allFinite(s.q + 6 * k)) << "trial " << trial;
                EXPECT_LT(transformError(forward(arm, s.q + 6 * k), T), 1e-6) << "trial " << trial;
            }
        }
    }
}

// A rotation that is orthonormal only to rounding (here scaled by 1 + 1e-12)
// at the aligned wrist puts the joint-5 ratio just above 1.
TEST(Kinematics6RWristSingularity, RatioAboveOneByRoundingIsClamped)
{
    Arm const& arm = kArms[0];
    double const q[6] = {0.3, -1.2, 1.1, -0.4, 0.0, 0.7};
    Transform const exact = forward(arm, q);
    for (double scale : {1.0 + 1e-12, 1.0 + 1e-10}) {
        Transform T = exact;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                T[4 * r + c] *= scale;
            }
        }
        Solutions const s = solveAll(arm, T, q[5]);
        ASSERT_GT(s.n, 0) << scale;
        bool foundOriginal = false;
        for (int k = 0; k < s.n; ++k) {
            ASSERT_TRUE(allFinite(s.q + 6 * k)) << scale;
            EXPECT_LT(transformError(forward(arm, s.q + 6 * k), exact), 1e-9);
            foundOriginal = foundOriginal || wrappedJointError(s.q + 6 * k, q) < 1e-7;
        }
        EXPECT_TRUE(foundOriginal) << scale;
    }

    // A rotation off by far more than rounding: the candidates whose ratio
    // has no angle are dropped, never reported as NaN.
    for (double scale : {1.001, 1.1, 3.0}) {
        Transform T = exact;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                T[4 * r + c] *= scale;
            }
        }
        Solutions const s = solveAll(arm, T, q[5]);
        for (int k = 0; k < s.n; ++k) {
            EXPECT_TRUE(allFinite(s.q + 6 * k)) << scale;
        }
    }
}

// At an exactly aligned wrist joint 6 is free and takes q6Des unchanged,
// even outside [0, 2 pi); joint 4 takes up the rest of the rotation.
TEST(Kinematics6RWristSingularity, FreeJoint6TakesQ6Des)
{
    Arm const& ur3 = kArms[2];
    Arm const& ur5 = kArms[0];
    struct Case
    {
        Arm const* arm;
        double q6Des;
    };
    // Values equal to the seed's joint 6 modulo 2 pi keep the target reachable.
    Case const cases[] = {{&ur5, 0.0},
                          {&ur5, -1.0},
                          {&ur5, 0.7 - kTwoPi},
                          {&ur3, 0.7 + 2 * kTwoPi},
                          {&ur3, 0.7 - 3 * kTwoPi}};
    double const q[6] = {0.3, -1.2, 1.1, -0.4, 0.0, 0.7};
    for (Case const& c : cases) {
        Transform const T = forward(*c.arm, q);
        Solutions const s = solveAll(*c.arm, T, c.q6Des);
        int free = 0;
        for (int k = 0; k < s.n; ++k) {
            double const* qs = s.q + 6 * k;
            ASSERT_TRUE(allFinite(qs));
            EXPECT_LT(transformError(forward(*c.arm, qs), T), 1e-9);
            if (std::fabs(std::sin(qs[4])) < kEps) {
                EXPECT_EQ(qs[5], c.q6Des);
                ++free;
            }
        }
        EXPECT_GT(free, 0) << c.arm->name << " " << c.q6Des;
    }
}

// Joint limits just around the seed joints: every solution is inside them
// and the seed is among the solutions.
TEST(Kinematics6RLimits, NarrowLimitsAroundSeeds)
{
    for (Arm const& arm : kArms) {
        SCOPED_TRACE(arm.name);
        std::mt19937 rng(4242);
        std::uniform_real_distribution<double> angle(-kLimit, kLimit);
        std::uniform_real_distribution<double> margin(0.0, 0.3);
        for (int trial = 0; trial < 300; ++trial) {
            double q[6];
            Vector6 lower, upper;
            for (int m = 0; m < 6; ++m) {
                q[m] = angle(rng);
                lower[m] = q[m] - margin(rng);
                upper[m] = q[m] + margin(rng);
            }
            Transform const T = forward(arm, q);
            double sols[48];
            std::array<Inverse6RSolType, 8> types;
            int const n = Kinematics6R::inverseNotCalibrated(
                arm.a(), arm.d(), lower, upper, T.data(), Inverse6RSolType(), sols, types, q[5]);
            ASSERT_GE(n, 1) << "trial " << trial;
            bool seedFound = false;
            for (int k = 0; k < n; ++k) {
                ASSERT_TRUE(insideLimits(sols + 6 * k, lower, upper)) << "trial " << trial;
                seedFound = seedFound || wrappedJointError(sols + 6 * k, q) < 1e-7;
            }
            EXPECT_TRUE(seedFound) << "trial " << trial;
        }
    }
}

// The reference joints lie close to a limit and the target's joint values
// close to them, but often a whole turn away inside the limits (reference
// 6.30, solution 6.35 - 2 pi against a limit of 6.3355). The nearest
// solution must keep every joint inside the limits, at the whole-turn value
// nearest to the reference.
TEST(Kinematics6RLimits, NearestSolutionNeverLeavesTheLimits)
{
    for (Arm const& arm : kArms) {
        SCOPED_TRACE(arm.name);
        Vector6 const lower = arm.lower();
        Vector6 const upper = arm.upper();
        std::mt19937 rng(777);
        std::uniform_real_distribution<double> edge(0.0, 0.1);
        std::uniform_real_distribution<double> noise(-0.1, 0.1);
        std::bernoulli_distribution top(0.5);
        for (int trial = 0; trial < 1000; ++trial) {
            double qNear[6], q[6];
            for (int m = 0; m < 6; ++m) {
                qNear[m] = top(rng) ? kLimit - edge(rng) : -kLimit + edge(rng);
                q[m] = qNear[m] + noise(rng);
                if (q[m] > upper[m]) {
                    q[m] -= kTwoPi;
                } else if (q[m] < lower[m]) {
                    q[m] += kTwoPi;
                }
            }
            Transform const T = forward(arm, q);
            double qOut[6];
            Inverse6RSolType chosen;
            int const r = Kinematics6R::inverseQNearNotCalibrated(
                arm.a(), arm.d(), lower, upper, T.data(), qNear, qOut, chosen, q[5]);
            ASSERT_GE(r, 1) << "trial " << trial;
            ASSERT_TRUE(insideLimits(qOut, lower, upper)) << "trial " << trial;
            EXPECT_LT(transformError(forward(arm, qOut), T), 1e-9) << "trial " << trial;
            for (int m = 0; m < 6; ++m) {
                double const dist = std::fabs(qOut[m] - qNear[m]);
                for (double alt : {qOut[m] - kTwoPi, qOut[m] + kTwoPi}) {
                    if (lower[m] <= alt && alt <= upper[m]) {
                        EXPECT_LE(dist, std::fabs(alt - qNear[m]) + 1e-12)
                            << "trial " << trial << " joint " << m;
                    }
                }
            }
            bool near = true;
            for (int m = 0; m < 6; ++m) {
                near = near && std::fabs(qOut[m] - qNear[m]) < M_PI / 2;
            }
            EXPECT_EQ(r, near ? 2 : 1) << "trial " << trial;
        }
    }
}

TEST(Kinematics6RNearest, ChoiceOfTheWholeTurn)
{
    Arm const& arm = kArms[0];
    double const limit = kLimit;
    struct Case
    {
        char const* what;
        int joint;
        double solution; // the joint's value in the target's joints
        double reference;
        double upper;
        double expected;
        int result;
    };
    Case const cases[] = {
        {"a turn up when the limit allows it", 1, 0.05, 6.2, limit, 0.05 + kTwoPi, 2},
        {"stays when a turn up would pass the limit", 1, 0.05, 6.2, 6.3, 0.05, 1},
        {"6.35 - 2 pi for a reference of 6.30", 3, 6.35 - kTwoPi, 6.30, limit, 6.35 - kTwoPi, 1},
        {"6.35 - 2 pi for a reference of 6.30, base", 0, 6.35 - kTwoPi, 6.30, limit, 6.35 - kTwoPi,
         1},
        {"6.35 - 2 pi for a reference of 6.30, wrist", 5, 6.35 - kTwoPi, 6.30, limit, 6.35 - kTwoPi,
         1},
        {"a turn down", 2, 1.0, 1.0 - kTwoPi + 0.1, limit, 1.0 - kTwoPi, 2},
        {"reference two turns beyond the limit", 4, 1.0, 1.0 + 2 * kTwoPi, limit, 1.0, 1},
        {"two turns up inside wide limits", 2, -1.0, -1.0 + 2 * kTwoPi, 2 * kTwoPi,
         -1.0 + 2 * kTwoPi, 2},
    };
    for (Case const& c : cases) {
        double q[6] = {0.3, -1.2, 1.1, -0.4, 0.9, 0.7};
        q[c.joint] = c.solution;
        double qNear[6];
        std::copy(q, q + 6, qNear);
        qNear[c.joint] = c.reference;
        Vector6 lower = arm.lower();
        Vector6 upper = arm.upper();
        upper[c.joint] = c.upper;
        lower[c.joint] = -c.upper;
        Transform const T = forward(arm, q);
        double qOut[6];
        Inverse6RSolType chosen;
        int const r = Kinematics6R::inverseQNearNotCalibrated(arm.a(), arm.d(), lower, upper,
                                                              T.data(), qNear, qOut, chosen, q[5]);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_NEAR(qOut[c.joint], c.expected, 1e-9) << c.what;
        EXPECT_TRUE(insideLimits(qOut, lower, upper)) << c.what;
        for (int m = 0; m < 6; ++m) {
            if (m != c.joint) {
                EXPECT_NEAR(qOut[m], q[m], 1e-9) << c.what;
            }
        }
    }
}

TEST(Kinematics6RNearest, FarReferenceGivesOne)
{
    Arm const& arm = kArms[4];
    double const q[6] = {0.3, -1.2, 1.1, -0.4, 0.9, 0.7};
    double qNear[6] = {0.3, -1.2, 1.1, -0.4, 0.9, 0.7 + 2.0};
    Transform const T = forward(arm, q);
    double qOut[6];
    Inverse6RSolType chosen;
    EXPECT_EQ(Kinematics6R::inverseQNearNotCalibrated(arm.a(), arm.d(), arm.lower(), arm.upper(),
                                                      T.data(), qNear, qOut, chosen, 0.0),
              1);
    EXPECT_LT(wrappedJointError(qOut, q), 1e-9);
}

TEST(Kinematics6RNearest, NothingWrittenWithoutAnAnswer)
{
    Arm const& arm = kArms[0];
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    double const q[6] = {0.3, -1.2, 1.1, -0.4, 0.9, 0.7};
    Transform const reachable = forward(arm, q);
    Transform unreachable = reachable;
    unreachable[3] = 2.0; // two metres away
    struct Case
    {
        char const* what;
        Transform const* T;
        double qNear[6];
    };
    Case const cases[] = {
        {"out of reach", &unreachable, {0, 0, 0, 0, 0, 0}},
        {"NaN reference", &reachable, {0, 0, nan, 0, 0, 0}},
        {"infinite reference", &reachable, {0, 0, 0, 0, inf, 0}},
    };
    for (Case const& c : cases) {
        double qOut[6] = {7, 7, 7, 7, 7, 7};
        Inverse6RSolType chosen({1}, {1}, {1});
        EXPECT_EQ(Kinematics6R::inverseQNearNotCalibrated(arm.a(), arm.d(), arm.lower(),
                                                          arm.upper(), c.T->data(), c.qNear, qOut,
                                                          chosen, 0.0),
                  0)
            << c.what;
        for (double v : qOut) {
            EXPECT_EQ(v, 7.0) << c.what;
        }
        EXPECT_EQ(chosen.base, std::vector<int>{1}) << c.what;
    }
}

// Targets that the joint-1 step rejects or treats specially.
TEST(Kinematics6RJoint1, SpecialTargets)
{
    Arm const& arm = kArms[0];
    auto translation = [](double x, double y, double z) {
        return Transform{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
    };
    struct Case
    {
        char const* what;
        Transform T;
        bool solvable;
    };
    Case const cases[] = {
        // The wrist centre (flange minus d6 along its z axis) on the base axis.
        {"wrist centre on the base axis", translation(0.0, 0.0, 0.5), false},
        {"wrist centre inside the d4 cylinder", translation(0.05, 0.05, 0.5), false},
        {"out of reach", translation(2.0, 0.0, 0.5), false},
        // Wrist centre exactly on the x axis (A = 0) or on the y axis (B = 0).
        {"wrist centre on the x axis", translation(0.5, 0.0, 0.3), true},
        {"wrist centre on the y axis", translation(0.0, -0.5, 0.3), true},
        // |B| equal to d4: joint 1 has one double value.
        {"wrist centre at distance d4 on the x axis", translation(arm.d4, 0.0, 0.3), true},
    };
    for (Case const& c : cases) {
        Solutions const s = solveAll(arm, c.T, 0.0);
        if (!c.solvable) {
            EXPECT_EQ(s.n, 0) << c.what;
            for (double v : s.q) {
                EXPECT_EQ(v, -1234.5) << c.what;
            }
            continue;
        }
        EXPECT_GT(s.n, 0) << c.what;
        for (int k = 0; k < s.n; ++k) {
            EXPECT_TRUE(allFinite(s.q + 6 * k)) << c.what;
            EXPECT_LT(transformError(forward(arm, s.q + 6 * k), c.T), 1e-9) << c.what;
        }
    }
}

// A stretched arm (joint 3 at 0) is solved with joint 3 exactly straight;
// pulling the target a micrometre further out leaves that branch without a
// solution.
TEST(Kinematics6RElbow, FullStretch)
{
    Arm const& arm = kArms[0];
    double const q[6] = {0.4, -0.8, 0.0, 0.5, 1.2, -0.3};
    Transform const T = forward(arm, q);
    Solutions const s = solveAll(arm, T, 0.0);
    int straight = -1;
    for (int k = 0; k < s.n; ++k) {
        if (wrappedJointError(s.q + 6 * k, q) < 1e-7) {
            straight = k;
        }
    }
    ASSERT_GE(straight, 0);
    EXPECT_EQ(std::fmod(s.q[6 * straight + 2], kTwoPi), 0.0);
    auto const branch = branchesOf(s.types[straight]);

    // Move the flange along the direction from the shoulder to the wrist.
    Transform far = T;
    double const shoulderToFlange[3] = {T[3], T[7], T[11] - arm.d1};
    double const len = std::sqrt(shoulderToFlange[0] * shoulderToFlange[0] +
                                 shoulderToFlange[1] * shoulderToFlange[1] +
                                 shoulderToFlange[2] * shoulderToFlange[2]);
    for (int i = 0; i < 3; ++i) {
        far[4 * i + 3] += 1e-6 * shoulderToFlange[i] / len;
    }
    Solutions const sFar = solveAll(arm, far, 0.0);
    for (int k = 0; k < sFar.n; ++k) {
        auto const [b, w, e] = branchesOf(sFar.types[k]);
        EXPECT_FALSE(b == std::get<0>(branch) && w == std::get<1>(branch));
    }
}

// Exact singular configurations, and configurations very near them, drawn
// with a fixed seed and turned into targets by this file's own forward
// product: rounding may put the elbow cosine or the shoulder ratio a few
// ulps outside its range, and the target must still be solved with the true
// joints among its solutions.
struct SingularDraw
{
    char const* what;
    double offset; // from the singular configuration
};
SingularDraw const kSingularOffsets[] = {
    {"exact", 0.0},     {"1e-15", 1e-15}, {"-1e-15", -1e-15}, {"1e-12", 1e-12},
    {"-1e-12", -1e-12}, {"1e-10", 1e-10}, {"1e-9", 1e-9},     {"-1e-8", -1e-8},
};

// Some solution lies within `tolerance` of the true joints, and every
// solution reproduces the target.
void expectSolvedWithTrueJoints(Arm const& arm, double const* q, double tolerance, int& unsolved)
{
    Transform const T = forward(arm, q);
    Solutions const s = solveAll(arm, T, q[5]);
    double best = 1e9;
    for (int k = 0; k < s.n; ++k) {
        best = std::min(best, wrappedJointError(s.q + 6 * k, q));
        EXPECT_LT(transformError(forward(arm, s.q + 6 * k), T), 1e-7);
    }
    if (!(best < tolerance)) {
        ++unsolved;
        ADD_FAILURE() << arm.name << " q = (" << q[0] << ", " << q[1] << ", " << q[2] << ", "
                      << q[3] << ", " << q[4] << ", " << q[5] << "): " << s.n
                      << " solutions, nearest " << best;
    }
}

// Calls `check(arm, offset, q)` for 200 seeded random joint sets per arm and
// offset, with joints within +-pi; `check` moves them to its singularity.
template <typename Check>
void forEachSingularDraw(unsigned seed, Check check)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    for (Arm const& arm : kArms) {
        for (SingularDraw const& draw : kSingularOffsets) {
            SCOPED_TRACE(draw.what);
            for (int n = 0; n < 200; ++n) {
                double q[6];
                for (double& v : q) {
                    v = angle(engine);
                }
                check(arm, draw.offset, q);
            }
        }
    }
}

TEST(Kinematics6RSingularities, StraightElbow)
{
    // The case the fault was found with.
    int unsolved = 0;
    double const found[6] = {0.3, -1.0, 0.0, -0.5, 1.2, 0.4};
    expectSolvedWithTrueJoints(kArms[0], found, 1e-9, unsolved);

    forEachSingularDraw(20261216, [&](Arm const& arm, double offset, double* q) {
        q[2] = offset;
        // Away from the wrist singularity, which has a tolerance of its own.
        if (std::fabs(std::sin(q[4])) < 0.3) {
            return;
        }
        // acos near 1 turns a rounding of the cosine into an error of about
        // its square root.
        expectSolvedWithTrueJoints(arm, q, 1e-6, unsolved);
    });
    EXPECT_EQ(unsolved, 0);
}

// The wrist centre on the cylinder of radius d4 about joint 1's axis: its
// radial part in the arm plane, a2 cos q2 + a3 cos(q2 + q3) + d5 sin(q2 + q3
// + q4), is zero (or the offset); joint 4 is chosen so.
TEST(Kinematics6RSingularities, ShoulderSingularity)
{
    int unsolved = 0;
    int drawn = 0;
    forEachSingularDraw(1216, [&](Arm const& arm, double offset, double* q) {
        double const planar = arm.a2 * std::cos(q[1]) + arm.a3 * std::cos(q[1] + q[2]);
        double const s234 = (offset - planar) / arm.d5;
        // Away from the wrist and elbow singularities (tested on their own),
        // where the errors of the two would compound.
        if (std::fabs(s234) > 1.0 || std::fabs(std::sin(q[4])) < 0.3 ||
            std::fabs(std::sin(q[2])) < 0.1) {
            return;
        }
        q[3] = std::asin(s234) - q[1] - q[2];
        // The draw is where it should be: by the forward product, the wrist
        // centre lies at d4 (and the offset) from the base axis.
        Transform const T = forward(arm, q);
        double const cx = T[3] - arm.d6 * T[2];
        double const cy = T[7] - arm.d6 * T[6];
        EXPECT_NEAR(std::sqrt(cx * cx + cy * cy), std::hypot(arm.d4, offset), 1e-12);
        ++drawn;
        // Joint 1 comes from an acos near 1, like the elbow.
        expectSolvedWithTrueJoints(arm, q, 1e-6, unsolved);
    });
    EXPECT_GT(drawn, 1000);
    EXPECT_EQ(unsolved, 0);
}

// A straight elbow (joint 3 at 0 or a turn from it, to the last bits) near
// the shoulder singularity, the wrist anywhere: there the rounding of joints
// 1, 5 and 6 grows, and the elbow cosine lies further beyond 1 than at a
// straight elbow alone. Each branch is still found; moved a nanometre
// beyond reach, the same target's branch is not.
TEST(Kinematics6RSingularities, StraightElbowNearTheShoulderSingularity)
{
    int unsolved = 0;
    // The draws the fault was found with (UR5 G3): joint 1's two values
    // 0.0085 and 0.0008 apart, joint 5 0.007 and 0.14 from the wrist
    // singularity.
    double const found[][6] = {
        {-1.6472069477534721, 1.6750156034029864, -6.2831853071799104, 3.4810657408269741,
         3.1342874928609197, -1.8584438501754059},
        {2.3722246055272187, 1.6352352581861274, -6.2831853071804531, 4.0589199989587197,
         -0.14224244745225434, -1.2743179355030629},
    };
    for (double const* q : found) {
        expectSolvedWithTrueJoints(kArms[4], q, 1e-6, unsolved);
    }

    int drawn = 0;
    std::mt19937 engine(20260412);
    std::uniform_real_distribution<double> tiny(-1e-12, 1e-12);
    std::uniform_real_distribution<double> nearShoulder(-0.02, 0.02);
    forEachSingularDraw(4121, [&](Arm const& arm, double, double* q) {
        q[2] = kTwoPi * double(drawn % 3 - 1) + tiny(engine);
        double const planar = arm.a2 * std::cos(q[1]) + arm.a3 * std::cos(q[1] + q[2]);
        double const s234 = (nearShoulder(engine) - planar) / arm.d5;
        if (std::fabs(s234) > 1.0 || std::fabs(std::sin(q[4])) < 1e-3) {
            return;
        }
        q[3] = std::asin(s234) - q[1] - q[2];
        ++drawn;
        expectSolvedWithTrueJoints(arm, q, 1e-5, unsolved);

        // The wrist point (frame 3's origin) moved 1 nm further along the
        // straight arm, and the flange with it: out of reach on joint 1's
        // and joint 5's branch (the other branches reach other points).
        Transform const T = forward(arm, q);
        double const c23 = std::cos(q[1] + q[2]);
        double const s23 = std::sin(q[1] + q[2]);
        double const along[3] = {std::cos(q[0]) * c23, std::sin(q[0]) * c23, s23};
        double const sign = (arm.a2 + arm.a3) < 0.0 ? -1.0 : 1.0;
        Transform beyond = T;
        for (int r = 0; r < 3; ++r) {
            beyond[4 * r + 3] += sign * 1e-9 * along[r];
        }
        Solutions const s = solveAll(arm, beyond, q[5]);
        for (int k = 0; k < s.n; ++k) {
            double const* qs = s.q + 6 * k;
            bool const sameBranch = std::fabs(std::remainder(qs[0] - q[0], kTwoPi)) < 1e-4 &&
                                    std::fabs(std::remainder(qs[4] - q[4], kTwoPi)) < 1e-3;
            EXPECT_FALSE(sameBranch)
                << arm.name << " solution " << k << " of a target beyond reach";
        }
    });
    EXPECT_GT(drawn, 500);
    EXPECT_EQ(unsolved, 0);
}

TEST(Kinematics6RSelection, SingleBranchAndBadLists)
{
    Arm const& arm = kArms[0];
    double const q[6] = {0.3, -1.2, 1.1, -0.4, 0.9, 0.7};
    Transform const T = forward(arm, q);
    Solutions const all = solveAll(arm, T, 0.0);
    ASSERT_EQ(all.n, 8);

    Inverse6RSolType const one({1}, {0}, {1});
    Solutions const s = solveAll(arm, T, 0.0, one);
    ASSERT_EQ(s.n, 1);
    EXPECT_EQ(branchesOf(s.types[0]), std::make_tuple(1, 0, 1));
    for (int k = 0; k < all.n; ++k) {
        if (branchesOf(all.types[k]) == std::make_tuple(1, 0, 1)) {
            EXPECT_EQ(std::vector<double>(s.q, s.q + 6),
                      std::vector<double>(all.q + 6 * k, all.q + 6 * k + 6));
        }
    }

    // Lists in another order visit the branches in that order.
    Solutions const reversed = solveAll(arm, T, 0.0, Inverse6RSolType({1, 0}, {1, 0}, {1, 0}));
    ASSERT_EQ(reversed.n, 8);
    EXPECT_EQ(branchesOf(reversed.types[0]), std::make_tuple(1, 1, 1));
    EXPECT_EQ(branchesOf(reversed.types[7]), std::make_tuple(0, 0, 0));

    // An empty list gives nothing; indices other than 0 and 1 are skipped
    // and repeated ones never write past the eight slots.
    EXPECT_EQ(solveAll(arm, T, 0.0, Inverse6RSolType({}, {0, 1}, {0, 1})).n, 0);
    EXPECT_EQ(solveAll(arm, T, 0.0, Inverse6RSolType({2, -1, 0}, {0}, {0})).n, 1);
    double big[12 * 6];
    std::fill(std::begin(big), std::end(big), -1234.5);
    std::array<Inverse6RSolType, 8> types;
    int const n = Kinematics6R::inverseNotCalibrated(
        arm.a(), arm.d(), arm.lower(), arm.upper(), T.data(),
        Inverse6RSolType({0, 1, 0, 1}, {0, 1, 1}, {0, 1}), big, types, 0.0);
    EXPECT_EQ(n, 8);
    for (int i = 48; i < 72; ++i) {
        EXPECT_EQ(big[i], -1234.5);
    }

    // An unknown objective computes nothing.
    fundamentals::RangeWithGaps<double> heights;
    double untouched[48];
    std::fill(std::begin(untouched), std::end(untouched), -1234.5);
    EXPECT_EQ(Kinematics6R::inverseNotCalibratedOrReachableZRanges(
                  arm.a(), arm.d(), arm.lower(), arm.upper(), T.data(),
                  static_cast<Kinematics6R::InverseObjective>(7), Inverse6RSolType(), untouched,
                  heights, types, 0.0),
              0);
    EXPECT_EQ(untouched[0], -1234.5);
    EXPECT_TRUE(heights.ranges.empty());
}

TEST(Kinematics6RRemap, Table)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        char const* what;
        double lo, hi;
        double q0, q1;
        bool continueAfterFailure;
        double expected0, expected1;
        bool ok;
    };
    Case const cases[] = {
        {"down a turn", -M_PI, M_PI, 1.5 * M_PI, 0.0, false, -0.5 * M_PI, 0.0, true},
        {"up a turn", -M_PI, M_PI, -1.5 * M_PI, 0.0, false, 0.5 * M_PI, 0.0, true},
        {"up two turns", -M_PI, M_PI, -4.5 * M_PI, 0.0, false, -0.5 * M_PI, 0.0, true},
        {"inside", 0.0, 1.0, 0.5, 0.25, false, 0.5, 0.25, true},
        {"clamped above, stop", 0.0, 1.0, 2.0, 2.0 + kTwoPi, false, 1.0, 2.0 + kTwoPi, false},
        {"clamped below, stop", 0.0, 1.0, -1.0, 0.5, false, 0.0, 0.5, false},
        {"clamped, go on", 0.0, 1.0, 2.0, 0.5 + kTwoPi, true, 1.0, 0.5, false},
        {"NaN counts as inside", -1.0, 1.0, nan, 0.5, false, nan, 0.5, true},
    };
    for (Case const& c : cases) {
        Vector6 lower(c.lo, c.lo, c.lo, c.lo, c.lo, c.lo);
        Vector6 upper(c.hi, c.hi, c.hi, c.hi, c.hi, c.hi);
        Eigen::Vector6d q(c.q0, c.q1, 0.5, 0.5, 0.5, 0.5);
        bool const ok =
            Kinematics6R::remapJointsInsideJointLimits(lower, upper, q, c.continueAfterFailure);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (std::isnan(c.expected0)) {
            EXPECT_TRUE(std::isnan(q[0])) << c.what;
        } else {
            EXPECT_NEAR(q[0], c.expected0, 1e-15) << c.what;
        }
        EXPECT_NEAR(q[1], c.expected1, 1e-15) << c.what;
    }
}

bool inRanges(fundamentals::RangeWithGaps<double> const& set, double z, double margin,
              bool& nearEdge)
{
    bool inside = false;
    nearEdge = false;
    for (fundamentals::Range<double> const& r : set.ranges) {
        inside = inside || (r.min <= z && z <= r.max);
        nearEdge = nearEdge || std::fabs(z - r.min) < margin || std::fabs(z - r.max) < margin;
    }
    return inside;
}

// The reachable heights agree with the solver: at a height inside them the
// target has a solution with joint 3 inside its limits, outside them none
// (the other joints are left free).
TEST(Kinematics6RReachableHeights, AgreeWithTheSolver)
{
    struct Joint3Limits
    {
        double lo, hi;
    };
    Joint3Limits const limits[] = {{-10.0, 10.0}, {0.5, 2.0}, {-2.5, -0.3}, {0.0, M_PI}};
    struct Selection
    {
        std::vector<int> base, wrist;
    };
    Selection const selections[] = {{{0, 1}, {0, 1}}, {{0}, {0}}, {{1}, {1, 0}}};
    int reachable = 0;
    int unreachable = 0;
    for (Arm const& arm : kArms) {
        SCOPED_TRACE(arm.name);
        std::mt19937 rng(31);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        for (Joint3Limits const& l : limits) {
            Vector6 lower(-1e9, -1e9, l.lo, -1e9, -1e9, -1e9);
            Vector6 upper(1e9, 1e9, l.hi, 1e9, 1e9, 1e9);
            for (Selection const& sel : selections) {
                Inverse6RSolType const selection(sel.base, sel.wrist,
                                                 Inverse6RSolType::__anySolution);
                for (int p = 0; p < 2; ++p) {
                    double const reach = std::fabs(arm.a2 + arm.a3);
                    double const x = 0.6 * reach * unit(rng), y = 0.6 * reach * unit(rng);
                    double const rx = 2.0 * unit(rng), ry = 2.0 * unit(rng), rz = 2.0 * unit(rng);
                    fundamentals::RangeWithGaps<double> const heights =
                        Kinematics6R::reachableZRanges(arm.a(), arm.d(), lower, upper,
                                                       UR::URPose(x, y, 0.0, rx, ry, rz),
                                                       selection);
                    for (int k = 0; k <= 150; ++k) {
                        double const z = -1.5 + 0.02 * k;
                        bool nearEdge = false;
                        bool const expected = inRanges(heights, z, 1e-6, nearEdge);
                        if (nearEdge) {
                            continue;
                        }
                        UR::URPose::Transform const T = UR::URPose(x, y, z, rx, ry, rz).T();
                        double sols[48];
                        std::array<Inverse6RSolType, 8> types;
                        int const n = Kinematics6R::inverseNotCalibrated(
                            arm.a(), arm.d(), lower, upper, T.data(), selection, sols, types, 0.0);
                        EXPECT_EQ(n > 0, expected)
                            << "z " << z << " limits " << l.lo << " " << l.hi << " pose " << p;
                        ++(expected ? reachable : unreachable);
                    }
                }
            }
        }
    }
    // Both answers occur often enough for the comparison to mean something.
    EXPECT_GT(reachable, 2000) << unreachable;
    EXPECT_GT(unreachable, 2000) << reachable;
}

TEST(Kinematics6RReachableHeights, BandOfOneBranch)
{
    Arm const& arm = kArms[0];
    Vector6 const lower(-kLimit, -kLimit, -10.0, -kLimit, -kLimit, -kLimit);
    Vector6 const upper(kLimit, kLimit, 10.0, kLimit, kLimit, kLimit);
    Inverse6RSolType const one({0}, {0}, {0});
    double const outer = std::fabs(arm.a2 + arm.a3);
    double const inner = std::fabs(arm.a2 - arm.a3);

    // The heights of one (base, wrist) branch are those at which the point the
    // two links must reach lies in the ring between |a2 - a3| and |a2 + a3|
    // around the shoulder: one range, or two when the inner circle cuts it.
    int seen[3] = {};
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int p = 0; p < 200; ++p) {
        UR::URPose const pose(0.4 * unit(rng), 0.4 * unit(rng), 0.0, 2 * unit(rng), 2 * unit(rng),
                              2 * unit(rng));
        fundamentals::RangeWithGaps<double> const heights =
            Kinematics6R::reachableZRanges(arm.a(), arm.d(), lower, upper, pose, one);
        ASSERT_LE(heights.ranges.size(), 2u);
        ++seen[heights.ranges.size()];
        double total = 0.0;
        for (fundamentals::Range<double> const& r : heights.ranges) {
            EXPECT_LE(r.min, r.max);
            total += r.max - r.min;
        }
        // The ring is at most 2 |a2 + a3| high.
        EXPECT_LE(total, 2 * outer + 1e-12);
        if (heights.ranges.size() == 2) {
            // Two ranges leave a gap of at most the inner diameter.
            double const gap = std::max(heights.ranges[0].min, heights.ranges[1].min) -
                               std::min(heights.ranges[0].max, heights.ranges[1].max);
            EXPECT_GT(gap, 0.0);
            EXPECT_LE(gap, 2 * inner + 1e-12);
        }
    }
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);

    // Far out horizontally no height is reachable.
    EXPECT_TRUE(Kinematics6R::reachableZRanges(arm.a(), arm.d(), lower, upper,
                                               UR::URPose(3.0, 0.0, 0.0, 0.0, 0.0, 0.0),
                                               Inverse6RSolType())
                    .ranges.empty());

    // The core only adds to the ranges it is given.
    fundamentals::RangeWithGaps<double> heights;
    heights.unionWith(fundamentals::Range<double>(10.0, 11.0));
    UR::URPose::Transform const T = UR::URPose(0.3, 0.2, 0.0, 0.0, 3.0, 0.0).T();
    double sols[48];
    std::array<Inverse6RSolType, 8> types;
    EXPECT_EQ(Kinematics6R::inverseNotCalibratedOrReachableZRanges(
                  arm.a(), arm.d(), lower, upper, T.data(), Kinematics6R::ReachableZRanges,
                  Inverse6RSolType(), sols, heights, types, 0.0),
              0);
    ASSERT_GE(heights.ranges.size(), 2u);
    EXPECT_EQ(heights.ranges[0].min, 10.0);
    EXPECT_EQ(heights.ranges[0].max, 11.0);
}

} // namespace
