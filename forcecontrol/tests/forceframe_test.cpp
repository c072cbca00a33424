// The three force frames: wrench filtering in frame axes, the frame
// orientation (base, tool, motion) and the pose conversions.

#include "baseforceframe.h"
#include "motionforceframe.h"
#include "toolforceframe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using AngleAxis = Eigen::AngleAxis<double>;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using UR::URPose;
using Vec6 = fundamentals::VectorXd<double, 6u>;

constexpr double kPi = 3.141592653589793;
constexpr double kTol = 1e-12;

void expectNear(Vec6 const& actual, Vec6 const& expected, double tol = kTol)
{
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tol) << "element " << i;
    }
}

void expectNear(URPose const& actual, URPose const& expected, double tol = kTol)
{
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tol) << "element " << i;
    }
}

Matrix3d matrixOf(AngleAxis const& r)
{
    return r.toRotationMatrix();
}

AngleAxis identity()
{
    return AngleAxis(0.0, Vector3d::UnitX());
}

// The motion frame after a reset at `start` and one update at `moved`.
std::unique_ptr<UR::MotionForceFrame> motionFrameMovedTo(URPose const& start, URPose const& moved,
                                                         Vec6 const& wrench = Vec6())
{
    auto frame = std::make_unique<UR::MotionForceFrame>();
    frame->reset(start);
    frame->update(wrench, moved.angleAxis(), moved);
    return frame;
}

