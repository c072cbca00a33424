/*
 * Tests the free functions of EigenHelper: converting rotation vectors, vector pairs and
 * quaternions to angle-axis form, building right-handed frames from an exact x axis and an
 * approximate second axis, keeping angles and rotations continuous with a reference, turning and
 * re-expressing six-element wrenches, snapping orientations to the base axes, and drawing and
 * interpolating rotations. Each group pairs a small table of hand-worked cases, which pins the
 * edge behaviour, with a property test over kCases rotations from RandomRotations. Each property
 * test seeds its own generator, so every run sees the same inputs. All matrix comparisons go
 * through near, which bounds the largest absolute coefficient difference.
 */
#include "eigenhelper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace {

using AngleAxis = Eigen::AngleAxis<double>;
using Eigen::Matrix3d;
using Eigen::Vector3d;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// The default tolerance for the table cases; property tests pick their own, looser where results
// pass through several products.
constexpr double kEps = 1e-12;
constexpr double kDeg = kPi / 180.0;

// Compares any two Eigen expressions of the same shape by their largest absolute coefficient
// difference; a tolerance of 0.0 demands bit-for-bit equality. On failure both operands are
// printed in full.
template <typename A, typename B>
::testing::AssertionResult near(Eigen::MatrixBase<A> const& actual,
                                Eigen::MatrixBase<B> const& expected, double tol)
{
    double const err = (actual - expected).cwiseAbs().maxCoeff();
    if (err <= tol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "max difference " << err << "\nactual\n"
                                         << actual.eval() << "\nexpected\n"
                                         << expected.eval();
}

// Random rotations for the property tests, from a fixed seed; the angle
// covers [0, 2 pi) so that unfolded inputs are exercised too.
class RandomRotations
{
public:
    explicit RandomRotations(unsigned seed) : engine(seed) {}

    // Normal components give a direction uniform on the sphere; vectors shorter than 1e-6 are
    // drawn again so that normalising never divides by almost zero.
    Vector3d unitVector()
    {
        Vector3d v;
        do {
            v = Vector3d(normal(engine), normal(engine), normal(engine));
        } while (v.norm() < 1e-6);
        return v.normalized();
    }
    // The angle is drawn from [0, 2 pi), so rotations beyond half a turn reach the functions under
    // test.
    AngleAxis rotation() { return AngleAxis(angle(engine), unitVector()); }
    double uniform(double lo, double hi)
    {
        return std::uniform_real_distribution<>(lo, hi)(engine);
    }

private:
    std::mt19937 engine;
    std::normal_distribution<double> normal{0.0, 1.0};
    std::uniform_real_distribution<double> angle{0.0, kTwoPi};
};

// The number of random inputs each property test checks.
constexpr int kCases = 300;

// --- vectors to angle-axis ---------------------------------------------------

TEST(EigenHelperTest, AngleAxisFromVector)
{
    struct Case
    {
        Vector3d r;
        Vector3d axis;
        double angle;
    };
    // The zero vector gives axis x and angle 0; {3, 4, 0} has length 5, so its axis is (0.6, 0.8,
    // 0).
    Case const cases[] = {
        {{0, 0, 0}, {1, 0, 0}, 0.0},
        {{0, 0, -2}, {0, 0, -1}, 2.0},
        {{3, 4, 0}, {0.6, 0.8, 0}, 5.0},
        // Lengths beyond pi are kept: this is not a composed orientation.
        {{0, 7, 0}, {0, 1, 0}, 7.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << "r = " << c.r.transpose());
        AngleAxis const aa = EigenHelper::angleAxisFromVector(c.r);
        EXPECT_TRUE(near(aa.axis(), c.axis, kEps));
        EXPECT_NEAR(aa.angle(), c.angle, kEps);
    }
    // A NaN is not "no rotation": it reaches the angle-axis and its matrix.
    AngleAxis const bad =
        EigenHelper::angleAxisFromVector({0, std::numeric_limits<double>::quiet_NaN(), 0});
    EXPECT_TRUE(std::isnan(bad.angle()));
    EXPECT_TRUE(bad.toRotationMatrix().hasNaN());
}

TEST(EigenHelperTest, AngleAxisFrom2Vectors)
{
    struct Case
    {
        Vector3d a;
        Vector3d b;
        Vector3d axis;
        double angle;
    };
    // For (0, 0, 1) to (0, -1, -1) the dot product of the directions is -1/sqrt 2, giving 3 pi /
    // 4, and the cross product is (1, 0, 0).
    Case const cases[] = {
        {{1, 0, 0}, {0, 2, 0}, {0, 0, 1}, kPi / 2},
        {{0, 2, 0}, {1, 0, 0}, {0, 0, -1}, kPi / 2},
        {{1, 0, 0}, {1, 1, 0}, {0, 0, 1}, kPi / 4},
        {{0, 0, 1}, {0, -1, -1}, {1, 0, 0}, 3 * kPi / 4},
        // Parallel and opposite vectors: no defined axis, zero rotation.
        {{1, 0, 0}, {-1, 0, 0}, {1, 0, 0}, 0.0},
        {{0, 1, 0}, {0, 3, 0}, {1, 0, 0}, 0.0},
        {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, 0.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "a = " << c.a.transpose() << ", b = " << c.b.transpose());
        AngleAxis const aa = EigenHelper::angleAxisFrom2Vectors(c.a, c.b);
        EXPECT_TRUE(near(aa.axis(), c.axis, kEps));
        EXPECT_NEAR(aa.angle(), c.angle, kEps);
        // Tolerance 0.0: the matrix form must equal the converted angle-axis exactly, not just
        // approximately.
        EXPECT_TRUE(
            near(EigenHelper::rotationMatrixFrom2Vectors(c.a, c.b), aa.toRotationMatrix(), 0.0));
    }
}

TEST(EigenHelperTest, RotationMatrixFrom2VectorsTurnsADirectionOntoB)
{
    RandomRotations rnd(11);
    for (int i = 0; i < kCases; ++i) {
        // Lengths differ from one, so both functions must normalise before comparing directions.
        Vector3d const a = rnd.unitVector() * rnd.uniform(0.1, 5.0);
        Vector3d const b = rnd.unitVector() * rnd.uniform(0.1, 5.0);
        Matrix3d const m = EigenHelper::rotationMatrixFrom2Vectors(a, b);
        EXPECT_TRUE(near(m * a.normalized(), b.normalized(), 1e-12));
        // The rotation axis is normal to both: the shortest turn.
        EXPECT_TRUE(near(m * a.cross(b), a.cross(b), 1e-12));
    }
}

// --- frames from an exact and an approximate axis -----------------------------

TEST(EigenHelperTest, RotationMatrixFromExactXApproxZCases)
{
    // For x = (0, 3, 0) and zApprox = (0, 0.1, 1), the first column is (0, 1, 0), the projected z
    // is (0, 0, 1), and y = z x x = (-1, 0, 0): a quarter turn about z.
    Eigen::Matrix3dRowMajor quarterTurnZ;
    quarterTurnZ << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    struct Case
    {
        Vector3d x;
        Vector3d zApprox;
        Eigen::Matrix3dRowMajor expected;
    };
    Eigen::Matrix3dRowMajor const identity = Eigen::Matrix3dRowMajor::Identity();
    Case const cases[] = {
        {{0, 3, 0}, {0, 0.1, 1}, quarterTurnZ},
        // x along zApprox: no frame, identity.
        {{0, 3, 0}, {0, 1, 0}, identity},
        {{0, 3, 0}, {0, -2, 1e-7}, identity},
        {{0, 0, 0}, {0, 0, 1}, identity},
        {{1, 0, 0}, {0, 0, 0}, identity},
        {{1e-310, 0, 0}, {0, 0, 1}, identity},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "x = " << c.x.transpose() << ", zApprox = " << c.zApprox.transpose());
        EXPECT_TRUE(
            near(EigenHelper::rotationMatrixFromExactXApproxZ(c.x, c.zApprox), c.expected, kEps));
    }
    // Stored row by row: element (0, 1) is the second value in memory.
    Eigen::Matrix3dRowMajor const m =
        EigenHelper::rotationMatrixFromExactXApproxZ({0, 3, 0}, {0, 0.1, 1});
    // In row-major storage the second value in memory is element (0, 1) = -1 and the fourth is (1,
    // 0) = 1; column-major storage would swap them.
    EXPECT_NEAR(m.data()[1], -1.0, kEps);
    EXPECT_NEAR(m.data()[3], 1.0, kEps);
}

