/*
 * Google Test cases for the mathutils linear-algebra and scalar helpers, which take row-major flat
 * arrays with explicit row and column counts. Products, Cholesky and LUP results are checked
 * against hand-worked numbers. The LUP tests also check P·A = L·U through expectFactorisation and
 * compare the permutation from decomposeLUP with the one from matPivot. The scalar helpers are
 * driven by case tables, and the randomised tests use fixed seeds so that failures reproduce.
 */
#include "mathutils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(MathUtilsProducts, MatrixVectorAndMatrixMatrix)
{
    // Row-major 2×3 matrix [[1,2,3],[4,5,6]]. With x = (1,0,-1), each row gives its first minus
    // its third element: 1-3 = -2 and 4-6 = -2. The 99s show that every output slot is
    // overwritten.
    double const A[6] = {1, 2, 3, 4, 5, 6}; // 2 x 3
    double const x[3] = {1, 0, -1};
    double y[2] = {99, 99};
    mathutils::matVecMult(A, x, 2, 3, y);
    EXPECT_EQ(y[0], -2.0);
    EXPECT_EQ(y[1], -2.0);

    double const B[6] = {1, 0, 0, 1, 1, 1}; // 3 x 2
    double R[4] = {};
    // B is [[1,0],[0,1],[1,1]], so each entry of A·B adds the third column of A to the first or
    // second: 1+3 = 4, 2+3 = 5, 4+6 = 10, 5+6 = 11.
    mathutils::matMult(A, B, 2, 3, 2, R);
    EXPECT_EQ(R[0], 4.0);
    EXPECT_EQ(R[1], 5.0);
    EXPECT_EQ(R[2], 10.0);
    EXPECT_EQ(R[3], 11.0);
}

TEST(MathUtilsProducts, EmptySizes)
{
    double const A[1] = {7};
    double y[2] = {99, 99};
    mathutils::matVecMult(A, A, 0, 1, y); // no rows: nothing written
    EXPECT_EQ(y[0], 99.0);
    mathutils::matVecMult(A, A, 2, 0, y); // no columns: zero rows
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[1], 0.0);

    double R[2] = {99, 99};
    // A zero inner dimension still writes the full 2×1 result, filled with zeros.
    mathutils::matMult(A, A, 2, 0, 1, R);
    EXPECT_EQ(R[0], 0.0);
    EXPECT_EQ(R[1], 0.0);

    EXPECT_EQ(mathutils::frobeniusNorm(A, 0, 1), 0.0);
    double const F[4] = {1, 2, 2, 4};
    EXPECT_EQ(mathutils::frobeniusNorm(F, 2, 2), 5.0);
}

TEST(MathUtilsCholesky, DecomposesAndSolves)
{
    // For [[4,2],[2,3]]: L00 = sqrt 4 = 2, L10 = 2/2 = 1 and L11 = sqrt(3 - 1²) = sqrt 2. The
    // upper entry L[1] must be written as zero.
    double const A[4] = {4, 2, 2, 3};
    double L[4] = {};
    ASSERT_TRUE(mathutils::decomposeCholesky(A, 2, L));
    EXPECT_DOUBLE_EQ(L[0], 2.0);
    EXPECT_EQ(L[1], 0.0);
    EXPECT_DOUBLE_EQ(L[2], 1.0);
    EXPECT_DOUBLE_EQ(L[3], std::sqrt(2.0));

    double const b[2] = {2, 1};
    double x[2] = {};
    mathutils::solveCholesky(L, b, 2, x);
    EXPECT_NEAR(4 * x[0] + 2 * x[1], 2.0, 1e-15);
    EXPECT_NEAR(2 * x[0] + 3 * x[1], 1.0, 1e-15);

    // [[1,2],[2,1]] has eigenvalues 3 and -1. Its second pivot is 1 - 2² = -3, so the
    // decomposition reports failure. With n = 0 it succeeds with nothing to do.
    double const indefinite[4] = {1, 2, 2, 1};
    double L2[4] = {};
    EXPECT_FALSE(mathutils::decomposeCholesky(indefinite, 2, L2));
    EXPECT_TRUE(mathutils::decomposeCholesky(indefinite, 0, L2));
}

