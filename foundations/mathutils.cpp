#include "mathutils.h"

#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

namespace mathutils {

namespace {

// Gaussian elimination with partial pivoting on W (n x n, overwritten: its
// upper triangle becomes U of P * A = L * U, its strict lower triangle is
// zeroed). P receives the row permutation; the multipliers go to the strict
// lower triangle of L when L is not null. At each column the pivot is the
// remaining row of largest magnitude, the first one on ties. Returns false
// when a pivot is exactly zero (the column is then left as it is).
bool eliminateWithPartialPivoting(double* W, int n, int* P, double* L)
{
    for (int i = 0; i < n; ++i) {
        P[i] = i;
    }
    bool regular = true;
    for (int j = 0; j < n; ++j) {
        int r = j;
        double best = std::fabs(W[j * n + j]);
        for (int k = j + 1; k < n; ++k) {
            double const v = std::fabs(W[k * n + j]);
            if (v > best) {
                best = v;
                r = k;
            }
        }
        if (r != j) {
            for (int c = 0; c < n; ++c) {
                std::swap(W[j * n + c], W[r * n + c]);
            }
            std::swap(P[j], P[r]);
            if (L != nullptr) {
                for (int c = 0; c < j; ++c) {
                    std::swap(L[j * n + c], L[r * n + c]);
                }
            }
        }
        double const pivot = W[j * n + j];
        if (pivot == 0.0) {
            regular = false;
            continue;
        }
        for (int i = j + 1; i < n; ++i) {
            double const m = W[i * n + j] / pivot;
            W[i * n + j] = 0.0;
            if (L != nullptr) {
                L[i * n + j] = m;
            }
            if (m == 0.0) {
                continue;
            }
            for (int c = j + 1; c < n; ++c) {
                W[i * n + c] -= m * W[j * n + c];
            }
        }
    }
    return regular;
}

// Solves L U x = b for a lower triangular L (row-major n x n) and an upper
// triangular U given element by element: forward substitution into x, then
// back substitution in place. b(i) gives the i-th right-hand side, so that
// a row permutation can be applied on the way.
template <typename Rhs, typename Upper>
void substitute(double const* L, Rhs b, Upper U, int n, double* x)
{
    for (int i = 0; i < n; ++i) {
        double s = b(i);
        for (int k = 0; k < i; ++k) {
            s -= L[i * n + k] * x[k];
        }
        x[i] = s / L[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = x[i];
        for (int k = i + 1; k < n; ++k) {
            s -= U(i, k) * x[k];
        }
        x[i] = s / U(i, i);
    }
}

} // namespace

void matVecMult(double const* A, double const* x, int rows, int cols, double* y)
{
    for (int r = 0; r < rows; ++r) {
        double s = 0.0;
        for (int c = 0; c < cols; ++c) {
            s += A[r * cols + c] * x[c];
        }
        y[r] = s;
    }
}

void matMult(double const* A, double const* B, int n, int m, int p, double* R)
{
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < p; ++j) {
            double s = 0.0;
            for (int k = 0; k < m; ++k) {
                s += A[i * m + k] * B[k * p + j];
            }
            R[i * p + j] = s;
        }
    }
}

bool decomposeCholesky(double const* A, int n, double* L)
{
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = 0; k < j; ++k) {
                s += L[i * n + k] * L[j * n + k];
            }
            if (j < i) {
                double const diag = L[j * n + j];
                if (diag == 0.0) {
                    return false;
                }
                L[i * n + j] = (1.0 / diag) * (A[i * n + j] - s);
            } else {
                double const r = A[i * n + i] - s;
                if (r < 0.0) {
                    return false;
                }
                L[i * n + i] = std::sqrt(r);
            }
        }
    }
    return true;
}

void solveCholesky(double const* L, double const* b, int n, double* x)
{
    substitute(
        L, [b](int i) { return b[i]; }, [L, n](int i, int k) { return L[k * n + i]; }, n, x);
}