TEST(EigenHelperTest, RotationMatrixFromExactXApproxYCases)
{
    Eigen::Matrix3dRowMajor quarterTurnZ;
    quarterTurnZ << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    Eigen::Matrix3dRowMajor const identity = Eigen::Matrix3dRowMajor::Identity();
    // (-2, 0.3, 0) projected normal to x = (0, 3, 0) is (-1, 0, 0), so y lies there and the same
    // quarter turn results.
    EXPECT_TRUE(near(EigenHelper::rotationMatrixFromExactXApproxY({0, 3, 0}, {-2, 0.3, 0}),
                     quarterTurnZ, kEps));
    EXPECT_TRUE(
        near(EigenHelper::rotationMatrixFromExactXApproxY({0, 3, 0}, {0, -1, 0}), identity, 0.0));
    EXPECT_TRUE(
        near(EigenHelper::rotationMatrixFromExactXApproxY({0, 0, 0}, {0, 1, 0}), identity, 0.0));
}

TEST(EigenHelperTest, FramesFromExactXAreRightHandedWithTheClosestSecondAxis)
{
    RandomRotations rnd(12);
    for (int i = 0; i < kCases; ++i) {
        Vector3d const x = rnd.unitVector() * rnd.uniform(0.01, 10.0);
        Vector3d const approx = rnd.unitVector() * rnd.uniform(0.01, 10.0);
        // Nearly parallel pairs are skipped: their part normal to x is too short to give a stable
        // closest axis.
        if (x.normalized().cross(approx.normalized()).norm() < 1e-3) {
            continue;
        }
        // The closest unit vector normal to x is approx's normalised part normal to x.
        Vector3d const xh = x.normalized();
        Vector3d const closest = (approx - approx.dot(xh) * xh).normalized();

        // Both builders must give orthonormal, proper rotations whose first column is the unit x
        // and whose second axis is the closest one.
        Matrix3d const mz = EigenHelper::rotationMatrixFromExactXApproxZ(x, approx);
        EXPECT_TRUE(near(mz.transpose() * mz, Matrix3d::Identity(), 1e-12));
        EXPECT_NEAR(mz.determinant(), 1.0, 1e-12);
        EXPECT_TRUE(near(mz.col(0), xh, 1e-12));
        EXPECT_TRUE(near(mz.col(2), closest, 1e-12));

        Matrix3d const my = EigenHelper::rotationMatrixFromExactXApproxY(x, approx);
        EXPECT_TRUE(near(my.transpose() * my, Matrix3d::Identity(), 1e-12));
        EXPECT_NEAR(my.determinant(), 1.0, 1e-12);
        EXPECT_TRUE(near(my.col(0), xh, 1e-12));
        EXPECT_TRUE(near(my.col(1), closest, 1e-12));
    }
}