// Checks P * A = L * U with unit lower L and upper U.
void expectFactorisation(double const* A, int n, double const* L, double const* U, int const* P)
{
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(L[i * n + i], 1.0);
        for (int j = i + 1; j < n; ++j) {
            EXPECT_EQ(L[i * n + j], 0.0);
            EXPECT_EQ(U[j * n + i], 0.0);
        }
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) {
                s += L[i * n + k] * U[k * n + j];
            }
            // Row i of L·U is compared with row P[i] of A, so P[i] names the row of A that lands
            // in row i.
            EXPECT_NEAR(s, A[P[i] * n + j], 1e-12) << "row " << i << " column " << j;
        }
    }
}

TEST(MathUtilsLUP, SwapMatrix)
{
    double const A[4] = {0, 1, 1, 0};
    double L[4], U[4];
    int P[2];
    ASSERT_TRUE(mathutils::decomposeLUP(A, 2, L, U, P));
    // The swap matrix needs both rows exchanged. Since A·(3,2) = (2,3), the solution for b = (2,3)
    // is x = (3,2).
    EXPECT_EQ(P[0], 1);
    EXPECT_EQ(P[1], 0);
    double const b[2] = {2, 3};
    double x[2];
    mathutils::solveLUP(L, U, P, b, 2, x);
    EXPECT_EQ(x[0], 3.0);
    EXPECT_EQ(x[1], 2.0);
}

// Pivoting on the columns of the unreduced matrix picks rows (0, 1, 2) here
// and meets a zero pivot in the second column although A is regular.
TEST(MathUtilsLUP, PivotsOnThePartlyReducedMatrix)
{
    double const A[9] = {1, 1, 0, 1, 1, 1, 0, 0.5, 1};
    double L[9], U[9];
    int P[3];
    ASSERT_TRUE(mathutils::decomposeLUP(A, 3, L, U, P));
    expectFactorisation(A, 3, L, U, P);
    // Trace: column 0 ties at 1 and keeps row 0. Eliminating leaves row 1 as (0,0,1) and row 2 as
    // (0,0.5,1), so column 1 picks row 2, giving P = (0,2,1).
    EXPECT_EQ(P[0], 0);
    EXPECT_EQ(P[1], 2);
    EXPECT_EQ(P[2], 1);

    int Q[3];
    // matPivot works from A alone and must reach the same permutation as the full factorisation.
    mathutils::matPivot(A, 3, Q);
    EXPECT_EQ(std::vector<int>(Q, Q + 3), std::vector<int>(P, P + 3));

    double const b[3] = {2, 3, 1.5}; // A * (1, 1, 1)
    double x[3];
    mathutils::solveLUP(L, U, P, b, 3, x);
    for (double v : x) {
        EXPECT_NEAR(v, 1.0, 1e-15);
    }
}

TEST(MathUtilsLUP, SingularMatrixFails)
{
    double const A[9] = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    double L[9], U[9];
    int P[3];
    // Row 1 is twice row 0, so elimination meets a zero pivot and must return false.
    EXPECT_FALSE(mathutils::decomposeLUP(A, 3, L, U, P));
}

TEST(MathUtilsLUP, RandomMatricesFactorWithBoundedMultipliers)
{
    // The fixed seed gives the same matrices on every run. b is built as A·xs so that the solve
    // can be checked against the known xs.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n = 1; n <= 7; ++n) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<double> A(n * n), L(n * n), U(n * n), b(n), x(n), xs(n);
            for (double& v : A) {
                v = u(rng);
            }
            for (double& v : xs) {
                v = u(rng);
            }
            mathutils::matVecMult(A.data(), xs.data(), n, n, b.data());
            std::vector<int> P(n), Q(n);
            ASSERT_TRUE(mathutils::decomposeLUP(A.data(), n, L.data(), U.data(), P.data()));
            expectFactorisation(A.data(), n, L.data(), U.data(), P.data());
            // Partial pivoting keeps every multiplier within [-1, 1].
            for (double v : L) {
                EXPECT_LE(std::fabs(v), 1.0);
            }
            mathutils::matPivot(A.data(), n, Q.data());
            EXPECT_EQ(P, Q);
            mathutils::solveLUP(L.data(), U.data(), P.data(), b.data(), n, x.data());
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(x[i], xs[i], 1e-9);
            }
        }
    }
}

