#pragma once

#include <Eigen/Core>

#include <array>

namespace mathutils {

// pi, and the multiples the kinematics use, defined here once.
constexpr double pi = 3.141592653589793;
constexpr double twoPi = 2.0 * pi;
constexpr double halfPi = 0.5 * pi;

// 10 to the power n. Built from exact products, so the result is exact up to
// 10^22 (the largest power of ten a double holds exactly).
constexpr double tenToPower(unsigned char n)
{
    switch (n) {
    case 0:
        return 1.0;
    case 1:
        return 10.0;
    case 2:
        return 100.0;
    case 3:
        return 1000.0;
    default:
        return tenToPower(static_cast<unsigned char>(n - 3)) * 10.0 * 10.0 * 10.0;
    }
}

namespace detail {

template <typename Derived>
void saturateInPlace(Eigen::MatrixBase<Derived>& block, double maxMagnitude)
{
    // A negative limit would flip the direction; no magnitude is below zero.
    double const limit = maxMagnitude < 0.0 ? 0.0 : maxMagnitude;
    double const n = block.norm();
    if (n > limit) {
        block *= limit / n;
    }
}

} // namespace detail

// Caps the Euclidean norm of the elements at maxMagnitude, keeping their
// direction; a smaller norm is left alone. The elements are changed in place
// and the same object or view is returned.
template <typename Derived>
Derived& saturateMagnitude(Eigen::MatrixBase<Derived>& block, double maxMagnitude)
{
    detail::saturateInPlace(block, maxMagnitude);
    return block.derived();
}

// The same for a view handed over as a temporary, such as twist.velocity():
// the view writes through to the elements it shows, and a copy of the view
// (showing the same elements) is returned.
template <typename Derived>
Derived saturateMagnitude(Eigen::MatrixBase<Derived>&& block, double maxMagnitude)
{
    detail::saturateInPlace(block, maxMagnitude);
    return block.derived();
}

// ---------------------------------------------------------------------------
// Small dense linear algebra on caller-owned arrays of doubles.
//
// Matrices are stored row by row: element (r, c) of a matrix with K columns
// is at index r * K + c. Sizes are ints; a size below 1 is an empty matrix.
// Permutations are arrays of row indices: row i of P * A is row P[i] of A.
// None of these functions keeps state or allocates (except matPivot of a
// matrix larger than 16 x 16, for its scratch copy); the solvers do not test
// their inputs (a zero diagonal gives infinities or NaN).
// ---------------------------------------------------------------------------

// y = A * x, A being rows x cols.
void matVecMult(double const* A, double const* x, int rows, int cols, double* y);

// R = A * B, A being n x m, B m x p and R n x p.
void matMult(double const* A, double const* B, int n, int m, int p, double* R);

// Cholesky-Crout decomposition A = L * L^T of a symmetric positive
// (semi-)definite matrix. Reads only the lower triangle of A and writes only
// the lower triangle of L (the caller provides zeros above the diagonal).
// False on a negative radicand or an exactly zero pivot.
bool decomposeCholesky(double const* A, int n, double* L);

// x with L * L^T * x = b.
void solveCholesky(double const* L, double const* b, int n, double* x);

// The row permutation that Gaussian elimination with partial pivoting picks
// for A: at each column the remaining row of largest magnitude in the
// partly reduced matrix (the first one on ties). decomposeLUP computes the
// same permutation together with the factors.
void matPivot(double const* A, int n, int* P);

// P * A = L * U with L unit lower and U upper triangular, by elimination with
// partial pivoting. False when a pivot is exactly zero (A is singular).
bool decomposeLUP(double const* A, int n, double* L, double* U, int* P);

// x with L * U * x = P * b.
void solveLUP(double const* L, double const* U, int const* P, double const* b, int n, double* x);

// Square root of the sum of the squares of the rows * cols elements.
double frobeniusNorm(double const* A, int rows, int cols);

// Real roots of a * x^2 + b * x + c = 0; with a > 0, x1 is the larger root.
// A linear equation (a = 0, b != 0) gives its root in both. False when there
// is no real root.
bool solveQuadraticEquation(double a, double b, double c, double& x1, double& x2);

// |a - b| <= ulps machine epsilons relative to |a| (never below ulps times
// the smallest normal double). Infinite or NaN operands compare with ==.
bool isAlmostEqual(double a, double b, long long ulps);

// The scalar comparison over n elements; true when n is 0.
bool isAlmostEqual(double const* a, double const* b, unsigned n, long long ulps);

// Smallest and largest cos(theta) for theta in [lo, hi] (radians, lo <= hi).
void findCosMaxMin(double lo, double hi, double& cosMin, double& cosMax);

// Law of cosines: c^2 = a^2 + b^2 - 2ab cos(theta).
double cosineLawFindCSquaredFromCosTheta(double a, double b, double cosTheta);
double cosineLawFindCSquared(double a, double b, double theta);
double cosineLawFindC(double a, double b, double theta);

// Weights (1 - t)^2, 2t(1 - t), t^2 of a quadratic Bezier curve at t.
std::array<double, 3> quadraticBezierCoef(double t);

} // namespace mathutils