// --- continuity ---------------------------------------------------------------

TEST(EigenHelperTest, ImposeRevolutionContinuity)
{
    struct Case
    {
        double reference;
        double value;
        double expected;
    };
    // The value is moved by whole turns to within half a turn of the reference: 7 becomes 7 - 2 pi
    // = 0.717; from reference 10, -10 gains three turns to about 8.85.
    Case const cases[] = {
        {0.0, 7.0, 7.0 - kTwoPi},
        {0.0, -3.5, -3.5 + kTwoPi},
        {0.0, 3.0, 3.0},
        // Exactly half a turn: rounded away from zero, so the sign flips.
        {0.0, kPi, -kPi},
        {0.0, -kPi, kPi},
        {10.0, -10.0, -10.0 + 3 * kTwoPi},
        {-1.0, 4 * kTwoPi - 1.5, -1.5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reference " << c.reference << ", value " << c.value);
        double value = c.value;
        // A single angle is passed as a pointer to one value with a count of 1.
        EigenHelper::imposeRevolutionContinuity(&c.reference, &value, 1);
        EXPECT_NEAR(value, c.expected, kEps);
    }

    // Element-wise over count values; nothing beyond them is touched.
    double const reference[3] = {0.0, 1.0, -1.0};
    // The fourth value is a sentinel beyond count and must come back unchanged.
    double values[4] = {7.0, 1.0 + 2 * kTwoPi, -1.0 - kTwoPi + 0.25, 100.0};
    EigenHelper::imposeRevolutionContinuity(reference, values, 3);
    EXPECT_NEAR(values[0], 7.0 - kTwoPi, kEps);
    EXPECT_NEAR(values[1], 1.0, kEps);
    EXPECT_NEAR(values[2], -1.0 + 0.25, kEps);
    EXPECT_EQ(values[3], 100.0);
}

TEST(EigenHelperTest, ImposeRotationContinuityCases)
{
    struct Case
    {
        AngleAxis reference;
        AngleAxis rotation;
        Vector3d axis;
        double angle;
    };
    // Axis -z at angle 3 is the rotation about +z at 2 pi - 3 = 3.28, which lies within half a
    // turn of the reference 3.
    Case const cases[] = {
        // Opposite axis: the same rotation about the reference's axis.
        {AngleAxis(3, Vector3d::UnitZ()), AngleAxis(3, -Vector3d::UnitZ()), Vector3d::UnitZ(),
         kTwoPi - 3},
        // Same axis, angle moved by whole turns toward the reference.
        {AngleAxis(6, Vector3d::UnitX()), AngleAxis(0.5, Vector3d::UnitX()), Vector3d::UnitX(),
         0.5 + kTwoPi},
        {AngleAxis(-6, Vector3d::UnitX()), AngleAxis(0.5, Vector3d::UnitX()), Vector3d::UnitX(),
         0.5 - kTwoPi},
        // Opposite axis and far angle: flipped to 2 pi - 1, then one turn up.
        {AngleAxis(12, Vector3d::UnitY()), AngleAxis(1, -Vector3d::UnitY()), Vector3d::UnitY(),
         2 * kTwoPi - 1},
        // Orthogonal axes (dot 0) keep their axis.
        {AngleAxis(1, Vector3d::UnitX()), AngleAxis(2, Vector3d::UnitY()), Vector3d::UnitY(), 2},
    };
    for (Case const& c : cases) {
        AngleAxis rotation = c.rotation;
        EigenHelper::imposeRotationContinuity(c.reference, rotation);
        EXPECT_TRUE(near(rotation.axis(), c.axis, kEps));
        EXPECT_NEAR(rotation.angle(), c.angle, kEps);
    }
}

TEST(EigenHelperTest, ImposeRotationContinuityKeepsTheRotation)
{
    RandomRotations rnd(13);
    for (int i = 0; i < kCases; ++i) {
        AngleAxis const reference = rnd.rotation();
        AngleAxis const original = rnd.rotation();
        AngleAxis rotation = original;
        EigenHelper::imposeRotationContinuity(reference, rotation);
        // Only the representation may change: the matrix is the same, the axis no longer points
        // away from the reference's, and the angle lies within half a turn of it.
        EXPECT_TRUE(near(rotation.toRotationMatrix(), original.toRotationMatrix(), 1e-12));
        EXPECT_GE(reference.axis().dot(rotation.axis()), 0.0);
        EXPECT_LE(std::abs(rotation.angle() - reference.angle()), kPi + 1e-12);

        // The six-element form: the rotation vector is rewritten, the position
        // untouched, and the reference follows.
        AngleAxis ref = reference;
        Vector3d const r = original.axis() * original.angle();
        // The six-element layout is position first, rotation vector last; the reference is passed
        // by reference and is expected to come back as the new rotation.
        double pose[6] = {1, 2, 3, r.x(), r.y(), r.z()};
        EigenHelper::imposeRotationContinuity(ref, pose);
        EXPECT_EQ(pose[0], 1.0);
        EXPECT_EQ(pose[1], 2.0);
        EXPECT_EQ(pose[2], 3.0);
        Vector3d const rNew(pose[3], pose[4], pose[5]);
        EXPECT_TRUE(near(rNew, ref.axis() * ref.angle(), 1e-12));
        // The tolerance is looser here because the rotation vector is split back into a norm and a
        // unit axis.
        EXPECT_TRUE(near(AngleAxis(rNew.norm(), rNew.normalized()).toRotationMatrix(),
                         original.toRotationMatrix(), 1e-11));
    }
}

// --- wrenches and vectors -----------------------------------------------------

TEST(EigenHelperTest, MoveWrenchAddsTheMomentOfTheForce)
{
    // The force (1, 0, 0) moved by (0, 0, -1) adds its cross product (0, 1, 0) to the torque; the
    // force itself is unchanged, and exact equality holds with these integers.
    double wrench[6] = {1, 0, 0, 0, 0, 0};
    EigenHelper::moveWrench({0, 0, -1}, wrench);
    double const expected[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(wrench[i], expected[i]) << i;
    }

    double wrench2[6] = {0, 2, 0, 1, 1, 1};
    EigenHelper::moveWrench({3, 0, 0}, wrench2);
    // (0, 2, 0) x (3, 0, 0) = (0, 0, -6)
    double const expected2[6] = {0, 2, 0, 1, 1, -5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(wrench2[i], expected2[i]) << i;
    }
}

TEST(EigenHelperTest, RotatingAndReExpressingWrenches)
{
    RandomRotations rnd(14);
    for (int i = 0; i < kCases; ++i) {
        AngleAxis const rotation = rnd.rotation();
        Matrix3d const r = rotation.toRotationMatrix();
        // Force in the first three elements, torque in the last three; each half is turned by R
        // when rotating and by R transposed when re-expressing.
        Eigen::Vector6d w;
        for (int k = 0; k < 6; ++k) {
            w[k] = rnd.uniform(-50, 50);
        }
        Vector3d const f = w.head<3>();
        Vector3d const t = w.tail<3>();

        EXPECT_TRUE(near(EigenHelper::rotateVector(rotation, f), r * f, 1e-12));
        EXPECT_TRUE(
            near(EigenHelper::expressVectorInNewFrame(rotation, f), r.transpose() * f, 1e-12));

        Eigen::Vector6d rotated = w;
        EigenHelper::rotateWrench(rotation, rotated.data());
        EXPECT_TRUE(near(Vector3d(rotated.head<3>()), r * f, 1e-12));
        EXPECT_TRUE(near(Vector3d(rotated.tail<3>()), r * t, 1e-12));

        Eigen::Vector6d expressed = w;
        EigenHelper::expressWrenchInNewFrame(rotation, expressed.data());
        EXPECT_TRUE(near(Vector3d(expressed.head<3>()), r.transpose() * f, 1e-12));
        EXPECT_TRUE(near(Vector3d(expressed.tail<3>()), r.transpose() * t, 1e-12));

        // The copying form gives the same and leaves its argument alone.
        Eigen::Vector6d const copy = EigenHelper::expressWrenchInNewFrame(rotation, w);
        EXPECT_EQ(copy, expressed);
        EXPECT_EQ(Vector3d(w.head<3>()), f);

        // Rotating back undoes the re-expression.
        EigenHelper::rotateWrench(rotation, expressed.data());
        EXPECT_LE((expressed - w).cwiseAbs().maxCoeff(), 1e-11);
    }
}

// --- base-aligned frames ------------------------------------------------------

TEST(EigenHelperTest, RotationToDominantDirection)
{
    int row = -1;
    int col = -1;
    double value = 0;

    // Equal magnitudes: the first in column order wins.
    Matrix3d m;
    // Magnitude 0.9 occurs at (0, 1), (1, 0) and (2, 2); scanning columns first, (1, 0) holding
    // -0.9 is found first.
    m << 0.5, 0.9, 0, -0.9, 0.5, 0, 0, 0, 0.9;
    Matrix3d q = EigenHelper::rotationToDominantDirection(m, row, col, value);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(value, -0.9);
    // The column of the found entry is turned onto the base axis of its row, with the entry's
    // sign: here onto -y.
    Vector3d const turned = q * m.col(0);
    EXPECT_TRUE(near(turned.normalized(), -Vector3d::UnitY(), 1e-12));

    // Identity: nothing to turn.
    q = EigenHelper::rotationToDominantDirection(Matrix3d::Identity(), row, col, value);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(value, 1.0);
    EXPECT_TRUE(near(q, Matrix3d::Identity(), 0.0));

    // The largest entry in the last column.
    m << 0.1, 0.2, 0.3, 0.1, 0.2, -0.95, 0.3, 0.1, 0.2;
    EigenHelper::rotationToDominantDirection(m, row, col, value);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 2);
    EXPECT_EQ(value, -0.95);
}

