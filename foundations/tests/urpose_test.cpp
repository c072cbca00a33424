/*
 * Tests URPose, six values holding a position and a rotation vector, against Eigen's own rotations
 * and isometries. Fixed cases cover construction, matrix conversion, folding of composed
 * orientations, NaN handling, wrench transformation, interpolation, comparison, clamping, text
 * output and the list helpers. Property tests draw seeded random poses from RandomPoses and turn
 * them into Isometry3d through rotationOf and isometryOf. They compare each URPose operation with
 * the matching Eigen product through the near, matches and folded assertions, which print both
 * sides on failure.
 */
#include "urpose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using AngleAxis = Eigen::AngleAxis<double>;
using Eigen::Isometry3d;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;
using UR::URPose;
using Vec6 = fundamentals::VectorXd<double, 6u>;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// kEps is for fixed cases whose expected values are exact up to a few roundings.
constexpr double kEps = 1e-12;
// kTol is looser, for random poses whose products build up more rounding.
constexpr double kTol = 1e-9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// kCases is the number of random cases in each property test.
constexpr int kCases = 300;

// --- independent reference: Eigen's own rotations ----------------------------

Matrix3d rotationOf(URPose const& pose)
{
    // The last three values are a rotation vector: its length is the angle and its direction the
    // axis. A zero vector has no axis, so it is caught before dividing. For example, (0, 0, -pi/2)
    // gives pi/2 about -z.
    Vector3d const r = pose.tail<3>();
    double const angle = r.norm();
    if (angle == 0.0) {
        return Matrix3d::Identity();
    }
    return Eigen::AngleAxisd(angle, r / angle).toRotationMatrix();
}

Isometry3d isometryOf(URPose const& pose)
{
    // Builds the reference transform from rotationOf and the first three values, without using
    // URPose's own T().
    Isometry3d t = Isometry3d::Identity();
    t.linear() = rotationOf(pose);
    t.translation() = pose.head<3>();
    return t;
}

