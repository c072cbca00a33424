#pragma once

#include "exponentialfilter.h"
#include "firfilter.h"
#include "forceframe.h"
#include "forcenodezozudparameters.h"
#include "nodebase.h"
#include "range.h"
#include "urpose.h"
#include "vectorxd.h"

#include <Eigen/Geometry>

#include <map>
#include <memory>
#include <string>

namespace UR {

class Kinematics;
class PrimaryClient;

// The force-control node. Once per servo period `exec` turns the measured
// TCP wrench, the actual joints and the actual TCP pose into a new target
// TCP pose and the target joints that reach it:
//
//  1. the force frame takes the wrench (filtered, in its axes);
//  2. the filtered TCP velocity comes from the filtered joints and the
//     Jacobian;
//  3. while the frame is active, an admittance law moves the target: each
//     force-controlled axis moves with its (adapted) compliance gain times
//     the control wrench and its change, each spring axis is pulled toward
//     the caller's reference target, each rigid axis stays on it;
//  4. the target is bounded: deviation limits per axis around the
//     reference, a step limit per force-controlled axis, and base-frame
//     limits of the translation and rotation step;
//  5. the inverse kinematics near the actual joints gives the target joints
//     (continuous with the actual ones; held at them when the sensitivity
//     falls below singularityThreshold, or when a joint would step more
//     than __maxJointStepPerCycle), and the target pose is made the pose of
//     those joints.
//
// What the caller does each cycle: fill the input joints, pose and wrench;
// preset the output joints with the input joints and the output pose with
// the reference target the node is to start from; write
// zoZudParameters.targetTcpWrench; call exec; use the output joints and pose.
//
// Nothing non-finite that exec computes leaves it: non-finite wrench
// elements count as zero; non-finite input joints keep the last finite
// output joints (before the node has produced any since its construction or
// its last reset(), the caller's preset output is left as it is: the node
// never proposes joints nothing measured, nor an earlier motion's), and a
// non-finite input pose, reference target or computed target holds the
// input joints; each of these (non-finite wrench elements aside) records
// fault 1 (no inverse-kinematics solution) and restarts the law at the next
// cycle, which keeps the held joints. The fault is kept until another one is
// raised; each change writes one information line "Force node fault <n>:
// <text>".
//
// exec works on fixed-size values and allocates nothing (a change of
// faultState writes one log line). Only setForceFrameRotation allocates
// (one frame object). Single thread; the node owns its frame and points into
// its own members, so it cannot be copied.
class ForceNode : public NodeBase
{
public:
    using Vector6dDbl = fundamentals::VectorXd<double, 6u>;

    enum FaultState : int
    {
        NoFault = 0,
        NoInverseKinematicsSolution = 1,
        TooCloseToSingularity = 2,
    };

    static constexpr double __kPbase = 0.5;
    static constexpr double __kIntegralTarget = 0.02;
    static constexpr double __kIntegralActual = 0.0;
    static constexpr double __maxTranslationSpeedInEachForceControlledDirection = 0.3;
    static constexpr double __maxAngularSpeedInEachMomentControlledDirection = 0.6;
    static constexpr double __minimumModifiedMaxTranslationSpeed = 0.3;
    static constexpr double __minimumModifiedMaxAngularSpeed = 0.6;
    static Vector6dDbl const __stiffnessRealUnitsBase;
    static Vector6dDbl const __kSpringEffect;
    static fundamentals::Range<Vector6dDbl> const __stiffnessRealUnitsRange;
    // Largest loop gain of a spring axis, gain x __kSpringEffect x
    // stiffness percentage: below it the spring returns to the reference
    // without overshoot; above about 0.8 the law, which also acts on the
    // change of the spring force, oscillates and the speed limits turn that
    // into a lasting chatter.
    static constexpr double __springLoopGainMax = 0.2;
    // Largest joint step (rad) the joint stage hands out in one cycle, the
    // bound the hand-guiding robot program halts beyond. A larger one is the
    // inverse changing branch near a singularity or the edge of the
    // workspace: the actual joints are held with fault 1 instead.
    static constexpr double __maxJointStepPerCycle = 0.2;

    // The primary client is kept for the node's lifetime and not used (it
    // may be null); the kinematics model must not be.
    ForceNode(unsigned int id, std::shared_ptr<PrimaryClient> primaryClient,
              std::shared_ptr<Kinematics> kinematics);
    ~ForceNode() override;
    ForceNode(ForceNode const&) = delete;
    ForceNode& operator=(ForceNode const&) = delete;

    bool isForceNode() const override { return true; }
    // Both restart the law; the record is not read.
    void reset(NodeOutputs const& outputs) override;
    void onTcpOffsetChange(NodeOutputs const& outputs) override;
    // One control cycle.
    void exec(NodeInputs const& in, NodeOutputs& out) override;
    // The parameter record's JSON form.
    void toJson(QJsonObject& object) const override;
    // Fills a default record from the object, applies it whatever the
    // result, and returns the record's result.
    FromJsonErrorCode fromJson(QJsonObject const& object) override;
    using NodeBase::fromJson;
    using NodeBase::toJson;