TEST(EigenHelperTest, NearestFrameOrthogonalToBaseFrameCases)
{
    // 30 degrees about z is nearer to no turn than to a quarter turn, so the aligned frame is
    // identity; 50 degrees rounds up to 90.
    AngleAxis r =
        EigenHelper::nearestFrameOrthogonalToBaseFrame(AngleAxis(30 * kDeg, Vector3d::UnitZ()));
    EXPECT_NEAR(r.angle(), 0.0, kEps);

    r = EigenHelper::nearestFrameOrthogonalToBaseFrame(AngleAxis(50 * kDeg, Vector3d::UnitZ()));
    EXPECT_NEAR(r.angle(), kPi / 2, kEps);
    EXPECT_TRUE(near(r.axis(), Vector3d::UnitZ(), kEps));

    // 170 degrees snaps to a half turn, whose axis sign is free, so only its magnitude is checked.
    r = EigenHelper::nearestFrameOrthogonalToBaseFrame(AngleAxis(170 * kDeg, Vector3d::UnitX()));
    EXPECT_NEAR(r.angle(), kPi, 1e-9);
    EXPECT_NEAR(std::abs(r.axis().x()), 1.0, kEps);

    // The angle comes back positive, so -100 degrees about y becomes 90 degrees about -y.
    r = EigenHelper::nearestFrameOrthogonalToBaseFrame(AngleAxis(-100 * kDeg, Vector3d::UnitY()));
    EXPECT_NEAR(r.angle(), kPi / 2, kEps);
    EXPECT_TRUE(near(r.axis(), -Vector3d::UnitY(), kEps));

    // A tool pointing down with a small tilt snaps to straight down.
    AngleAxis const tilted(AngleAxis(10 * kDeg, Vector3d(1, 1, 0).normalized()).toRotationMatrix() *
                           AngleAxis(kPi, Vector3d::UnitX()).toRotationMatrix());
    r = EigenHelper::nearestFrameOrthogonalToBaseFrame(tilted);
    EXPECT_TRUE(
        near(r.toRotationMatrix(), AngleAxis(kPi, Vector3d::UnitX()).toRotationMatrix(), 1e-9));
}