TEST(MathUtilsQuadratic, Roots)
{
    struct Case
    {
        double a, b, c;
        bool ok;
        double x1, x2;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Rows read {a, b, c, ok, x1, x2}. The expected x1 is (-b + sqrt(b² - 4ac)) / 2a; for -x² + 4
    // that is 4 / -2 = -2. With a = 0, the single root -c/b fills both outputs. The cases a = b =
    // 0, a negative discriminant and a NaN coefficient must all fail.
    Case const cases[] = {
        {1, -3, 2, true, 2, 1},   {0, 2, -4, true, 2, 2},  {0, 0, 1, false, 0, 0},
        {1, 0, 1, false, 0, 0},   {-1, 0, 4, true, -2, 2}, {1, 2, 1, true, -1, -1},
        {nan, 1, 1, false, 0, 0},
    };
    for (Case const& c : cases) {
        // 42 marks untouched outputs: a failed solve must leave both unchanged.
        double x1 = 42, x2 = 42;
        bool const ok = mathutils::solveQuadraticEquation(c.a, c.b, c.c, x1, x2);
        EXPECT_EQ(ok, c.ok) << c.a << " " << c.b << " " << c.c;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(x1, c.x1);
            EXPECT_DOUBLE_EQ(x2, c.x2);
        } else {
            EXPECT_EQ(x1, 42.0);
            EXPECT_EQ(x2, 42.0);
        }
    }
}