    // Restarts the law: stiffness re-applied, integral and wrench memory
    // cleared, rotation references back to zero, the next cycle a first one,
    // and the last finite output joints forgotten, so that the node answers
    // any input as a new node with the same parameters would (faultState
    // stays).
    void reset();
    // Takes over the record, re-applies its stiffness and builds the frame
    // of its type; the node is not reset.
    void setZOZudParameters(ForceNodeZOZudParameters const& parameters);
    // False and nothing changed for an invalid type.
    bool setForceControlFrameType(ForceNodeZOZudParameters::FrameType type);
    // A new frame of the record's type (the current one stays for an invalid
    // type).
    void setForceFrameRotation();
    // Per-axis speed limits (m/s, rad/s) in force-controlled directions,
    // negatives and NaN counting as 0, times the current controlTimeStepSec.
    void setMaximumSpeedsInForceControlledDirections(Vector6dDbl const& speeds);
    // Clamped to [0, 10]; not above 0 (or NaN) gives 0.
    void setAmplificationFactor(double factor);
    // Stiffness percentages (read clamped to [0, 100], non-finite as 100) and
    // the gains derived from them.
    void setStiffnesses(Vector6dDbl const& percent);
    Vector6dDbl getAdaptedStiffnessPercentage() const;
    Vector6dDbl getAdaptedStiffnessPercentageFiltered() const;
    Vector6dDbl getStiffnessPercentage(Vector6dDbl const& gains) const;

    // Cycle stages, called by exec in this order.
    void computeFilteredTcpVelocity(NodeInputs const& in);
    URPose findTargetTcpPoseForForceControlInBaseFrame();
    URPose getPoseDisplacementForPositionControl();
    void updateAdaptedStiffness();
    Vector6dDbl findPoseDisplacementFromTcpTarget(URPose const& target);
    void imposeForceFramePositionLimits(Vector6dDbl& displacement);
    // About the actual position and outside the motion frame: the step since
    // the last target on force-controlled, unclamped axes within
    // maxDisplacementPerCycle, its translation and its rotation each scaled
    // as a whole (not clipped axis by axis, which would turn the motion away
    // from the push).
    void imposeForceFrameVelocityLimits();
    void imposeBaseFrameSpeedLimits(URPose const& reference);
    void updateVariablesThatDependOnClampedState();
    void findTargetJointPositions(NodeInputs const& in, NodeOutputs& out);

    // Element by element: value where mask is 0, else value clamped into
    // [low, high]; clamped[i] is 1.0 where a masked value changed (or is
    // NaN), else 0.0.
    static Vector6dDbl selectiveClamp(Vector6dDbl const& value, Vector6dDbl const& low,
                                      Vector6dDbl const& high, Vector6dDbl const& mask,
                                      Vector6dDbl& clamped);
    // Scale of a step of length d whose speed is min(max(a, b), c): below 1
    // only when the step is longer than that speed times controlTimeStepSec.
    double displacementFactor(double a, double b, double c, double d) const;
    // Each element clamped into [0, largest double]; NaN gives 0.
    static Vector6dDbl clampPositive(Vector6dDbl const& v);

    FaultState getFaultState() const { return faultState; }

    std::map<FaultState, std::string> faultStateMessages;
    std::shared_ptr<PrimaryClient> primaryClient;
    std::shared_ptr<Kinematics> kinematics;
    ForceNodeZOZudParameters zoZudParameters;
    std::unique_ptr<ForceFrame> forceFrame;
    Eigen::AngleAxis<double> positionControlRotationReference;
    Eigen::AngleAxis<double> displacementRotationReference;
    Vector6dDbl clampedState;
    Vector6dDbl springAxisMask;
    Vector6dDbl positionStiffnessPercentage;
    Vector6dDbl forceCompliancePercentage;
    URPose maxDisplacementPerCycle;
    double amplificationFactor;
    double singularityThreshold;
    Vector6dDbl admittanceGain;
    Vector6dDbl previousAdmittanceGain;
    double admittanceGainMinChange;
    double admittanceGainMaxChange;
    fundamentals::ExponentialFilter<Vector6dDbl> admittanceGainFilter;
    FaultState faultState;
    double controlTimeStepSec;
    double maxTranslationSpeed;
    double maxAngularSpeed;
    double wrenchChangeGainBase;
    double wrenchGain;
    double wrenchChangeGain;
    double kIntegral;
    Vector6dDbl integralDisplacement;
    Vector6dDbl lastUnclampedIntegralDisplacement;
    Vector6dDbl previousControlWrench;
    URPose actualTcpPose;
    URPose targetTcpPose;
    URPose* forceFramePose;
    URPose previousReferenceTcpPose;
    URPose lastTargetTcpPose;
    URPose forceFrameDeviation;
    Vector6dDbl filteredTcpVelocity;
    fundamentals::FIRFilter<Vector6dDbl, 5u> jointPositionFilter;
    bool firstCycle;

private:
    // Output joints held when the input joints are not finite: the last
    // finite output, once there is one (hasFiniteOutputJoints).
    Vector6dDbl lastFiniteOutputJoints;
    bool hasFiniteOutputJoints = false;
    // The input wrench with non-finite elements zeroed.
    Vector6dDbl entryWrench;

    void setFaultState(FaultState state);
    // Output joints and pose for a cycle that cannot run: the joints given,
    // the pose their forward kinematics, fault 1, and a restart of the law.
    void holdJoints(Vector6dDbl const& joints, NodeOutputs& out);
};

} // namespace UR