TEST(EigenHelperTest, NearestFrameOrthogonalToBaseFrameIsASignedPermutation)
{
    RandomRotations rnd(15);
    for (int i = 0; i < kCases; ++i) {
        AngleAxis const orientation = rnd.rotation();
        Matrix3d const r = orientation.toRotationMatrix();
        Matrix3d const aligned =
            EigenHelper::nearestFrameOrthogonalToBaseFrame(orientation).toRotationMatrix();
        // Every entry is 0 or +-1, and the rotation is proper.
        for (int k = 0; k < 9; ++k) {
            double const a = std::abs(aligned.data()[k]);
            EXPECT_TRUE(a < 1e-9 || std::abs(a - 1.0) < 1e-9) << aligned;
        }
        EXPECT_NEAR(aligned.determinant(), 1.0, 1e-9);
        // The largest entry of the input keeps its place and sign.
        Eigen::Index row = 0;
        Eigen::Index col = 0;
        r.cwiseAbs().maxCoeff(&row, &col);
        EXPECT_NEAR(aligned(row, col), r(row, col) > 0 ? 1.0 : -1.0, 1e-9);
    }
}

// --- random rotations and interpolation --------------------------------------

TEST(EigenHelperTest, RandomAngleAxisUsesThreeDrawsInOrder)
{
    // The same seed replays the three draws the function is expected to make, scaled by the same
    // divisor, and builds the expected quaternion from them in (w, x, y, z) order.
    std::srand(4242);
    double const u = std::rand() / 2147483647.0;
    double const t1 = kTwoPi * std::rand() / 2147483647.0;
    double const t2 = kTwoPi * std::rand() / 2147483647.0;
    int const fourth = std::rand();
    Eigen::Quaterniond const q(std::sqrt(1 - u) * std::sin(t1), std::sqrt(1 - u) * std::cos(t1),
                               std::sqrt(u) * std::sin(t2), std::sqrt(u) * std::cos(t2));

    std::srand(4242);
    AngleAxis const r = EigenHelper::randomAngleAxis();
    // The fourth draw matching shows exactly three values were consumed.
    EXPECT_EQ(std::rand(), fourth);
    EXPECT_TRUE(near(r.toRotationMatrix(), q.toRotationMatrix(), 1e-12));
    EXPECT_GE(r.angle(), 0.0);
    EXPECT_LE(r.angle(), kPi);
    EXPECT_NEAR(r.axis().norm(), 1.0, kEps);
}

