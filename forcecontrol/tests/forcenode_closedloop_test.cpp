// The force node configured as the server configures it, closed around a
// simulated UR5 G5 arm (nominal and calibrated model; targets reached
// exactly, or one cycle late through a first-order lag): pushes and torques
// move the TCP the way the operator pushes, within the speed caps and step
// limits, stop after release, and rigid and spring axes hold or return;
// nothing non-finite, no joint jump and no fault away from singularities.

#include "simulatedarm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using simarm::Response;
using simarm::Vec6;
using UR::URPose;
using Flags = fundamentals::VectorXd<bool, 6u>;

constexpr double kPi = 3.141592653589793;
constexpr double kDt = simarm::kDt;

struct Variant
{
    bool calibrated;
    Response response;
    std::string name() const
    {
        return std::string(calibrated ? "calibrated" : "nominal") +
               (response == Response::Exact ? ", exact" : ", delayed and lagging");
    }
};

std::vector<Variant> const kVariants = {
    {false, Response::Exact},
    {false, Response::DelayedLag},
    {true, Response::Exact},
    {true, Response::DelayedLag},
};

// Start configurations away from singularities: tool down, tool sideways,
// tool tilted.
std::vector<Vec6> const kStarts = {
    Vec6(0.0, -1.57, 1.57, -1.57, -1.57, 0.0),
    Vec6(0.6, -1.2, 1.9, -2.3, -1.2, 0.4),
    Vec6(-0.8, -1.7, 2.1, -1.6, -2.0, 1.0),
};