TEST(MathUtilsAlmostEqual, Tolerances)
{
    struct Case
    {
        double a, b;
        long long ulps;
        bool equal;
    };
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // 1 + 2^-52 is the next double after 1, one ULP away, while 1 + 2^-50 is four ULPs away.
    // 2^-1074 is the smallest subnormal and one ULP from zero, whereas 1e-320 is far more.
    // Infinities equal only themselves, DBL_MAX next to infinity still counts as different, and
    // NaN never compares equal.
    Case const cases[] = {
        {1.0, 1.0 + std::ldexp(1.0, -52), 1, true},
        {1.0, 1.0 + std::ldexp(1.0, -50), 1, false},
        {1.0, 1.0 + std::ldexp(1.0, -50), 4, true},
        {0.0, 1e-320, 1, false},
        {0.0, std::ldexp(1.0, -1074), 1, true},
        {inf, inf, 1, true},
        {inf, -inf, 1, false},
        {inf, DBL_MAX, 1, false},
        {nan, nan, 1, false},
        {1.0, nan, 1000, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(mathutils::isAlmostEqual(c.a, c.b, c.ulps), c.equal) << c.a << " vs " << c.b;
    }

    double const x[3] = {1, 2, 3};
    double const y[3] = {1, 2, 3.5};
    // The array form compares only the first count elements, so with counts 0 and 2 the differing
    // third element is never examined.
    EXPECT_TRUE(mathutils::isAlmostEqual(x, y, 0, 1));
    EXPECT_TRUE(mathutils::isAlmostEqual(x, y, 2, 1));
    EXPECT_FALSE(mathutils::isAlmostEqual(x, y, 3, 1));
}

TEST(MathUtilsCosMaxMin, Table)
{
    struct Case
    {
        double lo, hi, cosMin, cosMax;
    };
    // Rows read {lo, hi, expected min, expected max}. An interval holding a multiple of 2π has
    // maximum 1, and one holding an odd multiple of π has minimum -1. Otherwise the extremes sit
    // at the ends; for example, [4, 5] lies between π and 2π, where cos rises, so min is cos 4 and
    // max is cos 5.
    Case const cases[] = {
        {0.5, 1.0, std::cos(1.0), std::cos(0.5)},
        {-0.1, 0.1, std::cos(0.1), 1.0},
        {3.0, 3.5, -1.0, std::cos(3.5)},
        {-4.0, 4.0, -1.0, 1.0},
        {1.0, 8.0, -1.0, 1.0},
        {2 * M_PI - 0.1, 2 * M_PI + 0.2, std::cos(0.2), 1.0},
        {-3.5, -3.0, -1.0, std::cos(3.5)},
        {4.0, 5.0, std::cos(4.0), std::cos(5.0)},
    };
    for (Case const& c : cases) {
        double cMin = 0, cMax = 0;
        mathutils::findCosMaxMin(c.lo, c.hi, cMin, cMax);
        EXPECT_DOUBLE_EQ(cMin, c.cosMin) << "[" << c.lo << ", " << c.hi << "]";
        EXPECT_DOUBLE_EQ(cMax, c.cosMax) << "[" << c.lo << ", " << c.hi << "]";
    }
}

TEST(MathUtilsCosMaxMin, AgreesWithSampling)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> start(-10.0, 10.0);
    std::uniform_real_distribution<double> width(0.0, 7.0);
    for (int trial = 0; trial < 300; ++trial) {
        double const lo = start(rng);
        double const hi = lo + width(rng);
        // Dense samples only see values inside the true range. The exact extremes must therefore
        // enclose them, up to 1e-12 slack, and lie within 1e-5 of them.
        double sMin = std::cos(lo), sMax = std::cos(lo);
        for (int k = 0; k <= 4000; ++k) {
            double const c = std::cos(lo + (hi - lo) * k / 4000.0);
            sMin = std::min(sMin, c);
            sMax = std::max(sMax, c);
        }
        double cMin = 0, cMax = 0;
        mathutils::findCosMaxMin(lo, hi, cMin, cMax);
        EXPECT_NEAR(cMin, sMin, 1e-5) << "[" << lo << ", " << hi << "]";
        EXPECT_NEAR(cMax, sMax, 1e-5) << "[" << lo << ", " << hi << "]";
        EXPECT_LE(cMin, sMin + 1e-12);
        EXPECT_GE(cMax, sMax - 1e-12);
    }
}

TEST(MathUtilsSmall, CosineLawAndBezier)
{
    // With c² = a² + b² - 2ab·cosθ: 9 + 16 - 0 = 25. At π/3 with unit sides, 1 + 1 - 1 = 1. At π,
    // 4 + 9 + 12 = 25, so c = 5.
    EXPECT_DOUBLE_EQ(mathutils::cosineLawFindCSquaredFromCosTheta(3, 4, 0), 25.0);
    EXPECT_NEAR(mathutils::cosineLawFindCSquared(3, 4, M_PI / 2), 25.0, 1e-12);
    EXPECT_NEAR(mathutils::cosineLawFindC(1, 1, M_PI / 3), 1.0, 1e-15);
    EXPECT_NEAR(mathutils::cosineLawFindC(2, 3, M_PI), 5.0, 1e-15);

    // The three weights are (1-t)², 2t(1-t) and t². That gives 0.25, 0.5, 0.25 at t = 0.5 and 1,
    // 0, 0 at t = 0.
    std::array<double, 3> const w = mathutils::quadraticBezierCoef(0.5);
    EXPECT_EQ(w[0], 0.25);
    EXPECT_EQ(w[1], 0.5);
    EXPECT_EQ(w[2], 0.25);
    std::array<double, 3> const w0 = mathutils::quadraticBezierCoef(0.0);
    EXPECT_EQ(w0[0], 1.0);
    EXPECT_EQ(w0[1], 0.0);
    EXPECT_EQ(w0[2], 0.0);
}

} // namespace