TEST(EigenHelperTest, RandomAngleAxisIsUniformOverRotations)
{
    // For uniformly distributed rotations the angle has density
    // (1 - cos a) / pi on [0, pi], mean pi / 2 + 2 / pi, and every rotated
    // axis is uniform on the sphere (mean zero).
    std::srand(7);
    // A fixed seed makes these statistical bounds deterministic; the expected mean angle pi / 2 +
    // 2 / pi is about 2.207.
    constexpr int kSamples = 4000;
    double angleSum = 0;
    Vector3d zSum = Vector3d::Zero();
    for (int i = 0; i < kSamples; ++i) {
        AngleAxis const r = EigenHelper::randomAngleAxis();
        ASSERT_GE(r.angle(), 0.0);
        ASSERT_LE(r.angle(), kPi);
        angleSum += r.angle();
        zSum += r.toRotationMatrix().col(2);
    }
    EXPECT_NEAR(angleSum / kSamples, kPi / 2 + 2 / kPi, 0.04);
    EXPECT_LT((zSum / kSamples).norm(), 0.06);
}

TEST(EigenHelperTest, LinearInterpolateCases)
{
    // Halfway from no rotation to a quarter turn about z is an eighth turn about z.
    AngleAxis r = EigenHelper::linearInterpolate(AngleAxis(0, Vector3d::UnitX()),
                                                 AngleAxis(kPi / 2, Vector3d::UnitZ()), 0.5);
    EXPECT_NEAR(r.angle(), kPi / 4, kEps);
    EXPECT_TRUE(near(r.axis(), Vector3d::UnitZ(), kEps));

    // 170 degrees to -170 degrees about z: the short way through 180, not 0.
    r = EigenHelper::linearInterpolate(AngleAxis(170 * kDeg, Vector3d::UnitZ()),
                                       AngleAxis(-170 * kDeg, Vector3d::UnitZ()), 0.5);
    EXPECT_NEAR(r.angle(), kPi, 1e-9);
    EXPECT_NEAR(std::abs(r.axis().z()), 1.0, kEps);

    // The ends: t = 0 is from (with its angle brought into [0, pi]), t = 1 is to.
    AngleAxis const from(4.0, Vector3d(0, 0.6, 0.8));
    AngleAxis const to(1.0, Vector3d::UnitX());
    r = EigenHelper::linearInterpolate(from, to, 0.0);
    EXPECT_NEAR(r.angle(), kTwoPi - 4.0, kEps);
    EXPECT_TRUE(near(r.axis(), -from.axis(), kEps));
    r = EigenHelper::linearInterpolate(from, to, 1.0);
    EXPECT_NEAR(r.angle(), 1.0, kEps);
    EXPECT_TRUE(near(r.axis(), to.axis(), kEps));
}

