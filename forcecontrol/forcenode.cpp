/*
 * Runs one admittance-control cycle per exec call. The chosen force frame filters the wrench, a
 * target pose is computed from the wrench, the position deviation and an integrator, the target is
 * limited in displacement and speed, and joints are solved by inverse kinematics. When an input or
 * a step is not finite, holdJoints outputs fixed joints and restarts the law. Stiffness
 * percentages from the ZOZud record map linearly onto per-axis admittance gains, which the
 * adaptive step moves within bounds each cycle. The frame object is replaced whenever the frame
 * type changes, and forceFramePose then points at actualTcpPose or targetTcpPose.
 */
#include "forcenode.h"

#include "baseforceframe.h"
#include "eigenhelper.h"
#include "motionforceframe.h"
#include "screw.h"
#include "toolforceframe.h"
#include "urkin.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <limits>

namespace UR {

namespace {

using Vector6dDbl = ForceNode::Vector6dDbl;

constexpr double kPi = 3.141592653589793;

// True only when all six components are finite; NaN and infinities each fail.
bool allFinite(Vector6dDbl const& v)
{
    for (unsigned int i = 0; i < 6u; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

Vector6dDbl uniform(double x)
{
    return Vector6dDbl(x, x, x, x, x, x);
}

Vector6dDbl toVector(URPose const& pose)
{
    return Vector6dDbl::fromArray(pose.data());
}

// A NaN or infinite wrench component, or target-wrench component, then adds no force instead of
// spreading through the law.
double finiteOrZero(double x)
{
    return std::isfinite(x) ? x : 0.0;
}

} // namespace

// Lowest admittance gain per axis, three translations then three rotations; the range's upper end
// is 30 times these, e.g. 0.03 for x.
Vector6dDbl const ForceNode::__stiffnessRealUnitsBase(0.001, 0.001, 0.001, 0.00001, 0.00001,
                                                      0.00001);
// Weights the position-stiffness percentage in the spring term of a non-selected axis; rotations
// weigh 100 times the translations.
Vector6dDbl const ForceNode::__kSpringEffect(1.0, 1.0, 1.0, 100.0, 100.0, 100.0);
fundamentals::Range<Vector6dDbl> const
    ForceNode::__stiffnessRealUnitsRange(ForceNode::__stiffnessRealUnitsBase,
                                         ForceNode::__stiffnessRealUnitsBase * 30.0);

// Starts in the base frame with identity rotation references, gains at their lower bounds and
// forceFramePose on the actual pose. The joint filter's five weights sum to 1.
ForceNode::ForceNode(unsigned int id, std::shared_ptr<PrimaryClient> primary,
                     std::shared_ptr<Kinematics> model)
    : NodeBase(id), primaryClient(std::move(primary)), kinematics(std::move(model)),
      forceFrame(std::make_unique<BaseForceFrame>()),
      positionControlRotationReference(0.0, Eigen::Vector3d::UnitX()),
      displacementRotationReference(0.0, Eigen::Vector3d::UnitX()), amplificationFactor(1.0),
      singularityThreshold(0.0), admittanceGain(__stiffnessRealUnitsBase),
      previousAdmittanceGain(__stiffnessRealUnitsBase), admittanceGainMinChange(-1.0),
      admittanceGainMaxChange(0.3), admittanceGainFilter(0.98, __stiffnessRealUnitsBase),
      faultState(NoFault), controlTimeStepSec(0.008), maxTranslationSpeed(1.5),
      maxAngularSpeed(kPi), wrenchChangeGainBase(1.0), wrenchGain(__kPbase), wrenchChangeGain(1.0),
      kIntegral(0.0), forceFramePose(&actualTcpPose),
      jointPositionFilter(fundamentals::VectorXd<double, 5u>(0.125, 0.25, 0.25, 0.25, 0.125)),
      firstCycle(true)
{
    // With the default record no axis is force-controlled and the compliance
    // percentages are still zero: the gains start at their lower bounds.
    reset();
    faultState = NoFault;
    // These are read by the next setStiffnesses on the axes it does not overwrite; the gains
    // already computed stay as reset() left them.
    forceCompliancePercentage = uniform(ForceNodeZOZudParameters::__stiffnessRange.max);
    positionStiffnessPercentage = uniform(ForceNodeZOZudParameters::__stiffnessRange.max);
    // Also sets wrenchGain and wrenchChangeGain from the factor.
    setAmplificationFactor(1.0);
    singularityThreshold = 0.0;
    double const v = __maxTranslationSpeedInEachForceControlledDirection;
    double const w = __maxAngularSpeedInEachMomentControlledDirection;
    // Stored as per-cycle displacements; with the 0.008 s step, a speed of 0.1 m/s allows 0.0008 m
    // per cycle.
    setMaximumSpeedsInForceControlledDirections(Vector6dDbl(v, v, v, w, w, w));
    maxTranslationSpeed = 1.5;
    maxAngularSpeed = kPi;
    // The texts that setFaultState logs for each state.
    faultStateMessages = {
        {NoFault, "no fault."},
        {NoInverseKinematicsSolution, "no inverse kinematics solution was found."},
        {TooCloseToSingularity, "the robot is too close to a singularity."},
    };
}

ForceNode::~ForceNode() = default;

// The outputs are not read; a full restart of the law is done.
void ForceNode::reset(NodeOutputs const&)
{
    reset();
}

void ForceNode::onTcpOffsetChange(NodeOutputs const& outputs)
{
    reset(outputs);
}

// Gains come from the record's stiffness and the integral gain from the control mode. The
// integrator and rotation references are cleared, and firstCycle makes the next exec reseed the
// filters and stored poses.
void ForceNode::reset()
{
    setStiffnesses(zoZudParameters.stiffness);
    kIntegral =
        zoZudParameters.isForceControlAboutActualPosition ? __kIntegralActual : __kIntegralTarget;
    integralDisplacement = Vector6dDbl();
    lastUnclampedIntegralDisplacement = Vector6dDbl();
    previousControlWrench = Vector6dDbl();
    positionControlRotationReference = Eigen::AngleAxis<double>(0.0, Eigen::Vector3d::UnitX());
    displacementRotationReference = Eigen::AngleAxis<double>(0.0, Eigen::Vector3d::UnitX());
    firstCycle = true;
    // A new motion holds nothing of the previous one: until it produces a
    // finite output, non-finite joints leave the caller's preset as they do
    // on a new node.
    lastFiniteOutputJoints = Vector6dDbl();
    hasFiniteOutputJoints = false;
}

void ForceNode::exec(NodeInputs const& in, NodeOutputs& out)
{
    // Non-finite measured joints: repeat the last joints this motion output, or, when there are
    // none, fault and restart.
    if (!allFinite(in.q)) {
        if (hasFiniteOutputJoints) {
            holdJoints(lastFiniteOutputJoints, out);
            return;
        }
        // No joints measured or proposed yet: nothing to hold. The caller's
        // preset output stays (its copy of these joints, which no sender
        // can encode), so the arm gets no target.
        out.cycleFlag = false;
        setFaultState(NoInverseKinematicsSolution);
        reset();
        return;
    }
    // Without finite actual and preset TCP poses no law step can run, so the measured joints are
    // held.
    if (!allFinite(in.tcpPose) || !allFinite(out.tcpPose)) {
        holdJoints(in.q, out);
        return;
    }
    for (unsigned int i = 0; i < 6u; ++i) {
        entryWrench[i] = finiteOrZero(in.wrench[i]);
    }

    actualTcpPose = URPose(in.tcpPose);
    targetTcpPose = URPose(out.tcpPose);
    // The preset target, kept before the law changes targetTcpPose; it gives the reference speed
    // for the base-frame limit and becomes previousReferenceTcpPose on success.
    URPose const reference = targetTcpPose;

    // Seeding the previous reference with this one makes the first reference speed zero. The first
    // step is measured from the actual pose, and both filters start from the current values.
    if (firstCycle) {
        previousReferenceTcpPose = reference;
        lastTargetTcpPose = actualTcpPose;
        forceFrame->reset(*forceFramePose);
        jointPositionFilter.reset(in.q);
        firstCycle = false;
    }

    // The frame is updated first; computeFilteredTcpVelocity then reads its rotation.
    forceFrame->update(entryWrench, actualTcpPose.angleAxis(), *forceFramePose);
    computeFilteredTcpVelocity(in);

    // An inactive frame skips the law: the target stays the preset, limited only by the base-frame
    // speed.
    if (forceFrame->active) {
        URPose const lawTarget = findTargetTcpPoseForForceControlInBaseFrame();
        Vector6dDbl displacement = findPoseDisplacementFromTcpTarget(lawTarget);
        imposeForceFramePositionLimits(displacement);
        imposeForceFrameVelocityLimits();
    }
    imposeBaseFrameSpeedLimits(reference);
    // Reads clampedState from imposeForceFramePositionLimits; when the frame is inactive, the
    // state left by the last active cycle is used.
    updateVariablesThatDependOnClampedState();

    if (!targetTcpPose.allFinite()) {
        holdJoints(in.q, out);
        return;
    }
    findTargetJointPositions(in, out);
    // findTargetJointPositions replaces targetTcpPose with the forward kinematics of out.q, so the
    // pose is checked again.
    if (!allFinite(out.q) || !targetTcpPose.allFinite()) {
        holdJoints(in.q, out);
        return;
    }
    // Only a fully finite cycle updates the stored poses and the joints held on a later non-finite
    // input.
    out.tcpPose = toVector(targetTcpPose);
    previousReferenceTcpPose = reference;
    lastTargetTcpPose = targetTcpPose;
    lastFiniteOutputJoints = out.q;
    hasFiniteOutputJoints = true;
    out.cycleFlag = false;
}

// Outputs the given joints with their forward-kinematic pose, reports NoInverseKinematicsSolution
// and restarts the law.
void ForceNode::holdJoints(Vector6dDbl const& joints, NodeOutputs& out)
{
    out.q = joints;
    targetTcpPose = kinematics->getTcpPose(joints.data());
    out.tcpPose = toVector(targetTcpPose);
    out.cycleFlag = false;
    setFaultState(NoInverseKinematicsSolution);
    // reset() clears the stored output joints, so the held ones are recorded after it.
    reset();
    // The held joints are this motion's output: the restart of the law
    // keeps them for the next non-finite cycle.
    lastFiniteOutputJoints = joints;
    hasFiniteOutputJoints = true;
}

// Logs only on a change of state, so a fault repeated every cycle is logged once.
void ForceNode::setFaultState(FaultState state)
{
    if (state == faultState) {
        return;
    }
    faultState = state;
    qInfo("Force node fault %d: %s", static_cast<int>(state), faultStateMessages[state].c_str());
}

// The change of the filtered joints over one control step gives joint speeds, e.g. 0.0008 rad
// gives 0.1 rad/s. The Jacobian at the measured joints maps these to a TCP twist.
void ForceNode::computeFilteredTcpVelocity(NodeInputs const& in)
{
    jointPositionFilter.filter(in.q);
    Vector6dDbl const dq =
        (jointPositionFilter.value - jointPositionFilter.previousValue) / controlTimeStepSec;
    Kinematics::Matrix6dRowMajor const J = kinematics->jacobian(in.q.data());
    Eigen::Vector6d const v = J * Eigen::Map<Eigen::Matrix<double, 6, 1> const>(dq.data());
    // Both halves turned into the frame's axes (R^T v); unlike a rotation
    // vector taken through a quaternion, an angular speed above pi keeps its
    // sense.
    Eigen::Vector6d const inFrame = EigenHelper::expressWrenchInNewFrame(forceFrame->rotation, v);
    filteredTcpVelocity = Vector6dDbl::fromArray(inFrame.data());
}

URPose ForceNode::findTargetTcpPoseForForceControlInBaseFrame()
{
    // The deviation of the target from the actual pose, in frame axes; the position-control term c
    // is this deviation with its rotation made continuous.
    forceFrameDeviation = forceFrame->toForce(targetTcpPose.poseSubInSameFrame(actualTcpPose));
    Vector6dDbl const c = toVector(getPoseDisplacementForPositionControl());
    Vector6dDbl const& f = forceFrame->filteredWrench();
    double const P = ForceNodeZOZudParameters::__stiffnessRange.max;
    Vector6dDbl const& selection = zoZudParameters.selection;

    // Per axis, a selected one feeds its filtered wrench plus the record's target wrench. A
    // non-selected axis below P also gets a spring term __kSpringEffect·p on c, and its wrench is
    // scaled by 1 − p/P. For x at p = P/2 this gives X = (P/2)·c + f/2; at p = P it gives X = 0.
    Vector6dDbl X;
    Vector6dDbl w;
    for (unsigned int i = 0; i < 6u; ++i) {
        double const s = selection[i];
        double const n = (s == 0.0) ? 1.0 : 0.0;
        double const p = positionStiffnessPercentage[i];
        w[i] = f[i] + s * finiteOrZero(zoZudParameters.targetTcpWrench[i]);
        springAxisMask[i] = (p < P && n != 0.0) ? 1.0 : 0.0;
        double const m = springAxisMask[i];
        X[i] = s * w[i] + (m * (__kSpringEffect[i] * p)) * c[i] + w[i] * (n * (1.0 - p / P));
    }

    // Adapted here, after this cycle's springAxisMask is set and before the gains are used.
    updateAdaptedStiffness();

    // A proportional term on X plus a change term on X's difference from last cycle, scaled by the
    // gain, plus the integrator. E.g. gain 0.001, X 10, previous 8, change gain 1: D = 0.001·(2 +
    // 10·wrenchGain) + integral.
    Vector6dDbl D;
    for (unsigned int i = 0; i < 6u; ++i) {
        double const u = (X[i] - previousControlWrench[i]) * wrenchChangeGain + X[i] * wrenchGain;
        previousControlWrench[i] = X[i];
        D[i] = admittanceGain[i] * u + integralDisplacement[i];
    }

    URPose displacement(D);
    // About the target position, the selected axes start from the target's deviation from actual,
    // so the law displaces from the target; the other axes still start from actual.
    if (!zoZudParameters.isForceControlAboutActualPosition) {
        Vector6dDbl v;
        for (unsigned int i = 0; i < 6u; ++i) {
            v[i] = (selection[i] != 0.0) ? forceFrameDeviation[i] : 0.0;
        }
        displacement = URPose(v).poseAddInSameFrame(URPose(D));
    }
    URPose const result = actualTcpPose.poseAddInSameFrame(forceFrame->toBase(displacement));

    // Advanced after the result is built, so it acts from the next cycle; only selected axes
    // accumulate, by gain·w·kIntegral.
    for (unsigned int i = 0; i < 6u; ++i) {
        integralDisplacement[i] += (admittanceGain[i] * (selection[i] * w[i])) * kIntegral;
    }
    return result;
}

URPose ForceNode::getPoseDisplacementForPositionControl()
{
    URPose c = forceFrameDeviation;
    // Uses the reference stored across cycles, which reset sets back to the identity.
    EigenHelper::imposeRotationContinuity(positionControlRotationReference, c.data());
    return c;
}

void ForceNode::updateAdaptedStiffness()
{
    Vector6dDbl const dF = forceFrame->filteredWrenchChange();
    for (unsigned int i = 0; i < 6u; ++i) {
        double const base = __stiffnessRealUnitsBase[i];
        double const lo = __stiffnessRealUnitsRange.min[i];
        double const hi = __stiffnessRealUnitsRange.max[i];
        // Candidate gain: TCP displacement this cycle per unit change of filtered wrench, with a
        // tiny floor on the divisor so a steady wrench gives no division by zero.
        double const candidate = (std::abs(filteredTcpVelocity[i]) * controlTimeStepSec) /
                                 std::max(std::abs(dF[i]), EigenHelper::kSmallestNormal);
        double a = previousAdmittanceGain[i];
        // A non-finite candidate (a non-finite velocity) tells nothing about
        // the axis: the gain stays.
        if (std::isfinite(candidate)) {
            double const lower = base * admittanceGainMinChange + previousAdmittanceGain[i];
            double const upper = base * admittanceGainMaxChange + previousAdmittanceGain[i];
            // Steps are held within −1 and +0.3 base steps of the last gain, then within the
            // range. E.g. base 0.001, last 0.002, candidate 0.01: the upper bound 0.0023 wins, and
            // it lies inside [0.001, 0.03].
            a = std::min(std::max(candidate, lower), upper);
            a = std::min(std::max(a, lo), hi);
        }
        // The candidate of a spring axis measures the spring's own motion,
        // not the operator's: keep its loop gain where the spring is stable.
        double const spring = __kSpringEffect[i] * positionStiffnessPercentage[i];
        if (springAxisMask[i] != 0.0 && spring > 0.0) {
            // The cap is __springLoopGainMax divided by the spring weight, never below the range's
            // lower end.
            a = std::min(a, std::max(__springLoopGainMax / spring, lo));
        }
        // Selected axes keep their set gain unless adaptation is on; non-selected axes always take
        // the computed value.
        if (zoZudParameters.isAdaptive || zoZudParameters.selection[i] == 0.0) {
            admittanceGain[i] = a;
        }
    }
}

void ForceNode::updateVariablesThatDependOnClampedState()
{
    for (unsigned int i = 0; i < 6u; ++i) {
        double g;
        // A clamped axis may not raise its gain this cycle, and its integrator goes back to the
        // last unclamped value, so neither builds up while held at a limit.
        if (clampedState[i] != 0.0) {
            g = (admittanceGain[i] > previousAdmittanceGain[i]) ? previousAdmittanceGain[i]
                                                                : admittanceGain[i];
            integralDisplacement[i] = lastUnclampedIntegralDisplacement[i];
        } else {
            g = admittanceGain[i];
            lastUnclampedIntegralDisplacement[i] = integralDisplacement[i];
        }
        admittanceGain[i] = g;
        // This is the base of the next cycle's step bounds in updateAdaptedStiffness.
        previousAdmittanceGain[i] = g;
    }
    // In this code the filtered gains feed only getAdaptedStiffnessPercentageFiltered.
    admittanceGainFilter.filter(admittanceGain);
}

Vector6dDbl ForceNode::findPoseDisplacementFromTcpTarget(URPose const& target)
{
    Vector6dDbl moving;
    for (unsigned int i = 0; i < 6u; ++i) {
        // An axis moves when it is selected or acts as a spring; the others get no displacement.
        moving[i] = (springAxisMask[i] != 0.0 || zoZudParameters.selection[i] != 0.0) ? 1.0 : 0.0;
    }
    Vector6dDbl result;
    // In the tool frame, axes are zeroed in the current target's own axes, and the kept motion is
    // then re-expressed in frame axes; other frames zero the frame-axis difference directly.
    if (zoZudParameters.frameType == ForceNodeZOZudParameters::ToolFrame) {
        URPose r = URPose::poseTrans(URPose::poseInv(targetTcpPose), target);
        for (int i = 0; i < 6; ++i) {
            if (moving[i] == 0.0) {
                r[i] = 0.0;
            }
        }
        URPose const Q = URPose::poseTrans(targetTcpPose, r);
        result = toVector(forceFrame->toForce(Q.poseSubInSameFrame(targetTcpPose)));
    } else {
        URPose const e =
            forceFrame->toForce(target).poseSubInSameFrame(forceFrame->toForce(targetTcpPose));
        for (unsigned int i = 0; i < 6u; ++i) {
            result[i] = (moving[i] != 0.0) ? e[i] : 0.0;
        }
    }
    return result;
}

void ForceNode::imposeForceFramePositionLimits(Vector6dDbl& displacement)
{
    EigenHelper::imposeRotationContinuity(displacementRotationReference, displacement.data());
    Vector6dDbl moving;
    for (unsigned int i = 0; i < 6u; ++i) {
        moving[i] = (zoZudParameters.selection[i] != 0.0 || springAxisMask[i] != 0.0) ? 1.0 : 0.0;
    }
    // Moving axes are clamped to the record's low and high displacement, and clampedState records
    // which ones were clamped.
    displacement = selectiveClamp(displacement, zoZudParameters.maxDisplacementLow,
                                  zoZudParameters.maxDisplacementHigh, moving, clampedState);
    targetTcpPose = targetTcpPose.poseAddInSameFrame(forceFrame->toBase(URPose(displacement)));
}

void ForceNode::imposeForceFrameVelocityLimits()
{
    // Applies only when controlling about the actual position and not in the motion frame.
    if (!zoZudParameters.isForceControlAboutActualPosition ||
        zoZudParameters.frameType == ForceNodeZOZudParameters::MotionFrame) {
        return;
    }
    // The step from last cycle's output to the new target, in frame axes.
    Vector6dDbl step =
        toVector(forceFrame->toForce(targetTcpPose.poseSubInSameFrame(lastTargetTcpPose)));
    Vector6dDbl mask;
    for (unsigned int i = 0; i < 6u; ++i) {
        // Only selected, unclamped axes are speed-limited; the others pass unchanged.
        mask[i] = (zoZudParameters.selection[i] != 0.0 && clampedState[i] == 0.0) ? 1.0 : 0.0;
    }
    // Each masked axis within its limit, the translation and the rotation
    // each scaled as a whole, so that the step keeps the direction of the
    // push; an axis without speed (limit 0) does not move.
    double factor[2] = {1.0, 1.0};
    // E.g. limits 0.001 with steps x 0.004 and y 0.002: the translation factor becomes 0.25,
    // giving x 0.001 and y 0.0005.
    for (unsigned int i = 0; i < 6u; ++i) {
        double const limit = maxDisplacementPerCycle[i];
        if (mask[i] == 0.0) {
            continue;
        }
        if (!(limit > 0.0)) {
            step[i] = 0.0;
        } else if (std::abs(step[i]) > limit) {
            factor[i / 3] = std::min(factor[i / 3], limit / std::abs(step[i]));
        }
    }
    for (unsigned int i = 0; i < 6u; ++i) {
        if (mask[i] != 0.0) {
            step[i] *= factor[i / 3];
        }
    }
    targetTcpPose = lastTargetTcpPose.poseAddInSameFrame(forceFrame->toBase(URPose(step)));
}

// Clamps a to [b, c], with c winning when b > c, and times the step gives the largest move m;
// returns the scale that brings length d down to m. E.g. a 0.2, b 0.05, c 1.5, step 0.008 gives m
// 0.0016, and d 0.004 gives 0.4.
double ForceNode::displacementFactor(double a, double b, double c, double d) const
{
    double const m = std::min(std::max(a, b), c) * controlTimeStepSec;
    return (d > m) ? m / d : 1.0;
}

void ForceNode::imposeBaseFrameSpeedLimits(URPose const& reference)
{
    Eigen::Twist const previousSpeed(reference.poseSubInSameFrame(previousReferenceTcpPose) /
                                     controlTimeStepSec);
    URPose step = targetTcpPose.poseSubInSameFrame(lastTargetTcpPose);
    double const t = step.head<3>().norm();
    // The limit is twice the reference's own speed, kept at least the minimum modified speed and
    // at most maxTranslationSpeed; a zero step keeps factor 1.
    step.head<3>() *= displacementFactor(
        2.0 * previousSpeed.speed(), __minimumModifiedMaxTranslationSpeed, maxTranslationSpeed, t);
    double const r = step.tail<3>().norm();
    // The same rule for the rotation part, against maxAngularSpeed.
    step.tail<3>() *= displacementFactor(2.0 * previousSpeed.angularSpeed(),
                                         __minimumModifiedMaxAngularSpeed, maxAngularSpeed, r);
    targetTcpPose = lastTargetTcpPose.poseAddInSameFrame(step);
}

void ForceNode::findTargetJointPositions(NodeInputs const& in, NodeOutputs& out)
{
    // The model leaves its output alone when it finds no solution: start
    // from the actual joints rather than from the caller's preset.
    out.q = in.q;
    int const ok =
        kinematics->getInverseFromTcpPose(targetTcpPose, in.q.data(), out.q.data(), in.q[5]);
    // A zero return is a fault, but out.q still holds in.q, so the checks below run on the
    // measured joints.
    if (ok == 0) {
        setFaultState(NoInverseKinematicsSolution);
    }
    EigenHelper::imposeRevolutionContinuity(in.q.data(), out.q.data(), 6u);
    for (unsigned int i = 0; i < 6u; ++i) {
        // A joint moving more than __maxJointStepPerCycle, or by a NaN difference, drops the whole
        // solution for the measured joints.
        if (!(std::abs(out.q[i] - in.q[i]) <= __maxJointStepPerCycle)) {
            out.q = in.q;
            setFaultState(NoInverseKinematicsSolution);
            break;
        }
    }
    Kinematics::Matrix6dRowMajor const J = kinematics->jacobian(out.q.data());
    double const sensitivity = kinematics->sensitivityWorstCase(J);
    // With the constructor's threshold of 0 this triggers only for a negative sensitivity.
    if (singularityThreshold > sensitivity) {
        out.q = in.q;
        setFaultState(TooCloseToSingularity);
    }
    // The target becomes the pose the output joints reach, so the stored poses match what is
    // commanded.
    targetTcpPose = kinematics->getTcpPose(out.q.data());
}

Vector6dDbl ForceNode::selectiveClamp(Vector6dDbl const& value, Vector6dDbl const& low,
                                      Vector6dDbl const& high, Vector6dDbl const& mask,
                                      Vector6dDbl& clamped)
{
    Vector6dDbl result;
    for (unsigned int i = 0; i < 6u; ++i) {
        // With low above high, high wins.
        double const c = std::min(std::max(value[i], low[i]), high[i]);
        if (mask[i] == 0.0) {
            result[i] = value[i];
            clamped[i] = 0.0;
        } else {
            result[i] = c;
            // A NaN value stays NaN through the clamp and counts as clamped.
            clamped[i] = (value[i] != c || std::isnan(value[i])) ? 1.0 : 0.0;
        }
    }
    return result;
}

Vector6dDbl ForceNode::clampPositive(Vector6dDbl const& v)
{
    Vector6dDbl result;
    for (unsigned int i = 0; i < 6u; ++i) {
        double const x = v[i];
        // Non-positive and NaN values become 0, and infinity becomes the largest finite double, so
        // a limit times the step stays finite.
        result[i] = (x > 0.0) ? std::min(x, std::numeric_limits<double>::max()) : 0.0;
    }
    return result;
}

void ForceNode::setMaximumSpeedsInForceControlledDirections(Vector6dDbl const& speeds)
{
    // A zero entry keeps that axis still in imposeForceFrameVelocityLimits.
    maxDisplacementPerCycle = URPose(clampPositive(speeds) * controlTimeStepSec);
}

void ForceNode::setAmplificationFactor(double factor)
{
    // The factor is limited to [0, 10], with NaN taken as 0.
    if (!(factor > 0.0)) {
        amplificationFactor = 0.0;
    } else if (factor < 10.0) {
        amplificationFactor = factor;
    } else {
        amplificationFactor = 10.0;
    }
    wrenchGain = __kPbase * amplificationFactor;
    wrenchChangeGain = amplificationFactor * wrenchChangeGainBase;
}

void ForceNode::setStiffnesses(Vector6dDbl const& percent)
{
    zoZudParameters.setStiffness(percent);
    // The record's stored values, so that the motion frame's axis 0 stays at
    // 100 %; out-of-range and non-finite percentages are read by the
    // record's rule.
    Vector6dDbl const stored =
        ForceNodeZOZudParameters::effectiveStiffness(zoZudParameters.stiffness);
    double const P = ForceNodeZOZudParameters::__stiffnessRange.max;
    double const P0 = ForceNodeZOZudParameters::__stiffnessRange.min;
    // A selected axis sets compliance P − stiffness, a non-selected one its position stiffness;
    // compliance then maps linearly from P0..P onto the gain range. Mid-range compliance gives
    // 0.0155 for x.
    for (unsigned int i = 0; i < 6u; ++i) {
        if (zoZudParameters.selection[i] == 0.0) {
            positionStiffnessPercentage[i] = stored[i];
        } else {
            forceCompliancePercentage[i] = P - stored[i];
        }
        double const lo = __stiffnessRealUnitsRange.min[i];
        double const hi = __stiffnessRealUnitsRange.max[i];
        double const g = lo + (forceCompliancePercentage[i] / (P - P0)) * (hi - lo);
        admittanceGain[i] = std::min(std::max(g, lo), hi);
    }
    // Previous gain and filter restart from the set gains, so adaptation starts there.
    previousAdmittanceGain = admittanceGain;
    admittanceGainFilter.reset(admittanceGain);
}

Vector6dDbl ForceNode::getStiffnessPercentage(Vector6dDbl const& gains) const
{
    double const P = ForceNodeZOZudParameters::__stiffnessRange.max;
    double const P0 = ForceNodeZOZudParameters::__stiffnessRange.min;
    Vector6dDbl result;
    for (unsigned int i = 0; i < 6u; ++i) {
        double const lo = __stiffnessRealUnitsRange.min[i];
        double const hi = __stiffnessRealUnitsRange.max[i];
        // The inverse of setStiffnesses' mapping: x at 0.0155 reports (P + P0)/2. Non-selected
        // axes report P.
        result[i] = (zoZudParameters.selection[i] != 0.0)
                        ? P - ((gains[i] - lo) / (hi - lo)) * (P - P0)
                        : P;
    }
    return result;
}

Vector6dDbl ForceNode::getAdaptedStiffnessPercentage() const
{
    return getStiffnessPercentage(admittanceGain);
}

Vector6dDbl ForceNode::getAdaptedStiffnessPercentageFiltered() const
{
    return getStiffnessPercentage(admittanceGainFilter.value);
}

void ForceNode::setZOZudParameters(ForceNodeZOZudParameters const& parameters)
{
    zoZudParameters = parameters;
    // The gains are recomputed and the frame is replaced, but the integrator and rotation
    // references are not reset here.
    setStiffnesses(zoZudParameters.stiffness);
    setForceFrameRotation();
}

bool ForceNode::setForceControlFrameType(ForceNodeZOZudParameters::FrameType type)
{
    // The frame is rebuilt only when the record accepts the type.
    if (!zoZudParameters.setForceControlFrameType(type)) {
        return false;
    }
    setForceFrameRotation();
    return true;
}

void ForceNode::setForceFrameRotation()
{
    // Each call makes a new frame object with a fresh filter; the base frame leaves forceFramePose
    // as it was, and its update ignores the pose.
    switch (zoZudParameters.frameType) {
    case ForceNodeZOZudParameters::BaseFrame:
        forceFrame.reset(new BaseForceFrame());
        break;
    case ForceNodeZOZudParameters::ToolFrame:
        forceFramePose = &actualTcpPose;
        forceFrame.reset(new ToolForceFrame());
        break;
    case ForceNodeZOZudParameters::MotionFrame:
        forceFramePose = &targetTcpPose;
        forceFrame.reset(new MotionForceFrame());
        break;
    default:
        break;
    }
}

void ForceNode::toJson(QJsonObject& object) const
{
    zoZudParameters.toJson(object);
}

FromJsonErrorCode ForceNode::fromJson(QJsonObject const& object)
{
    ForceNodeZOZudParameters parameters;
    // The parameters are applied whatever code the record's fromJson returns, and that code is
    // passed back.
    FromJsonErrorCode const code = parameters.fromJson(object);
    setZOZudParameters(parameters);
    return code;
}

} // namespace UR
