// Counts the heap allocations (malloc and operator new) made inside the solver. This
// program replaces the global allocation functions, so it is a test program
// of its own.
#include "kinematics6r.h"
#include "mathutils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "allocationcounter.h"

namespace {

using UR::Inverse6RSolType;
using UR::Kinematics6R;
using Vector6 = fundamentals::VectorXd<double, 6>;

// Symmetric bound used as -kLimit and +kLimit on all six joints.
constexpr double kLimit = 6.335545184739416;

// The flange transform of a UR5 (G5) at the joints (0.3, -1.2, 1.1, -0.4,
// 0.9, 0.7), written out so that this program needs nothing but the solver.
class SolverAllocations : public ::testing::Test
{
protected:
    // Builds T as the row-major product of the six DH link transforms at q, so the solver gets a
    // target that q reaches exactly.
    void SetUp() override
    {
        double const alpha[6] = {M_PI / 2, 0.0, 0.0, M_PI / 2, -M_PI / 2, 0.0};
        double M[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        for (int i = 0; i < 6; ++i) {
            double const ct = std::cos(q[i]), st = std::sin(q[i]);
            double const ca = std::cos(alpha[i]), sa = std::sin(alpha[i]);
            double const L[16] = {ct,       -st * ca,  st * sa, a[i] * ct, st, ct * ca,
                                  -ct * sa, a[i] * st, 0,       sa,        ca, d[i],
                                  0,        0,         0,       1};
            // The product goes into a separate, zeroed buffer because M is still being read while
            // each entry of M times L is summed; only then is it copied back.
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
        std::copy(M, M + 16, T);
    }

    Vector6 const a{0.0, -0.425, -0.3922, 0.0, 0.0, 0.0};
    Vector6 const d{0.1625, 0.0, 0.0, 0.1333, 0.0997, 0.0996};
    Vector6 const lower{-kLimit, -kLimit, -kLimit, -kLimit, -kLimit, -kLimit};
    Vector6 const upper{kLimit, kLimit, kLimit, kLimit, kLimit, kLimit};
    double const q[6] = {0.3, -1.2, 1.1, -0.4, 0.9, 0.7};
    double T[16];
};

TEST_F(SolverAllocations, NearestSolutionAllocatesNothing)
{
    ALLOCATIONCOUNTER_REQUIRE();
    Inverse6RSolType solType;
    double qOut[6];
    // The count is read after the fixture and locals exist, so only allocations made by the 100
    // solver calls are counted.
    long const before = allocationcounter::count();
    int results = 0;
    for (int i = 0; i < 100; ++i) {
        results +=
            Kinematics6R::inverseQNearNotCalibrated(a, d, lower, upper, T, q, qOut, solType, q[5]);
    }
    EXPECT_EQ(allocationcounter::count() - before, 0);
    // Each call is expected to return 2, so 100 calls sum to 200.
    EXPECT_EQ(results, 200);
    // The record the solver wrote for its chosen solution must equal the branches computed
    // directly from the seed joints.
    Inverse6RSolType const expected(Vector6::fromArray(q), a, d);
    EXPECT_EQ(solType.base, expected.base);
    EXPECT_EQ(solType.wrist, expected.wrist);
    EXPECT_EQ(solType.elbow, expected.elbow);
}

TEST_F(SolverAllocations, AllSolutionsAllocateOnlyBranchLists)
{
    ALLOCATIONCOUNTER_REQUIRE();
    // A default selection holds both indices in every list, so all eight branches are solved; the
    // default records in records already own one-element-capable lists.
    Inverse6RSolType const selection;
    std::array<Inverse6RSolType, 8> records;
    double sols[48];
    long before = allocationcounter::count();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Kinematics6R::inverseNotCalibrated(a, d, lower, upper, T, selection, sols,
                                                     records, q[5]),
                  8);
    }
    // Records that already hold lists are rewritten in place.
    EXPECT_EQ(allocationcounter::count() - before, 0);

    // Records whose lists never held an element get one list each per branch.
    std::array<Inverse6RSolType, 8> empty;
    for (Inverse6RSolType& r : empty) {
        // Explicitly empty vectors own no storage, so filling base, wrist and elbow in each of 8
        // records is expected to cost 8 * 3 = 24 allocations.
        r = Inverse6RSolType(std::vector<int>(), std::vector<int>(), std::vector<int>());
    }
    before = allocationcounter::count();
    ASSERT_EQ(
        Kinematics6R::inverseNotCalibrated(a, d, lower, upper, T, selection, sols, empty, q[5]), 8);
    EXPECT_EQ(allocationcounter::count() - before, 8 * 3);
}

TEST_F(SolverAllocations, RemapAndSmallLinearAlgebraAllocateNothing)
{
    ALLOCATIONCOUNTER_REQUIRE();
    double const A[9] = {1, 1, 0, 1, 1, 1, 0, 0.5, 1};
    double L[9], U[9];
    int P[3];
    double x[3];
    double const b[3] = {1, 2, 3};
    long const before = allocationcounter::count();
    // Joints 7.0 and -7.0 lie outside plus or minus kLimit and must be moved back inside by whole
    // turns; the call returns true.
    Eigen::Vector6d joints(7.0, -7.0, 0.0, 1.0, 2.0, 3.0);
    EXPECT_TRUE(Kinematics6R::remapJointsInsideJointLimits(lower, upper, joints, false));
    // The decomposition writes L, U and the pivot order P into caller arrays of size 3x3 and 3,
    // which solveLUP and matPivot then read.
    EXPECT_TRUE(mathutils::decomposeLUP(A, 3, L, U, P));
    mathutils::solveLUP(L, U, P, b, 3, x);
    mathutils::matPivot(A, 3, P);
    double cMin = 0, cMax = 0;
    mathutils::findCosMaxMin(-1.0, 2.0, cMin, cMax);
    EXPECT_EQ(allocationcounter::count() - before, 0);
}

} // namespace