bool allFinite(Vec6 const& v)
{
    for (unsigned i = 0; i < 6; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

double angleBetween(URPose const& a, URPose const& b)
{
    return a.poseSubInSameFrame(b).tail<3>().norm();
}

double largestJointStep(Vec6 const& a, Vec6 const& b)
{
    double m = 0.0;
    for (unsigned i = 0; i < 6; ++i) {
        m = std::max(m, std::abs(a[i] - b[i]));
    }
    return m;
}

using WrenchFunction = std::function<Vec6(int cycle, URPose const& tcp)>;

// One run of the loop with its record, and the checks that hold in every
// run away from singularities and out-of-reach targets.
struct GuidedRun
{
    GuidedRun(Variant const& v, Vec6 const& start)
        : model(simarm::ur5(v.calibrated)), node(1, nullptr, model), arm(model, start, v.response),
          loop(node, arm)
    {
        simarm::configureAsServer(node);
    }

    void run(int cycles, WrenchFunction const& wrench)
    {
        for (int k = 0; k < cycles; ++k) {
            Vec6 const qBefore = arm.q;
            URPose const tcpBefore = arm.tcpPose();
            int const cycle = static_cast<int>(tcp.size());
            loop.cycle([&](URPose const& pose) { return wrench(cycle, pose); });
            URPose const target(loop.out.tcpPose);
            URPose const reference(loop.in.tcpPose); // all axes selected: the actual pose
            URPose const tcpAfter = arm.tcpPose();
            ASSERT_TRUE(allFinite(loop.out.q) && allFinite(loop.out.tcpPose)) << cycle;
            ASSERT_EQ(node.faultState, UR::ForceNode::NoFault) << cycle;
            largestJoint = std::max(largestJoint, largestJointStep(arm.q, qBefore));
            largestJoint = std::max(largestJoint, largestJointStep(loop.out.q, qBefore));
            speed.push_back((tcpAfter.head<3>() - tcpBefore.head<3>()).norm() / kDt);
            angularSpeed.push_back(angleBetween(tcpAfter, tcpBefore) / kDt);
            // The node's step from its last target, against the base-frame
            // limit of that cycle.
            URPose const lastTarget = targets.empty() ? tcpBefore : targets.back();
            double const referenceSpeed =
                references.empty()
                    ? 0.0
                    : (reference.head<3>() - references.back().head<3>()).norm() / kDt;
            double const allowed = std::min(std::max(2.0 * referenceSpeed, 0.3), 0.7) * kDt;
            largestStepExcess = std::max(
                largestStepExcess, (target.head<3>() - lastTarget.head<3>()).norm() - allowed);
            references.push_back(reference);
            targets.push_back(target);
            tcp.push_back(tcpAfter);
        }
    }

    std::shared_ptr<UR::Kinematics> model;
    UR::ForceNode node;
    simarm::Arm arm;
    simarm::Loop loop;
    std::vector<URPose> tcp;
    std::vector<URPose> targets;
    std::vector<URPose> references;
    std::vector<double> speed;
    std::vector<double> angularSpeed;
    double largestJoint = 0.0;
    double largestStepExcess = -1.0;
};

// The calibrated inverse is a Newton iteration that stops within 1e-5 of
// its target; the lagging arm interpolates joints, not poses, so its TCP
// may exceed the target's speed by a hair.
void expectCommonBounds(GuidedRun const& r)
{
    EXPECT_LT(r.largestJoint, 0.2);
    EXPECT_LE(r.largestStepExcess, r.model->isCalibrated() ? 1e-5 : 1e-9);
    for (double s : r.speed) {
        ASSERT_LE(s, 0.7 * 1.01);
    }
    for (double s : r.angularSpeed) {
        ASSERT_LE(s, 3.0 * 1.01);
    }
}

// After release at cycle `released`: below 1 mm/s within 0.5 s, and the
// TCP never goes back along `direction` by more than 1 mm.
void expectStopsAfterRelease(GuidedRun const& r, int released, Eigen::Vector3d const& direction)
{
    int const within = static_cast<int>(0.5 / kDt);
    ASSERT_GT(static_cast<int>(r.speed.size()), released + within);
    for (std::size_t k = released + within; k < r.speed.size(); ++k) {
        ASSERT_LT(r.speed[k], 0.001) << "cycle " << k;
    }
    double furthest = -1e9;
    for (std::size_t k = released; k < r.tcp.size(); ++k) {
        double const along = r.tcp[k].head<3>().dot(direction);
        furthest = std::max(furthest, along);
        ASSERT_GT(along, furthest - 0.001) << "cycle " << k;
    }
}

// A constant 10 N push along a base axis (turned into tool axes each cycle)
// moves the TCP along the push without turning it, at most at the cap,
// each step within the base-frame limit; after release the arm stops.
TEST(ForceNodeClosedLoop, PushAlongABaseAxisMovesAlongItAndStops)
{
    int const pushCycles = 30;
    int const releaseCycles = 70;
    for (auto const& v : kVariants) {
        for (std::size_t s = 0; s < kStarts.size(); ++s) {
            for (int axis = 0; axis < 3; ++axis) {
                // Both senses of every axis, spread over the starts.
                double const sign = ((axis + s) % 2 == 0) ? 1.0 : -1.0;
                SCOPED_TRACE(testing::Message() << v.name() << ", start " << s << ", axis " << axis
                                                << ", sign " << sign);
                GuidedRun r(v, kStarts[s]);
                URPose const start = r.arm.tcpPose();
                Vec6 push;
                push[axis] = 10.0 * sign;
                r.run(pushCycles + releaseCycles, [&](int k, URPose const& tcp) {
                    return k < pushCycles ? simarm::baseToTool(tcp, push) : Vec6();
                });
                Eigen::Vector3d const direction = Eigen::Vector3d::Unit(axis) * sign;
                Eigen::Vector3d const moved = r.tcp[pushCycles - 1].head<3>() - start.head<3>();
                EXPECT_GT(moved.norm(), 0.05);
                EXPECT_GT(moved.normalized().dot(direction), 0.98);
                for (auto const& p : r.tcp) {
                    ASSERT_LT(angleBetween(p, start), kPi / 180.0);
                }
                expectCommonBounds(r);
                expectStopsAfterRelease(r, pushCycles, direction);
            }
        }
    }
}

// A torque about the tool z axis turns the tool about that axis, with the
// torque's sense, at most at 3 rad/s, keeping the TCP in place.
TEST(ForceNodeClosedLoop, TorqueAboutToolZTurnsAboutIt)
{
    for (auto const& v : kVariants) {
        for (std::size_t s = 0; s < kStarts.size(); ++s) {
            for (double sign : {1.0, -1.0}) {
                SCOPED_TRACE(testing::Message()
                             << v.name() << ", start " << s << ", sign " << sign);
                GuidedRun r(v, kStarts[s]);
                URPose const start = r.arm.tcpPose();
                r.run(60, [&](int k, URPose const&) {
                    return k < 40 ? Vec6(0.0, 0.0, 0.0, 0.0, 0.0, 5.0 * sign) : Vec6();
                });
                // The turn seen in the start's tool axes.
                URPose const turn = URPose::poseTrans(URPose::poseInv(start), r.tcp.back());
                Eigen::Vector3d const r3 = turn.tail<3>();
                EXPECT_GT(r3.norm(), 0.005);
                EXPECT_GT(r3.z() * sign, 0.99 * r3.norm());
                EXPECT_LT((r.tcp.back().head<3>() - start.head<3>()).norm(), 1e-4);
                expectCommonBounds(r);
            }
        }
    }
}

// Rigid axes at 100 % keep the reference target: with x and y
// force-controlled and every other axis rigid, a wrench on all six axes
// moves the TCP only in the reference's x-y plane.
TEST(ForceNodeClosedLoop, RigidAxesKeepTheReference)
{
    for (bool calibrated : {false, true}) {
        for (std::size_t s = 0; s < kStarts.size(); ++s) {
            SCOPED_TRACE(testing::Message() << calibrated << ", start " << s);
            GuidedRun r({calibrated, Response::Exact}, kStarts[s]);
            UR::ForceNodeZOZudParameters p = r.node.zoZudParameters;
            p.setIsForceMode(Flags(true, true, false, false, false, false));
            p.setStiffness(Vec6(0.0, 0.0, 100.0, 100.0, 100.0, 100.0));
            r.node.setZOZudParameters(p);
            r.node.reset();
            URPose const start = r.arm.tcpPose();
            r.run(50, [](int, URPose const&) { return Vec6(6.0, -4.0, 8.0, 1.0, -1.0, 1.0); });
            URPose const d = URPose::poseTrans(URPose::poseInv(start), r.tcp.back());
            EXPECT_GT(std::hypot(d[0], d[1]), 0.05);
            double const tol = calibrated ? 1e-5 : 1e-9;
            for (auto const& pose : r.tcp) {
                URPose const e = URPose::poseTrans(URPose::poseInv(start), pose);
                ASSERT_LT(std::abs(e[2]), tol);
                ASSERT_LT(e.tail<3>().norm(), tol);
            }
        }
    }
}

// A spring axis (not force-controlled, 50 %) displaced 2 cm from the
// reference with no wrench returns without overshoot; under a constant push
// it settles at the spring's equilibrium (push x 0.5 / 50 N per m) or on
// its deviation limit, with the clamped state set.
TEST(ForceNodeClosedLoop, SpringAxisReturnsAndSettles)
{
    for (auto const& v : kVariants) {
        SCOPED_TRACE(v.name());
        auto springRun = [&](Vec6 const& startJoints, URPose const& reference, double push) {
            auto r = std::make_unique<GuidedRun>(v, startJoints);
            UR::ForceNodeZOZudParameters p = r->node.zoZudParameters;
            p.setIsForceMode(Flags(false, false, false, false, false, false));
            p.setStiffness(Vec6(100.0, 100.0, 50.0, 100.0, 100.0, 100.0));
            p.setMaxDisplacementHigh(Vec6(0.05, 0.05, 0.05, 0.05, 0.05, 0.05));
            p.setMaxDisplacementLow(Vec6(-0.05, -0.05, -0.05, -0.05, -0.05, -0.05));
            r->node.setZOZudParameters(p);
            r->node.reset();
            r->loop.reference = reference;
            r->run(150, [&](int, URPose const&) { return Vec6(0.0, 0.0, push, 0.0, 0.0, 0.0); });
            return r;
        };
        auto const model = simarm::ur5(v.calibrated);
        URPose const reference = model->getTcpPose(kStarts[0].data());
        auto along = [&](URPose const& pose) {
            return URPose::poseTrans(URPose::poseInv(reference), pose)[2];
        };

        URPose const displaced = URPose::poseTrans(reference, URPose(0, 0, 0.02, 0, 0, 0));
        Vec6 q = kStarts[0];
        ASSERT_NE(model->getInverseFromTcpPose(displaced, kStarts[0].data(), q.data(), 0.0), 0);
        auto back = springRun(q, reference, 0.0);
        double previous = 0.02;
        // One cycle late, the arm still follows the previous, further target
        // while the node already starts from where the arm is.
        double const reversal = v.response == Response::Exact ? 1e-12 : 0.001;
        for (auto const& pose : back->tcp) {
            double const e = along(pose);
            ASSERT_GE(e, -1e-6);
            ASSERT_LE(e, previous + reversal);
            previous = std::min(previous, e);
        }
        EXPECT_LT(std::abs(along(back->tcp.back())), 1e-4);
        EXPECT_EQ(back->node.clampedState[2], 0.0);

        struct Case
        {
            double push;
            double settle;
            double clamped;
        };
        for (Case const c : {Case{2.0, 0.02, 0.0}, Case{-2.0, -0.02, 0.0}, Case{10.0, 0.05, 1.0}}) {
            SCOPED_TRACE(c.push);
            auto pushed = springRun(kStarts[0], reference, c.push);
            EXPECT_NEAR(along(pushed->tcp.back()), c.settle, 2e-4);
            EXPECT_LT(pushed->speed.back(), 0.001);
            EXPECT_EQ(pushed->node.clampedState[2], c.clamped);
            EXPECT_EQ(pushed->node.integralDisplacement, Vec6());
        }
    }
}

// A force-controlled axis about the target pushed against its deviation
// limit does not wind up its integral: while the axis is clamped the
// integral stays at its last unclamped value, so it never grows beyond what
// holds the target on the limit (unchecked it would grow by 0.0002 m per
// cycle, past 0.05 m here).
TEST(ForceNodeClosedLoop, ClampedAxisDoesNotWindUp)
{
    GuidedRun r({false, Response::Exact}, kStarts[0]);
    UR::ForceNodeZOZudParameters p = r.node.zoZudParameters;
    p.isForceControlAboutActualPosition = false;
    p.setMaxDisplacementHigh(Vec6(0.02, 0.02, 0.02, 0.1, 0.1, 0.1));
    p.setMaxDisplacementLow(Vec6(-0.02, -0.02, -0.02, -0.1, -0.1, -0.1));
    r.node.setZOZudParameters(p);
    r.node.reset();
    URPose const start = r.arm.tcpPose();
    int clampedCycles = 0;
    for (int k = 0; k < 300; ++k) {
        // The reference target stays at the start.
        r.loop.in.q = r.arm.q;
        r.loop.in.tcpPose = r.arm.tcpPose().toVector6dDbl();
        r.loop.in.wrench = Vec6(10.0, 0.0, 0.0, 0.0, 0.0, 0.0);
        r.loop.out.q = r.arm.q;
        r.loop.out.tcpPose = start.toVector6dDbl();
        r.node.exec(r.loop.in, r.loop.out);
        r.arm.execute(r.loop.out.q);
        if (r.node.clampedState[0] != 0.0) {
            ++clampedCycles;
            ASSERT_EQ(r.node.integralDisplacement[0], r.node.lastUnclampedIntegralDisplacement[0]);
        }
        ASSERT_LE(r.node.integralDisplacement[0], 0.02 + 1e-12) << k;
        URPose const d = URPose::poseTrans(URPose::poseInv(start), r.arm.tcpPose());
        ASSERT_LE(d[0], 0.02 + 1e-9) << k;
    }
    EXPECT_GT(clampedCycles, 100);
    URPose const d = URPose::poseTrans(URPose::poseInv(start), r.arm.tcpPose());
    EXPECT_NEAR(d[0], 0.02, 1e-4);
}

// Without adaptation, the same physical push gives the same motion in the
// base frame and in the tool frame.
TEST(ForceNodeClosedLoop, BaseAndToolFramesAgree)
{
    for (auto const& v : kVariants) {
        for (std::size_t s = 0; s < kStarts.size(); ++s) {
            SCOPED_TRACE(testing::Message() << v.name() << ", start " << s);
            std::vector<URPose> paths[2];
            int i = 0;
            for (auto frame : {UR::ForceNodeZOZudParameters::BaseFrame,
                               UR::ForceNodeZOZudParameters::ToolFrame}) {
                GuidedRun r(v, kStarts[s]);
                UR::ForceNodeZOZudParameters p = r.node.zoZudParameters;
                p.isAdaptive = false;
                p.setForceControlFrameType(frame);
                r.node.setZOZudParameters(p);
                r.node.reset();
                Vec6 const push(1.5, -1.2, 1.6, 0.0, 0.0, 0.0);
                r.run(60, [&](int k, URPose const& tcp) {
                    return k < 40 ? simarm::baseToTool(tcp, push) : Vec6();
                });
                paths[i++] = r.tcp;
            }
            EXPECT_GT((paths[0].back().head<3>() - paths[0].front().head<3>()).norm(), 0.05);
            for (std::size_t k = 0; k < paths[0].size(); ++k) {
                ASSERT_LT((paths[0][k].head<3>() - paths[1][k].head<3>()).norm(), 1e-5) << k;
                ASSERT_LT(angleBetween(paths[0][k], paths[1][k]), 1e-5) << k;
            }
        }
    }
}

// A seeded sweep of pushes and twists from perturbed starts: everything
// finite, no fault, joint steps below 0.2 rad, speeds and steps within the
// caps, and the arm at rest 0.5 s after each release.
TEST(ForceNodeClosedLoop, RandomPushesStayBounded)
{
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> duration(8, 30);
    for (auto const& v : kVariants) {
        for (int c = 0; c < 6; ++c) {
            Vec6 start = kStarts[c % kStarts.size()];
            for (unsigned i = 0; i < 6; ++i) {
                start[i] += 0.25 * unit(rng);
            }
            Eigen::Vector3d force(unit(rng), unit(rng), unit(rng));
            force = force.normalized() * (5.0 + 10.0 * std::abs(unit(rng)));
            Eigen::Vector3d const torque(0.8 * unit(rng), 0.8 * unit(rng), 0.8 * unit(rng));
            int const push = duration(rng);
            SCOPED_TRACE(testing::Message() << v.name() << ", case " << c);
            GuidedRun r(v, start);
            Vec6 const wrench(force.x(), force.y(), force.z(), torque.x(), torque.y(), torque.z());
            r.run(push + 70, [&](int k, URPose const& tcp) {
                return k < push ? simarm::baseToTool(tcp, wrench) : Vec6();
            });
            expectCommonBounds(r);
            for (std::size_t k = push + 62; k < r.speed.size(); ++k) {
                ASSERT_LT(r.speed[k], 0.001) << k;
            }
        }
    }
}

// A push out of the arm's reach: once no inverse exists the node holds the
// actual joints with fault 1 instead of jumping; a NaN wrench on an arm at
// rest keeps it where it is.
TEST(ForceNodeClosedLoop, OutOfReachAndNaNWrenchHoldTheJoints)
{
    for (bool calibrated : {false, true}) {
        SCOPED_TRACE(calibrated);
        GuidedRun r({calibrated, Response::Exact}, kStarts[0]);
        int held = 0;
        for (int k = 0; k < 400 && held < 20; ++k) {
            Vec6 const q = r.arm.q;
            r.loop.cycle([](URPose const& tcp) {
                return simarm::baseToTool(tcp, Vec6(0.0, -15.0, 0.0, 0.0, 0.0, 0.0));
            });
            ASSERT_TRUE(allFinite(r.loop.out.q));
            ASSERT_LT(largestJointStep(r.loop.out.q, q), 0.2);
            if (r.node.faultState == UR::ForceNode::NoInverseKinematicsSolution &&
                r.loop.out.q == q) {
                ++held;
            }
        }
        EXPECT_EQ(held, 20);

        GuidedRun rest({calibrated, Response::Exact}, kStarts[1]);
        double const nan = std::numeric_limits<double>::quiet_NaN();
        double const inf = std::numeric_limits<double>::infinity();
        rest.run(30, [&](int, URPose const&) { return Vec6(nan, inf, nan, nan, -inf, nan); });
        EXPECT_LT(largestJointStep(rest.arm.q, kStarts[1]), 1e-9);
    }
}

// Pushing the arm up into its stretched elbow: near that singularity the
// inverse nearest to the actual joints changes branch (a step of more than
// 2 rad). With the server's singularity threshold of 0 the sensitivity
// fallback never acts; what bounds the step is the joint stage's own limit
// of 0.2 rad per cycle, which holds the actual joints with fault 1. A
// positive threshold holds them earlier, with fault 2.
TEST(ForceNodeClosedLoop, JointStepsStayBoundedNearASingularity)
{
    Vec6 const towardStretched(-0.8, -1.9, 1.4, -0.7, -2.0, 1.0);
    struct Case
    {
        double threshold;
        UR::ForceNode::FaultState fault;
    };
    for (auto const& v : kVariants) {
        for (Case const c : {Case{0.0, UR::ForceNode::NoInverseKinematicsSolution},
                             Case{0.15, UR::ForceNode::TooCloseToSingularity}}) {
            SCOPED_TRACE(testing::Message() << v.name() << ", threshold " << c.threshold);
            GuidedRun r(v, towardStretched);
            r.node.singularityThreshold = c.threshold;
            double largest = 0.0;
            int held = 0;
            for (int k = 0; k < 80; ++k) {
                Vec6 const q = r.arm.q;
                r.loop.cycle([](URPose const& tcp) {
                    return simarm::baseToTool(tcp, Vec6(0.0, 0.0, 10.0, 0.0, 0.0, 0.0));
                });
                ASSERT_TRUE(allFinite(r.loop.out.q));
                largest = std::max(largest, largestJointStep(r.loop.out.q, q));
                if (r.node.faultState != UR::ForceNode::NoFault && r.loop.out.q == q) {
                    ++held;
                }
            }
            EXPECT_LT(largest, 0.2);
            EXPECT_GT(held, 10);
            EXPECT_EQ(r.node.faultState, c.fault);
        }
    }
}

} // namespace