// Alpha is the weight of the old value: after k updates with a constant
// wrench the filtered wrench is (1 - 0.8^k) w, and the change of the first
// update is 0.2 w. The motion frame filters only while it is defined, so its
// frame pose keeps moving along x (its axes then are the base axes).
TEST(ForceFrame, WrenchFilterOldValueWeighsPointEight)
{
    Vec6 const w(10.0, -4.0, 2.0, 1.0, -0.5, 0.25);
    struct Case
    {
        char const* name;
        std::function<std::unique_ptr<UR::ForceFrame>()> make;
    };
    Case const cases[] = {
        {"base", [] { return std::make_unique<UR::BaseForceFrame>(); }},
        {"tool", [] { return std::make_unique<UR::ToolForceFrame>(); }},
        {"motion", [] { return std::make_unique<UR::MotionForceFrame>(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = c.make();
        frame->reset(URPose());
        expectNear(frame->filteredWrench(), Vec6());
        for (int k = 1; k <= 5; ++k) {
            URPose const pose(0.01 * k, 0.0, 0.0, 0.0, 0.0, 0.0);
            frame->update(w, identity(), pose);
            EXPECT_TRUE(frame->active);
            expectNear(frame->filteredWrench(), w * (1.0 - std::pow(0.8, k)), 1e-12);
            expectNear(frame->filteredWrenchChange(), w * (0.2 * std::pow(0.8, k - 1)), 1e-12);
        }
    }
}

// The base frame turns the tool wrench into base axes with the TCP
// orientation; the tool frame takes it as it is. Neither looks at the other
// argument.
TEST(ForceFrame, BaseAndToolFramesTakeTheWrenchInTheirAxes)
{
    Vec6 const toolWrench(0.0, 0.0, 10.0, 0.0, 0.0, 1.0);
    AngleAxis const flippedAboutX(kPi, Vector3d::UnitX());
    URPose const unrelatedPose(0.3, 0.2, 0.1, 0.0, 1.0, 0.0);

    UR::BaseForceFrame base;
    base.update(toolWrench, flippedAboutX, unrelatedPose);
    expectNear(base.filteredWrench(), Vec6(0.0, 0.0, -2.0, 0.0, 0.0, -0.2));
    EXPECT_TRUE(matrixOf(base.rotation).isIdentity(kTol));

    // A non-symmetric turn: 90 degrees about z maps tool x onto base y.
    UR::BaseForceFrame turned;
    turned.update(Vec6(5.0, 0.0, 0.0, 0.0, 0.5, 0.0), AngleAxis(kPi / 2, Vector3d::UnitZ()),
                  unrelatedPose);
    expectNear(turned.filteredWrench(), Vec6(0.0, 1.0, 0.0, -0.1, 0.0, 0.0));

    UR::ToolForceFrame tool;
    tool.update(toolWrench, flippedAboutX, URPose(0.0, 0.0, 0.0, 0.0, 0.0, kPi / 2));
    expectNear(tool.filteredWrench(), toolWrench * 0.2);
    EXPECT_TRUE(matrixOf(tool.rotation).isApprox(matrixOf(AngleAxis(kPi / 2, Vector3d::UnitZ()))));
}

// toBase turns a pose difference from frame axes into base axes (position
// R p, orientation R Rp R^T); toForce undoes it.
TEST(ForceFrame, ToBaseAndToForceConvertPoseDifferences)
{
    UR::ToolForceFrame tool;
    tool.update(Vec6(), identity(), URPose(0.5, 0.5, 0.5, 0.0, 0.0, kPi / 2));
    struct Case
    {
        URPose inFrame;
        URPose inBase;
    };
    Case const cases[] = {
        {URPose(0.1, 0.0, 0.0, 0.0, 0.0, 0.0), URPose(0.0, 0.1, 0.0, 0.0, 0.0, 0.0)},
        {URPose(0.0, 0.1, 0.0, 0.0, 0.0, 0.0), URPose(-0.1, 0.0, 0.0, 0.0, 0.0, 0.0)},
        {URPose(0.0, 0.0, 0.1, 0.2, 0.0, 0.0), URPose(0.0, 0.0, 0.1, 0.0, 0.2, 0.0)},
        {URPose(0.0, 0.0, 0.0, 0.0, 0.0, 0.3), URPose(0.0, 0.0, 0.0, 0.0, 0.0, 0.3)},
    };
    for (auto const& c : cases) {
        expectNear(tool.toBase(c.inFrame), c.inBase);
        expectNear(tool.toForce(c.inBase), c.inFrame);
    }
    // The base frame converts nothing.
    UR::BaseForceFrame base;
    URPose const p(0.1, -0.2, 0.3, 0.1, 0.2, -0.3);
    expectNear(base.toBase(p), p);
    expectNear(base.toForce(p), p);
}

// Worked example of the motion frame: the TCP points down (pi about x) and
// moves along base x; the frame's x axis is the motion, its z axis the tool
// z axis, so its y axis is base -y.
TEST(MotionForceFrame, TakesTheMotionAsXAndTheToolZAsZ)
{
    URPose const start(0.4, 0.0, 0.3, kPi, 0.0, 0.0);
    URPose const moved(0.41, 0.0, 0.3, kPi, 0.0, 0.0);
    // Tool axes of this TCP: tool y is base -y, tool z base -z.
    Vec6 const toolWrench(3.0, 4.0, 5.0, 0.3, 0.4, 0.5);
    auto frame = motionFrameMovedTo(start, moved, toolWrench);
    EXPECT_TRUE(frame->active);
    Matrix3d const m = matrixOf(frame->rotation);
    EXPECT_TRUE(m.col(0).isApprox(Vector3d(1, 0, 0), kTol));
    EXPECT_TRUE(m.col(1).isApprox(Vector3d(0, -1, 0), kTol));
    EXPECT_TRUE(m.col(2).isApprox(Vector3d(0, 0, -1), kTol));
    EXPECT_TRUE(matrixOf(frame->previousRotation).isApprox(m, kTol));
    // Frame axes and tool axes agree here: the wrench enters as it is.
    expectNear(frame->filteredWrench(), toolWrench * 0.2, 1e-12);
}

// A case that tells the frame-to-base rotation from its inverse: with the
// TCP at the identity orientation, a motion along base +y turns the frame by
// +90 degrees about z, and a base-y displacement is an x displacement of the
// frame. A push along base y (= tool y here) is a push along frame x.
TEST(MotionForceFrame, RotationMapsFrameAxesToBaseAxes)
{
    URPose const start(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
    URPose const moved(0.4, 0.01, 0.3, 0.0, 0.0, 0.0);
    auto frame = motionFrameMovedTo(start, moved, Vec6(0.0, 10.0, 0.0, 0.0, 1.0, 0.0));
    ASSERT_TRUE(frame->active);
    Vector3d const r = frame->rotation.axis() * frame->rotation.angle();
    EXPECT_TRUE(r.isApprox(Vector3d(0.0, 0.0, kPi / 2), kTol)) << r.transpose();
    expectNear(frame->toForce(URPose(0.0, 0.1, 0.0, 0.0, 0.0, 0.0)),
               URPose(0.1, 0.0, 0.0, 0.0, 0.0, 0.0));
    expectNear(frame->toBase(URPose(0.1, 0.0, 0.0, 0.0, 0.0, 0.0)),
               URPose(0.0, 0.1, 0.0, 0.0, 0.0, 0.0));
    expectNear(frame->filteredWrench(), Vec6(2.0, 0.0, 0.0, 0.2, 0.0, 0.0), 1e-12);
}

// A motion nearly along the tool z axis cannot use the tool z axis: the
// frame keeps the y axis of the previous orientation (after a reset, the
// reset pose's), made orthogonal to the motion. When even that y axis lies
// along the motion, the axes are degenerate and the frame is the identity.
TEST(MotionForceFrame, MotionAlongToolZKeepsThePreviousYAxis)
{
    // Tool turned 90 degrees about z: tool y is base -x; tool z is base z.
    URPose const start(0.4, 0.0, 0.3, 0.0, 0.0, kPi / 2);
    // Mostly up, a little sideways: cos to tool z about 0.995.
    URPose const moved(0.4, 0.001, 0.31, 0.0, 0.0, kPi / 2);
    auto frame = motionFrameMovedTo(start, moved);
    ASSERT_TRUE(frame->active);
    Matrix3d const m = matrixOf(frame->rotation);
    Vector3d const x = Vector3d(0.0, 0.001, 0.01).normalized();
    EXPECT_TRUE(m.col(0).isApprox(x, kTol));
    // y: the previous y (base -x) is already orthogonal to the motion.
    EXPECT_TRUE(m.col(1).isApprox(Vector3d(-1, 0, 0), kTol)) << m;
    EXPECT_NEAR(m.determinant(), 1.0, kTol);

    // Tool z along base y, previous y along base y as well (identity at the
    // reset), motion along base y: no axis can be built.
    URPose const startY(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
    URPose const movedY(0.4, 0.01, 0.3, -kPi / 2, 0.0, 0.0);
    auto degenerate = motionFrameMovedTo(startY, movedY);
    EXPECT_TRUE(degenerate->active);
    EXPECT_TRUE(matrixOf(degenerate->rotation).isIdentity(kTol));
}

// Resets clear what they own and nothing else; an update at the reset pose
// does not define the motion frame, whatever the wrench.
TEST(ForceFrame, ResetsClearTheWrenchFilterAndKeepTheOrientation)
{
    Vec6 const w(10.0, 0.0, 0.0, 0.0, 0.0, 1.0);
    URPose const turned(0.1, 0.2, 0.3, 0.0, 0.0, 1.0);

    UR::ToolForceFrame tool;
    tool.update(w, identity(), turned);
    tool.reset(URPose());
    expectNear(tool.filteredWrench(), Vec6());
    expectNear(tool.filteredWrenchChange(), Vec6());
    EXPECT_TRUE(tool.active);
    EXPECT_TRUE(matrixOf(tool.rotation).isApprox(matrixOf(turned.angleAxis()), kTol));

    URPose const start(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
    auto motion = motionFrameMovedTo(start, URPose(0.4, 0.01, 0.3, 0.0, 0.0, 0.0), w);
    ASSERT_TRUE(motion->active);
    Matrix3d const before = matrixOf(motion->rotation);
    URPose const resetPose(0.5, 0.1, 0.2, kPi, 0.0, 0.0);
    motion->reset(resetPose);
    EXPECT_FALSE(motion->active);
    expectNear(motion->filteredWrench(), Vec6());
    EXPECT_TRUE(matrixOf(motion->rotation).isApprox(before, kTol));
    EXPECT_TRUE(matrixOf(motion->previousRotation).isApprox(matrixOf(resetPose.angleAxis()), kTol));
    EXPECT_EQ(motion->positionFilter.value[0], 0.5);
    EXPECT_EQ(motion->positionFilter.previousValue[1], 0.1);
    EXPECT_EQ(motion->positionFilter.value[2], 0.2);

    for (int k = 0; k < 10; ++k) {
        motion->update(w, resetPose.angleAxis(), resetPose);
    }
    EXPECT_FALSE(motion->active);
    expectNear(motion->filteredWrench(), Vec6());
}

// After the operator lets go while the TCP creeps (less than 0.1 mm per
// update), the defined frame keeps its axes but its filtered wrench still
// follows the wrench, so it decays and the node stops pushing.
TEST(MotionForceFrame, FilteredWrenchDecaysWhileCreepingAfterRelease)
{
    URPose pose(0.4, 0.0, 0.3, 0.0, 0.0, 0.0);
    UR::MotionForceFrame frame;
    frame.reset(pose);
    Vec6 const push(0.0, 10.0, 0.0, 0.0, 0.0, 0.0);
    for (int k = 0; k < 30; ++k) {
        pose[1] += 0.002; // 0.25 m/s along base y
        frame.update(push, pose.angleAxis(), pose);
    }
    ASSERT_TRUE(frame.active);
    EXPECT_NEAR(frame.filteredWrench()[0], 10.0, 0.02);
    Matrix3d const axes = matrixOf(frame.rotation);

    // Let the filtered position settle to a creep of 0.02 mm per update.
    for (int k = 1; k <= 60; ++k) {
        pose[1] += 0.00002;
        frame.update(Vec6(), pose.angleAxis(), pose);
    }
    EXPECT_TRUE(frame.active);
    EXPECT_TRUE(matrixOf(frame.rotation).isApprox(axes, kTol));
    EXPECT_LT(std::abs(frame.filteredWrench()[0]), 10.0 * std::pow(0.8, 60) * 1.0001);
    EXPECT_LT(frame.filteredWrenchChange()[0], 0.0);
}

} // namespace