// Works for any two Eigen expressions of the same shape. It compares the largest absolute element
// difference, so a single bad element fails, and it prints both sides transposed so vectors fit on
// one line.
template <typename A, typename B>
::testing::AssertionResult near(Eigen::MatrixBase<A> const& actual,
                                Eigen::MatrixBase<B> const& expected, double tol)
{
    double const err = (actual - expected).cwiseAbs().maxCoeff();
    if (err <= tol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "max difference " << err << ": actual " << actual.transpose() << ", expected "
           << expected.transpose();
}

::testing::AssertionResult near(URPose const& actual, URPose const& expected, double tol)
{
    // This overload prints the poses in URPose's own stream form rather than Eigen's.
    double const err = (actual - expected).cwiseAbs().maxCoeff();
    if (err <= tol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "max difference " << err << ": actual " << actual << ", expected " << expected;
}

// Same position and rotation as the reference transform.
::testing::AssertionResult matches(URPose const& actual, Vector3d const& position,
                                   Matrix3d const& rotation)
{
    // Position and rotation are checked separately against kTol. Rotations are compared as
    // matrices, so different rotation vectors for one orientation, such as pi about x and pi about
    // -x, both match.
    double const perr = (Vector3d(actual.head<3>()) - position).cwiseAbs().maxCoeff();
    double const rerr = (rotationOf(actual) - rotation).cwiseAbs().maxCoeff();
    if (perr <= kTol && rerr <= kTol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "pose " << actual << ": position off by " << perr << ", rotation off by " << rerr
           << "\nexpected position " << position.transpose() << ", rotation\n"
           << rotation << "\nactual rotation\n"
           << rotationOf(actual);
}

::testing::AssertionResult matches(URPose const& actual, Isometry3d const& expected)
{
    return matches(actual, expected.translation(), expected.linear());
}

// A composed orientation: angle in [0, pi].
::testing::AssertionResult folded(URPose const& pose)
{
    // Angles up to pi plus kEps are accepted, so a half turn rounded just above pi still counts as
    // folded.
    double const angle = pose.tail<3>().norm();
    if (angle <= kPi + kEps) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "rotation angle " << angle << " of " << pose << " exceeds pi";
}

// Random poses from a fixed seed: positions in [-2, 2] m, rotation vectors of
// any length up to 2 pi (so inputs may be unfolded), and every tenth pose one
// of a few awkward orientations.
class RandomPoses
{
public:
    // The same seed gives the same sequence of poses, so a failing case can be reproduced.
    explicit RandomPoses(unsigned seed) : engine(seed) {}

    Vector3d unitVector()
    {
        Vector3d v;
        // Three normal samples normalised give a direction uniform on the sphere. A near-zero draw
        // is redrawn so that normalising never divides by almost zero.
        do {
            v = Vector3d(normal(engine), normal(engine), normal(engine));
        } while (v.norm() < 1e-6);
        return v.normalized();
    }
    double uniform(double lo, double hi)
    {
        return std::uniform_real_distribution<>(lo, hi)(engine);
    }
    // An angle in [0, 2 pi) about a random axis, used for applyCoordinateTransformation.
    AngleAxis rotation() { return AngleAxis(uniform(0.0, kTwoPi), unitVector()); }

    URPose pose()
    {
        Vector3d const p(uniform(-2, 2), uniform(-2, 2), uniform(-2, 2));
        Vector3d r = unitVector() * uniform(0.0, kTwoPi);
        // count is incremented before the test, so the 10th, 20th, 30th and later poses are the
        // special ones.
        if (++count % 10 == 0) {
            // The zero vector, exact half turns, a tiny angle, and angles just under pi, just
            // under 2 pi and at 3 pi reach the folding and axis-sign edge cases. All seven entries
            // are built every time, so the unused ones still advance the engine.
            Vector3d const specials[] = {
                Vector3d::Zero(),       Vector3d(kPi, 0, 0),         Vector3d(0, -kPi, 0),
                unitVector() * 1e-9,    unitVector() * (kPi - 1e-9), unitVector() * (kTwoPi - 1e-9),
                unitVector() * 3 * kPi,
            };
            // The index is (count / 10) mod 7. The 10th pose takes specials[1] (pi about x), the
            // 70th takes the zero vector, and the cycle repeats every 70 poses.
            r = specials[(count / 10) % (sizeof(specials) / sizeof(specials[0]))];
        }
        return URPose(p.x(), p.y(), p.z(), r.x(), r.y(), r.z());
    }

private:
    std::mt19937 engine;
    std::normal_distribution<double> normal{0.0, 1.0};
    int count = 0;
};

// --- construction ------------------------------------------------------------

TEST(URPoseTest, Constructors)
{
    EXPECT_EQ(URPose(), URPose(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(URPose::zero(), URPose(0, 0, 0, 0, 0, 0));

    double const values[6] = {1, -2, 3, 0.1, -0.2, 0.3};
    URPose const fromArray(values);
    // Both the array and the vector form keep the element order: x, y, z, then the rotation
    // vector.
    URPose const fromVector(Vec6(1.0, -2.0, 3.0, 0.1, -0.2, 0.3));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fromArray[i], values[i]);
        EXPECT_EQ(fromVector[i], values[i]);
    }
    EXPECT_EQ(fromArray.toVector6dDbl(), Vec6(1.0, -2.0, 3.0, 0.1, -0.2, 0.3));

    // The angle-axis form is taken as it is: axis not normalised, angle not folded.
    URPose const aa(Vector3d(1, 2, 3), AngleAxis(4.0, Vector3d(0, 0, 2)));
    EXPECT_EQ(aa, URPose(1, 2, 3, 0, 0, 8));

    // Eigen expressions of six elements.
    URPose const sum = fromArray + fromArray;
    EXPECT_EQ(sum, URPose(2, -4, 6, 0.2, -0.4, 0.6));
}

TEST(URPoseTest, FromMatrices)
{
    // Each case pairs a rotation matrix with the rotation vector URPose should derive from it.
    struct Case
    {
        char const* name;
        Matrix3d rotation;
        Vector3d r;
    };
    Matrix3d halfX;
    halfX << 1, 0, 0, 0, -1, 0, 0, 0, -1;
    Matrix3d halfY;
    halfY << -1, 0, 0, 0, 1, 0, 0, 0, -1;
    Matrix3d halfXY; // half a turn about (1, -1, 0): m00 and m11 tie
    halfXY << 0, -1, 0, -1, 0, 0, 0, 0, -1;
    Matrix3d quarterZ;
    quarterZ << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    Case const cases[] = {
        {"identity", Matrix3d::Identity(), {0, 0, 0}},
        {"half turn about x", halfX, {kPi, 0, 0}},
        {"half turn about y", halfY, {0, kPi, 0}},
        {"half turn, tie keeps the lower index", halfXY, Vector3d(1, -1, 0).normalized() * kPi},
        {"quarter turn about z", quarterZ, {0, 0, kPi / 2}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The position is passed separately, so only the conversion of the rotation is under test.
        URPose const fromRotation(Vector3d(1, 2, 3), URPose::Rotation(c.rotation));
        EXPECT_TRUE(near(fromRotation, URPose(1, 2, 3, c.r.x(), c.r.y(), c.r.z()), kEps));

        URPose::Transform t = URPose::Transform::Identity();
        t.block<3, 3>(0, 0) = c.rotation;
        t.block<3, 1>(0, 3) = Vector3d(1, 2, 3);
        // Building from the full 4x4 transform must give exactly the values built from its
        // rotation block, hence the zero tolerance.
        EXPECT_TRUE(near(URPose(t), fromRotation, 0.0));
    }

    // Sixteen values in row order: the position is elements 3, 7 and 11.
    double const rows[16] = {0, -1, 0, 0.5, 1, 0, 0, -0.25, 0, 0, 1, 2, 0, 0, 0, 1};
    URPose const fromRows{URPose::Transform(rows)};
    // The first two rows, (0, -1, 0) and (1, 0, 0), are the quarter turn about z of the quarterZ
    // case.
    EXPECT_TRUE(near(fromRows, URPose(0.5, -0.25, 2, 0, 0, kPi / 2), kEps));
    // A column-major matrix is converted, not reinterpreted.
    Eigen::Matrix4d const columnMajor = URPose::Transform(rows);
    EXPECT_TRUE(near(URPose(columnMajor), fromRows, 0.0));
}

// --- folding of composed orientations ------------------------------------------

TEST(URPoseTest, OnlyComposedOrientationsAreFolded)
{
    URPose const twoAboutZ(0, 0, 0, 0, 0, 2);
    // 4 rad about z comes back as 2 pi - 4 about -z.
    URPose const composed = URPose::poseTrans(twoAboutZ, twoAboutZ);
    EXPECT_TRUE(near(composed, URPose(0, 0, 0, 0, 0, 4 - kTwoPi), kEps));
    // 4 - 2 pi is about -2.2832. This checks the folded value with a number that does not depend
    // on kTwoPi.
    EXPECT_NEAR(composed[5], -2.2832, 1e-4);
    // With both rotations about one axis the order of composition does not matter, so both add
    // forms must fold to the same result.
    EXPECT_TRUE(near(URPose::poseAdd(twoAboutZ, twoAboutZ), composed, kEps));
    EXPECT_TRUE(near(twoAboutZ.poseAddInSameFrame(twoAboutZ), composed, kEps));

    // Scaling, inverting and the angle-axis constructor keep the length.
    EXPECT_EQ(twoAboutZ.scaled(2), URPose(0, 0, 0, 0, 0, 4));
    EXPECT_EQ(URPose::poseInv(URPose(0, 0, 0, 0, 0, 4)), URPose(0, 0, 0, 0, 0, -4));
    EXPECT_EQ(URPose(Vector3d::Zero(), AngleAxis(5, Vector3d::UnitY())), URPose(0, 0, 0, 0, 5, 0));

    // A matrix-built orientation of 4 rad is folded as well.
    URPose const fromT(URPose(0, 0, 0, 0, 0, 4).T());
    // A pose of 4 rad turned into a matrix by T() and read back comes out folded.
    EXPECT_TRUE(near(fromT, URPose(0, 0, 0, 0, 0, 4 - kTwoPi), kEps));
}

TEST(URPoseTest, InverseAndTransformCases)
{
    URPose const a(1, 0, 0, 0, 0, kPi / 2);
    // The inverse position is -R^T p. For a quarter turn about z with p = (1, 0, 0), R^T p is (0,
    // -1, 0), and negating it gives (0, 1, 0).
    URPose const inv = URPose::poseInv(a);
    EXPECT_TRUE(near(inv, URPose(0, 1, 0, 0, 0, -kPi / 2), kEps));
    EXPECT_TRUE(near(URPose::poseTrans(a, inv), URPose::zero(), kEps));
    EXPECT_TRUE(near(URPose::poseTrans(inv, a), URPose::zero(), kEps));

    URPose::Transform expected;
    // For a quarter turn about z the first column is (0, 1, 0) and the second is (-1, 0, 0), with
    // the position in the last column.
    expected << 0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1;
    URPose::Transform const t = URPose(1, 2, 3, 0, 0, kPi / 2).T();
    EXPECT_LE((t - expected).cwiseAbs().maxCoeff(), kEps) << t;
    // Stored row by row.
    EXPECT_EQ(t.data()[3], 1.0);
    EXPECT_EQ(t.data()[7], 2.0);
    EXPECT_EQ(t.data()[11], 3.0);
}

TEST(URPoseTest, TransformOfANaNRotationHasAnIdentityBlock)
{
    for (URPose const& pose : {URPose(1, 2, 3, kNaN, 0, 0), URPose(1, 2, 3, 0, 0.5, kNaN)}) {
        URPose::Transform const t = pose.T();
        // A NaN in any rotation element must give an identity rotation block, while the position
        // and the bottom row are still filled in.
        EXPECT_EQ(Matrix3d(t.block<3, 3>(0, 0)), Matrix3d::Identity()) << t;
        EXPECT_EQ(Vector3d(t.block<3, 1>(0, 3)), Vector3d(1, 2, 3));
        EXPECT_EQ(t.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
    // A NaN position is copied unchanged.
    URPose::Transform const t = URPose(kNaN, 0, 0, 0, 0, 0).T();
    EXPECT_TRUE(std::isnan(t(0, 3)));
    EXPECT_EQ(t(0, 0), 1.0);
}

TEST(URPoseTest, NaNsPropagate)
{
    URPose const bad(0, 0, 0, kNaN, 0, 0);
    URPose const good(1, 2, 3, 0.1, 0.2, 0.3);
    // With the bad pose second, NaN must reach the result's rotation. With it first, it also
    // rotates the other pose's position, so only some NaN anywhere is required.
    EXPECT_TRUE(URPose::poseTrans(good, bad).tail<3>().hasNaN());
    EXPECT_TRUE(URPose::poseTrans(bad, good).hasNaN());
    EXPECT_TRUE(good.poseSubInSameFrame(bad).tail<3>().hasNaN());
    // Even huge tolerances cannot accept a NaN, since every comparison with NaN is false.
    EXPECT_FALSE(good.isSamePose(bad, 1e9, 1e9));
}

// --- wrenches, interpolation, comparison -------------------------------------

TEST(URPoseTest, WrenchTransCases)
{
    // Each case gives the pose of frame B in frame A, a wrench in B (force, then torque), and the
    // expected wrench in A.
    struct Case
    {
        URPose t;
        Eigen::Vector6d wrench;
        Eigen::Vector6d expected;
    };
    Case const cases[] = {
        {URPose(0, 0, 1, 0, 0, 0), {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0}},
        {URPose(0, 0, 0, 0, 0, kPi / 2), {1, 0, 0, 0, 0, 2}, {0, 1, 0, 0, 0, 2}},
        // Frame B a quarter turn about z and 1 m along x: B's x force becomes
        // A's y force, acting 1 m out along x.
        {URPose(1, 0, 0, 0, 0, kPi / 2), {1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 1}},
    };
    for (Case const& c : cases) {
        Eigen::Vector6d const w = URPose::wrenchTrans(c.t, c.wrench);
        EXPECT_LE((w - c.expected).cwiseAbs().maxCoeff(), kEps) << w.transpose();
    }
}

TEST(URPoseTest, LinearInterpolateCases)
{
    URPose const target(1, 0, 0, 0, 0, kPi / 2);
    EXPECT_TRUE(near(URPose::zero().linearInterpolate(target, 0.5),
                     URPose(0.5, 0, 0, 0, 0, kPi / 4), kEps));
    EXPECT_TRUE(near(URPose::zero().linearInterpolate(target, 0.0), URPose::zero(), kEps));
    EXPECT_TRUE(near(URPose::zero().linearInterpolate(target, 1.0), target, kEps));
    // 170 to -170 degrees about z: through 180 degrees, the short way.
    URPose const a(0, 0, 0, 0, 0, 170 * kPi / 180);
    URPose const b(0, 0, 0, 0, 0, -170 * kPi / 180);
    URPose const mid = a.linearInterpolate(b, 0.5);
    // The short way from 170 to -170 degrees passes through 180, so the midpoint is a half turn.
    // Its z sign is not fixed, so only magnitudes are checked.
    EXPECT_NEAR(mid.tail<3>().norm(), kPi, 1e-9);
    EXPECT_NEAR(std::abs(mid[5]), kPi, 1e-9);
}

TEST(URPoseTest, IsSamePoseToleranceIsStrict)
{
    URPose const a(0, 0, 0, 0, 0, 0);
    URPose const b(0.5, 0, 0, 0, 0, 0);
    // A distance equal to the tolerance is rejected, while the next double above 0.5 accepts it,
    // so the comparison is strictly less-than.
    EXPECT_FALSE(a.isSamePose(b, 0.5, 1.0));
    EXPECT_TRUE(a.isSamePose(b, std::nextafter(0.5, 1.0), 1.0));

    // The rotation tolerance applies to the angle between the orientations,
    // whatever their rotation vectors look like.
    URPose const c(0, 0, 0, 0, 0, 0.25);
    EXPECT_TRUE(a.isSamePose(c, 1.0, 0.25 + 1e-12));
    EXPECT_FALSE(a.isSamePose(c, 1.0, 0.25 - 1e-12));
    URPose const nearlyHalf(0, 0, 0, 0, 0, kPi - 0.01);
    URPose const otherWay(0, 0, 0, 0, 0, -(kPi - 0.01));
    // pi - 0.01 about z and about -z are only 0.02 rad apart through the half turn, though their
    // rotation vectors differ by almost 2 pi.
    EXPECT_TRUE(nearlyHalf.isSamePose(otherWay, 1e-9, 0.02 + 1e-9));
    EXPECT_FALSE(nearlyHalf.isSamePose(otherWay, 1e-9, 0.02 - 1e-9));
    // The same orientation written with an extra turn.
    EXPECT_TRUE(c.isSamePose(URPose(0, 0, 0, 0, 0, 0.25 + kTwoPi), 1e-9, 1e-9));
}

TEST(URPoseTest, Clamp)
{
    Vec6 const lower(-1.0, -1.0, -1.0, -kPi, -kPi, -kPi);
    Vec6 const upper(1.0, 1.0, 1.0, kPi, kPi, kPi);
    Vec6 clamped(7.0, 7.0, 7.0, 7.0, 7.0, 7.0);
    // clamped gets 1 for each element moved onto a bound and 0 otherwise, overwriting its 7s. Here
    // y goes from -2 to -1 and the last element from 4 to pi.
    URPose const result = URPose(0.5, -2, 0, 0, 0, 4).clamp(lower, upper, clamped);
    EXPECT_EQ(result, URPose(0.5, -1, 0, 0, 0, kPi));
    EXPECT_EQ(clamped, Vec6(0.0, 1.0, 0.0, 0.0, 0.0, 1.0));

    // A value on a bound is not clamped; a NaN stays NaN and unclamped.
    URPose const edge = URPose(1, kNaN, -1, kPi, 5, -5).clamp(lower, upper, clamped);
    EXPECT_EQ(edge[0], 1.0);
    EXPECT_TRUE(std::isnan(edge[1]));
    // Only 5 and -5 were moved. The values 1, -1 and pi already sit on bounds, and the NaN fails
    // both comparisons.
    EXPECT_EQ(clamped, Vec6(0.0, 0.0, 0.0, 0.0, 1.0, 1.0));
}

TEST(URPoseTest, ZAxisPointingDirection)
{
    struct Case
    {
        URPose pose;
        int expected;
    };
    // Rotating about x or y tilts the z axis. The cases put the switch from 0 to 2 near a pi/4
    // tilt and from 2 to 1 near 3 pi/4. A rotation about z alone, or a position, leaves 0.
    Case const cases[] = {
        {URPose::zero(), 0},
        {URPose(0, 0, 0, kPi, 0, 0), 1},
        {URPose(0, 0, 0, kPi / 2, 0, 0), 2},
        {URPose(5, 5, 5, 0, kPi / 4 - 0.01, 0), 0},
        {URPose(0, 0, 0, 0, kPi / 4 + 0.01, 0), 2},
        {URPose(0, 0, 0, 0, 3 * kPi / 4 - 0.01, 0), 2},
        {URPose(0, 0, 0, 0, 3 * kPi / 4 + 0.01, 0), 1},
        {URPose(0, 0, 0, 0, 0, 2.5), 0},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.pose.getZaxisPointingDirection(), c.expected) << c.pose;
    }
}

// --- text and lists ---------------------------------------------------------

TEST(URPoseTest, TextForm)
{
    struct Case
    {
        URPose pose;
        char const* text;
    };
    // Values print with six significant digits, each right-aligned to the width of the longest
    // value in that pose. For example, 123456.7 becomes 123457 at width 6, and an all-zero pose
    // needs no padding.
    Case const cases[] = {
        {URPose(0.1, -0.2, 0.3, 0, 3.14159265, 0),
         "[    0.1,    -0.2,     0.3,       0, 3.14159,       0]"},
        {URPose::zero(), "[0, 0, 0, 0, 0, 0]"},
        {URPose(1e-7, 123456.7, -1, 0, 0, 0.5), "[ 1e-07, 123457,     -1,      0,      0,    0.5]"},
    };
    for (Case const& c : cases) {
        std::ostringstream os;
        os << c.pose;
        EXPECT_EQ(os.str(), c.text);
    }
    // The stream's own precision is left as it was.
    std::ostringstream os;
    os.precision(3);
    os << URPose::zero() << ' ' << 3.14159;
    // Precision 3 still applies to 3.14159 after the pose, so printing the pose must restore the
    // stream's precision.
    EXPECT_EQ(os.str(), "[0, 0, 0, 0, 0, 0] 3.14");
}

TEST(URPoseTest, ListOperations)
{
    std::vector<URPose> const poses = {URPose(0, 0, 0, 0, 0, 0), URPose(1, 0, 0, 0.1, 0, 0),
                                       URPose(3, 0, 0, 0, 0.2, 0)};
    // Only distances between consecutive positions are computed, and rotations are ignored: 1,
    // then 2. Fewer than two poses give an empty list.
    EXPECT_EQ(URPose::pointDistances(poses), (std::vector<double>{1, 2}));
    EXPECT_TRUE(URPose::pointDistances({poses[0]}).empty());
    EXPECT_TRUE(URPose::pointDistances({}).empty());
    // From (1, 2, 3) to (4, 6, 3) the differences are 3, 4 and 0, so the distance is 5 and the
    // rotations play no part.
    EXPECT_DOUBLE_EQ(URPose::pointDist(URPose(1, 2, 3, 1, 1, 1), URPose(4, 6, 3, 0, 0, 0)), 5.0);

    std::vector<Vec6> const vectors = URPose::convertToVector6dDbl(poses);
    ASSERT_EQ(vectors.size(), 3u);
    EXPECT_EQ(vectors[2], Vec6(3.0, 0.0, 0.0, 0.0, 0.2, 0.0));

    std::vector<URPose> const more = {URPose(1, 2, 3, 0, 0, 0), URPose(4, 5, 6, 0, 0, 0)};
    std::vector<double> xs = {9};
    std::vector<double> ys;
    std::vector<double> zs = {-1, -2};
    // Coordinates are appended to what the vectors already hold, and the three vectors need not
    // start at the same length.
    URPose::fillXYZVectorsFromListOfPoses(more, xs, ys, zs);
    EXPECT_EQ(xs, (std::vector<double>{9, 1, 4}));
    EXPECT_EQ(ys, (std::vector<double>{2, 5}));
    EXPECT_EQ(zs, (std::vector<double>{-1, -2, 3, 6}));
    EXPECT_EQ(URPose::convertToXYZVectors(more),
              (std::vector<std::vector<double>>{{1, 4}, {2, 5}, {3, 6}}));
    // With no poses the result still holds three empty vectors.
    EXPECT_EQ(URPose::convertToXYZVectors({}), (std::vector<std::vector<double>>(3)));

    URPose const b(0.1, 0.2, 0.3, 0, 0, 1);
    // The list form applies poseTrans(pose, b) to each pose in order.
    std::vector<URPose> const moved = URPose::poseTrans(poses, b);
    ASSERT_EQ(moved.size(), poses.size());
    for (std::size_t i = 0; i < poses.size(); ++i) {
        EXPECT_EQ(moved[i], URPose::poseTrans(poses[i], b));
    }
}

TEST(URPoseTest, RandomDrawsOrientationFirstThenPosition)
{
    // Reseeding with the same value and replaying the draws checks the order used by
    // URPose::random: the angle-axis first, then x, y and z, each computed in double arithmetic as
    // 2 * rand() / 2147483647.0 - 1.
    std::srand(2024);
    AngleAxis const rotation = EigenHelper::randomAngleAxis();
    double const x = 2.0 * std::rand() / 2147483647.0 - 1.0;
    double const y = 2.0 * std::rand() / 2147483647.0 - 1.0;
    double const z = 2.0 * std::rand() / 2147483647.0 - 1.0;
    Vector3d const r = rotation.axis() * rotation.angle();

    std::srand(2024);
    EXPECT_EQ(URPose::random(), URPose(x, y, z, r.x(), r.y(), r.z()));

    // Positions cover [-1, 1] m (2 * rand() in int arithmetic would overflow
    // and leave the range), orientations have angles in [0, pi].
    Vector3d lo = Vector3d::Constant(1);
    Vector3d hi = Vector3d::Constant(-1);
    // Over 2000 draws every axis must come within 0.05 of both ends, which shows the whole range
    // is covered.
    for (int i = 0; i < 2000; ++i) {
        URPose const p = URPose::random();
        ASSERT_LE(p.head<3>().cwiseAbs().maxCoeff(), 1.0) << p;
        ASSERT_LE(p.tail<3>().norm(), kPi + kEps) << p;
        lo = lo.cwiseMin(Vector3d(p.head<3>()));
        hi = hi.cwiseMax(Vector3d(p.head<3>()));
    }
    EXPECT_LT(lo.maxCoeff(), -0.95);
    EXPECT_GT(hi.minCoeff(), 0.95);
}

// --- property tests against Eigen's Isometry3d and Quaternion ----------------

TEST(URPoseProperty, CompositionsMatchIsometries)
{
    // Each property test uses its own seed, so its cases do not depend on the others.
    RandomPoses rnd(101);
    for (int i = 0; i < kCases; ++i) {
        URPose const a = rnd.pose();
        URPose const b = rnd.pose();
        SCOPED_TRACE(::testing::Message() << "a = " << a << ", b = " << b);
        Isometry3d const ia = isometryOf(a);
        Isometry3d const ib = isometryOf(b);
        Matrix3d const ra = ia.linear();
        Matrix3d const rb = ib.linear();
        Vector3d const pa = a.head<3>();
        Vector3d const pb = b.head<3>();

        URPose const trans = URPose::poseTrans(a, b);
        // poseTrans(a, b) must equal the product a * b of the two transforms.
        EXPECT_TRUE(matches(trans, ia * ib));
        EXPECT_TRUE(folded(trans));

        // Given a point, poseTrans rotates and shifts it as the isometry does.
        EXPECT_TRUE(near(URPose::poseTrans(a, pb), ia * pb, kTol));

        URPose const add = URPose::poseAdd(a, b);
        // poseAdd adds the positions and composes the rotations as ra * rb, and poseSub undoes it
        // with rb^T * ra.
        EXPECT_TRUE(matches(add, pa + pb, ra * rb));
        EXPECT_TRUE(folded(add));

        URPose const sub = URPose::poseSub(a, b);
        EXPECT_TRUE(matches(sub, pa - pb, rb.transpose() * ra));
        EXPECT_TRUE(folded(sub));

        URPose const addSame = a.poseAddInSameFrame(b);
        // The same-frame forms compose the rotations in the other order: rb * ra and ra * rb^T.
        EXPECT_TRUE(matches(addSame, pa + pb, rb * ra));
        EXPECT_TRUE(folded(addSame));

        URPose const subSame = a.poseSubInSameFrame(b);
        EXPECT_TRUE(matches(subSame, pa - pb, ra * rb.transpose()));
        EXPECT_TRUE(folded(subSame));

        URPose const seen = a.expressInFrame(b);
        // expressInFrame gives a as seen from b, that is inverse(b) * a.
        EXPECT_TRUE(matches(seen, ib.inverse() * ia));
        EXPECT_TRUE(folded(seen));

        AngleAxis const A = rnd.rotation();
        Isometry3d const ra3(A.toRotationMatrix());
        URPose const moved = a.applyCoordinateTransformation(A);
        // The coordinate change conjugates the pose by the rotation: R * a * R^-1.
        EXPECT_TRUE(matches(moved, ra3 * ia * ra3.inverse()));
        EXPECT_TRUE(folded(moved));
    }
}

TEST(URPoseProperty, InverseAndRoundTrips)
{
    RandomPoses rnd(102);
    for (int i = 0; i < kCases; ++i) {
        URPose const a = rnd.pose();
        URPose const b = rnd.pose();
        SCOPED_TRACE(::testing::Message() << "a = " << a << ", b = " << b);

        URPose const inv = URPose::poseInv(a);
        EXPECT_TRUE(matches(inv, isometryOf(a).inverse()));
        // Only negated, not folded.
        EXPECT_EQ(Vector3d(inv.tail<3>()), Vector3d(-a.tail<3>()));
        EXPECT_TRUE(matches(URPose::poseTrans(a, inv), Isometry3d::Identity()));
        EXPECT_TRUE(matches(URPose::poseTrans(inv, a), Isometry3d::Identity()));

        // Each add or trans of a difference must give back a, checked both as a transform and
        // through isSamePose.
        EXPECT_TRUE(matches(URPose::poseAdd(b, URPose::poseSub(a, b)), isometryOf(a)));
        EXPECT_TRUE(matches(b.poseAddInSameFrame(a.poseSubInSameFrame(b)), isometryOf(a)));
        EXPECT_TRUE(matches(URPose::poseTrans(b, a.expressInFrame(b)), isometryOf(a)));
        EXPECT_TRUE(a.isSamePose(URPose::poseAdd(b, URPose::poseSub(a, b)), 1e-9, 1e-9));

        double const k = rnd.uniform(-3, 3);
        URPose const s = a.scaled(k);
        // scaled multiplies all six values, position included, exactly as the Eigen product does.
        EXPECT_EQ(s, URPose(a * k));
    }
}

TEST(URPoseProperty, WrenchTransMatchesTheClosedForm)
{
    RandomPoses rnd(103);
    for (int i = 0; i < kCases; ++i) {
        URPose const t = rnd.pose();
        Eigen::Vector6d w;
        for (int k = 0; k < 6; ++k) {
            w[k] = rnd.uniform(-100, 100);
        }
        Isometry3d const it = isometryOf(t);
        // In the closed form the force is rotated into the outer frame, and the torque is rotated
        // and then gets p x f added.
        Vector3d const f = it.linear() * Vector3d(w.head<3>());
        Vector3d const torque = it.linear() * Vector3d(w.tail<3>()) + it.translation().cross(f);

        Eigen::Vector6d const out = URPose::wrenchTrans(t, w);
        EXPECT_TRUE(near(Vector3d(out.head<3>()), f, kTol));
        EXPECT_TRUE(near(Vector3d(out.tail<3>()), torque, kTol));
        // And back with the inverse pose.
        Eigen::Vector6d const back = URPose::wrenchTrans(URPose::poseInv(t), out);
        EXPECT_LE((back - w).cwiseAbs().maxCoeff(), kTol);
    }
}

TEST(URPoseProperty, LinearInterpolateMatchesSlerp)
{
    RandomPoses rnd(104);
    for (int i = 0; i < kCases; ++i) {
        URPose const a = rnd.pose();
        URPose const b = rnd.pose();
        double const t = rnd.uniform(0, 1);
        Quaterniond const qa(rotationOf(a));
        Quaterniond const qb(rotationOf(b));
        if (qa.angularDistance(qb) > kPi - 1e-6) {
            continue; // half a turn apart: no unique short way
        }
        SCOPED_TRACE(::testing::Message() << "a = " << a << ", b = " << b << ", t = " << t);
        URPose const mid = a.linearInterpolate(b, t);
        // The position interpolates linearly, and the rotation must match quaternion slerp, which
        // takes the shorter arc.
        Vector3d const p = (1 - t) * Vector3d(a.head<3>()) + t * Vector3d(b.head<3>());
        EXPECT_TRUE(matches(mid, p, qa.slerp(t, qb).toRotationMatrix()));
        EXPECT_TRUE(folded(mid));
        EXPECT_TRUE(matches(a.linearInterpolate(b, 0.0), isometryOf(a)));
        EXPECT_TRUE(matches(a.linearInterpolate(b, 1.0), isometryOf(b)));
    }
}

TEST(URPoseProperty, MatrixRoundTrips)
{
    RandomPoses rnd(105);
    for (int i = 0; i < kCases; ++i) {
        URPose const a = rnd.pose();
        SCOPED_TRACE(::testing::Message() << "a = " << a);
        Isometry3d const ia = isometryOf(a);
        URPose::Transform const t = a.T();
        // T() must equal the reference isometry's matrix, bottom row included.
        EXPECT_LE((Eigen::Matrix4d(t) - ia.matrix()).cwiseAbs().maxCoeff(), kTol);

        URPose const back(t);
        EXPECT_TRUE(matches(back, ia));
        EXPECT_TRUE(folded(back));
        URPose const fromRotation(Vector3d(a.head<3>()), URPose::Rotation(t.block<3, 3>(0, 0)));
        // Building from T and from its rotation block must give identical values.
        EXPECT_EQ(fromRotation, back);

        // The rotation vector is the folded form of the input's.
        Eigen::AngleAxisd const expected(Quaterniond(ia.linear()));
        // Skipped near a half turn, where both signs of the axis describe the same rotation.
        if (expected.angle() < kPi - 1e-6) {
            EXPECT_TRUE(near(Vector3d(back.tail<3>()), expected.axis() * expected.angle(), kTol));
            // A folded pose survives the round trip unchanged (to rounding);
            // at half a turn the axis sign is the quaternion's choice.
            EXPECT_TRUE(near(URPose(back.T()), back, kTol));
        }
    }
}

} // namespace