TEST(EigenHelperTest, LinearInterpolateMatchesQuaternionSlerp)
{
    RandomRotations rnd(16);
    for (int i = 0; i < kCases; ++i) {
        AngleAxis const from = rnd.rotation();
        AngleAxis const to = rnd.rotation();
        double const t = rnd.uniform(0.0, 1.0);
        Eigen::Quaterniond const qf(from);
        Eigen::Quaterniond const qt(to);
        // At half a turn apart, slerp and the function may take different, equally short ways, so
        // such pairs are skipped.
        if (qf.angularDistance(qt) > kPi - 1e-6) {
            continue; // half a turn apart: no unique short way
        }
        AngleAxis const r = EigenHelper::linearInterpolate(from, to, t);
        // Agreement with Eigen's slerp at a random t checks the whole path, not just its ends.
        EXPECT_TRUE(near(r.toRotationMatrix(), qf.slerp(t, qt).toRotationMatrix(), 1e-9));
        EXPECT_GE(r.angle(), 0.0);
        EXPECT_LE(r.angle(), kPi + 1e-12);
    }
}

// --- quaternion conversions ---------------------------------------------------

TEST(EigenHelperTest, QuaternionFromRotationMatrixBranches)
{
    RandomRotations rnd(17);
    Matrix3d halfTurnXY; // half a turn about (1, -1, 0): a tie of m00 and m11
    halfTurnXY << 0, -1, 0, -1, 0, 0, 0, 0, -1;
    for (int i = 0; i < kCases; ++i) {
        // Angles up to 2 pi: every branch of the method (trace > 0, and the
        // largest diagonal element at 0, 1 or 2).
        AngleAxis const aa = rnd.rotation();
        Matrix3d const m = aa.toRotationMatrix();
        Eigen::Quaterniond const q = EigenHelper::quaternionFromRotationMatrix(m);
        EXPECT_NEAR(q.norm(), 1.0, 1e-12);
        EXPECT_TRUE(near(q.toRotationMatrix(), m, 1e-12));
        // Row-major storage reads the same matrix.
        Eigen::Matrix3dRowMajor const rm = m;
        Eigen::Quaterniond const qr = EigenHelper::quaternionFromRotationMatrix(rm);
        EXPECT_EQ(qr.coeffs(), q.coeffs());
    }
    // Ties keep the lower index: component x is the positive one.
    Eigen::Quaterniond const q = EigenHelper::quaternionFromRotationMatrix(halfTurnXY);
    EXPECT_NEAR(q.w(), 0.0, kEps);
    EXPECT_NEAR(q.x(), std::sqrt(0.5), kEps);
    EXPECT_NEAR(q.y(), -std::sqrt(0.5), kEps);
    EXPECT_NEAR(q.z(), 0.0, kEps);
}

TEST(EigenHelperTest, AngleAxisFromQuaternionRule)
{
    struct Case
    {
        Eigen::Quaterniond q;
        Vector3d axis;
        double angle;
    };
    double const h = std::sqrt(0.5);
    // w = -1 is the same identity rotation as w = 1, and a zero angle comes with axis x.
    Case const cases[] = {
        {Eigen::Quaterniond(1, 0, 0, 0), {1, 0, 0}, 0.0},
        {Eigen::Quaterniond(-1, 0, 0, 0), {1, 0, 0}, 0.0},
        {Eigen::Quaterniond(h, 0, 0, h), {0, 0, 1}, kPi / 2},
        // w < 0: the same rotation about the negated axis, angle below pi.
        {Eigen::Quaterniond(-h, 0, 0, h), {0, 0, -1}, kPi / 2},
        {Eigen::Quaterniond(0, 0, 1, 0), {0, 1, 0}, kPi},
    };
    for (Case const& c : cases) {
        AngleAxis const aa = EigenHelper::angleAxisFromQuaternion(c.q);
        EXPECT_TRUE(near(aa.axis(), c.axis, kEps));
        EXPECT_NEAR(aa.angle(), c.angle, kEps);
    }
}

} // namespace
