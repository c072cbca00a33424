#pragma once

// Closed-loop test fixture of the force node: a simulated UR5 G5 arm (the
// project's kinematics model, nominal or with small calibration deltas)
// that executes each cycle's joint targets, either exactly or one cycle late
// through a first-order lag, and feeds back its joints and TCP pose. The
// loop drives the node the way the server does: inputs from the arm, the
// outputs preset with the actual joints and the reference target, one exec
// per servo period.

#include "forcenode.h"
#include "urkin.h"

#include <memory>

namespace simarm {

using Vec6 = fundamentals::VectorXd<double, 6u>;

constexpr double kDt = 0.008;

inline std::shared_ptr<UR::Kinematics> ur5(bool calibrated)
{
    auto model = std::make_shared<UR::Kinematics>(UR::RobotType::UR5, UR::RobotSubType::G5);
    if (calibrated) {
        UR::UrCalibration c;
        c.delta_a = Vec6(1e-4, -2e-4, 3e-4, 0.0, 1e-4, 0.0);
        c.delta_d = Vec6(2e-4, 0.0, -1e-4, 3e-4, 0.0, -2e-4);
        c.delta_alpha = Vec6(1e-4, 0.0, -1e-4, 2e-4, 0.0, 0.0);
        c.delta_theta = Vec6(-1e-4, 2e-4, 0.0, 0.0, 1e-4, -1e-4);
        model->setCalibration(c);
    }
    return model;
}

// The node as the server configures it: tool frame, every axis
// force-controlled at 0 % stiffness, adaptive, deviations +-15 about the
// actual position, 8 ms, singularity threshold 0, step speeds 5 m/s and
// 10 rad/s, caps 0.7 m/s and 3.0 rad/s; then reset.
inline void configureAsServer(UR::ForceNode& node)
{
    UR::ForceNodeZOZudParameters p;
    p.setForceControlFrameType(UR::ForceNodeZOZudParameters::ToolFrame);
    p.setIsForceMode(fundamentals::VectorXd<bool, 6u>(true, true, true, true, true, true));
    p.setStiffness(Vec6());
    p.setMaxDisplacementHigh(Vec6(15.0, 15.0, 15.0, 15.0, 15.0, 15.0));
    p.setMaxDisplacementLow(Vec6(-15.0, -15.0, -15.0, -15.0, -15.0, -15.0));
    p.isAdaptive = true;
    p.isForceControlAboutActualPosition = true;
    node.setZOZudParameters(p);
    node.controlTimeStepSec = kDt;
    node.singularityThreshold = 0.0;
    node.setMaximumSpeedsInForceControlledDirections(Vec6(5.0, 5.0, 5.0, 10.0, 10.0, 10.0));
    node.maxTranslationSpeed = 0.7;
    node.maxAngularSpeed = 3.0;
    node.reset();
}

enum class Response
{
    Exact,      // the targets are reached within the cycle
    DelayedLag, // reached one cycle late, through a first-order lag
};

class Arm
{
public:
    // Share of the remaining distance covered per cycle by the lag.
    static constexpr double kLagShare = 0.6;

    Arm(std::shared_ptr<UR::Kinematics> model, Vec6 const& start, Response response)
        : kinematics(std::move(model)), q(start), pending(start), response(response)
    {}

    UR::URPose tcpPose() const { return kinematics->getTcpPose(q.data()); }

    // One servo period with the targets of this cycle.
    void execute(Vec6 const& target)
    {
        if (response == Response::Exact) {
            q = target;
            return;
        }
        for (unsigned i = 0; i < 6; ++i) {
            q[i] += kLagShare * (pending[i] - q[i]);
        }
        pending = target;
    }

    std::shared_ptr<UR::Kinematics> kinematics;
    Vec6 q;
    Vec6 pending;
    Response response;
};

// The pose kept from `pose` on the selected axes only, the rest pinned to
// the reference (the server's reference target): the displacement of pose
// seen from reference, masked, put back onto reference.
inline UR::URPose keepSelected(UR::URPose const& pose, UR::URPose const& reference,
                               Vec6 const& selection)
{
    UR::URPose d = UR::URPose::poseTrans(UR::URPose::poseInv(reference), pose);
    for (int i = 0; i < 6; ++i) {
        d[i] *= selection[i];
    }
    return UR::URPose::poseTrans(reference, d);
}

// Runs the node against the arm. The wrench callback gives the wrench in
// tool axes for the actual TCP pose of the cycle.
class Loop
{
public:
    Loop(UR::ForceNode& node, Arm& arm) : node(node), arm(arm), reference(arm.tcpPose()) {}

    template <typename WrenchInToolAxes>
    void cycle(WrenchInToolAxes&& wrench)
    {
        UR::URPose const actual = arm.tcpPose();
        in.q = arm.q;
        in.tcpPose = actual.toVector6dDbl();
        in.wrench = wrench(actual);
        out.q = in.q;
        out.tcpPose = keepSelected(actual, reference, node.zoZudParameters.selection).toVector6dDbl();
        node.exec(in, out);
        arm.execute(out.q);
    }

    UR::ForceNode& node;
    Arm& arm;
    UR::URPose reference;
    UR::NodeBase::NodeInputs in;
    UR::NodeBase::NodeOutputs out;
};

// A wrench given in base axes (about the TCP), turned into the tool axes of
// the TCP pose.
inline Vec6 baseToTool(UR::URPose const& tcp, Vec6 const& baseWrench)
{
    Eigen::Vector6d w(baseWrench.data());
    Eigen::Vector6d const t = EigenHelper::expressWrenchInNewFrame(tcp.angleAxis(), w);
    return Vec6::fromArray(t.data());
}

} // namespace simarm