void matPivot(double const* A, int n, int* P)
{
    if (n < 1) {
        return;
    }
    // The elimination needs a scratch copy of A: on the stack for the small
    // matrices this is made for, on the heap beyond.
    constexpr int kStackSize = 16;
    double stackCopy[kStackSize * kStackSize];
    std::vector<double> heapCopy;
    double* W = stackCopy;
    if (n > kStackSize) {
        heapCopy.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        W = heapCopy.data();
    }
    for (int i = 0; i < n * n; ++i) {
        W[i] = A[i];
    }
    eliminateWithPartialPivoting(W, n, P, nullptr);
}

bool decomposeLUP(double const* A, int n, double* L, double* U, int* P)
{
    if (n < 1) {
        return true;
    }
    for (int i = 0; i < n * n; ++i) {
        L[i] = 0.0;
        U[i] = A[i];
    }
    for (int i = 0; i < n; ++i) {
        L[i * n + i] = 1.0;
    }
    return eliminateWithPartialPivoting(U, n, P, L);
}

void solveLUP(double const* L, double const* U, int const* P, double const* b, int n, double* x)
{
    substitute(
        L, [b, P](int i) { return b[P[i]]; }, [U, n](int i, int k) { return U[i * n + k]; }, n, x);
}

double frobeniusNorm(double const* A, int rows, int cols)
{
    if (rows < 1 || cols < 1) {
        return 0.0;
    }
    double s = 0.0;
    int const count = rows * cols;
    for (int i = 0; i < count; ++i) {
        s += A[i] * A[i];
    }
    return std::sqrt(s);
}

bool solveQuadraticEquation(double a, double b, double c, double& x1, double& x2)
{
    double const D = b * b - 4.0 * a * c;
    if (!(D >= 0.0)) {
        return false;
    }
    if (a == 0.0) {
        if (b == 0.0) {
            return false;
        }
        x1 = -c / b;
        x2 = x1;
        return true;
    }
    double const root = std::sqrt(D);
    x1 = (root - b) / (2.0 * a);
    x2 = (-b - root) / (2.0 * a);
    return true;
}

bool isAlmostEqual(double a, double b, long long ulps)
{
    if (!(std::fabs(a) <= DBL_MAX) || !(std::fabs(b) <= DBL_MAX)) {
        return a == b;
    }
    double const n = static_cast<double>(ulps) * DBL_EPSILON;
    double const tol = n * std::fabs(a);
    double const floor = n * DBL_MIN;
    return std::fabs(a - b) <= (tol > floor ? tol : floor);
}

bool isAlmostEqual(double const* a, double const* b, unsigned n, long long ulps)
{
    bool equal = true;
    for (unsigned i = 0; i < n && equal; ++i) {
        equal = isAlmostEqual(a[i], b[i], ulps);
    }
    return equal;
}

namespace {

// Whether [u, v] (in turns, u <= v) holds an integer.
bool holdsWholeTurn(double u, double v)
{
    return v - u > 1.0 || std::ceil(v) - std::floor(u) >= 2.0 || v >= std::ceil(u) ||
           std::floor(v) >= u;
}

} // namespace

void findCosMaxMin(double lo, double hi, double& cosMin, double& cosMax)
{
    double const turn = twoPi;
    double const cosLo = std::cos(lo);
    double const cosHi = std::cos(hi);
    // cos is 1 at every multiple of 2 pi and -1 at every odd multiple of pi.
    cosMax = holdsWholeTurn(lo / turn, hi / turn) ? 1.0 : (cosLo > cosHi ? cosLo : cosHi);
    cosMin =
        holdsWholeTurn((lo - pi) / turn, (hi - pi) / turn) ? -1.0 : (cosLo < cosHi ? cosLo : cosHi);
}

double cosineLawFindCSquaredFromCosTheta(double a, double b, double cosTheta)
{
    return a * a + b * b - (2.0 * a) * b * cosTheta;
}

double cosineLawFindCSquared(double a, double b, double theta)
{
    return cosineLawFindCSquaredFromCosTheta(a, b, std::cos(theta));
}

double cosineLawFindC(double a, double b, double theta)
{
    return std::sqrt(cosineLawFindCSquared(a, b, theta));
}

std::array<double, 3> quadraticBezierCoef(double t)
{
    return {1.0 - 2.0 * t + t * t, 2.0 * (t - t * t), t * t};
}

} // namespace mathutils
