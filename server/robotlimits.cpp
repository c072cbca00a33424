/*
 * Bounds each hand-guiding step by speed caps, the singularity and joint-step factor, the clamp
 * range and the flange-speed check, and loads the limits those guards use. applyJointLimits and
 * applyFlangeSpeedLimits share lastJointTarget: each writes back the bounded targets, so the next
 * step's joint-speed check measures from them, and reset or a motion's first step seeds it.
 * setKinematicsSafetyLimits fills the model's limits and adjustedMaxJointSpeed, and
 * updateJointLimits derives the clamp range and valid from them. updateJointLimits runs at
 * construction and when the primary client reports the turn into Running; valid gates
 * applyJointLimits.
 */
#include "robotlimits.h"

#include <algorithm>

#include "applicationattributes.h"
#include "mathutils.h"
#include "qdebugext.h"
#include "safetylimits.h"
#include "safetylimitsinterpretor.h"
#include "safetymode.h"
#include "safetyparameters.h"

#include <QDebug>
#include <QHostAddress>

#include <cmath>
#include <limits>

const double RobotLimits::__maxTranslationSpeed = 0.7;
const double RobotLimits::__maxAngularSpeed = 3.0;
const fundamentals::Range<double> RobotLimits::__conditionNumberReciprocalTransitionRange(0.0,
                                                                                          0.04);
const fundamentals::Range<double> RobotLimits::__jointSpeedLimitsMultiplierRange(0.03, 1.0);
const double RobotLimits::__jointTargetLimitsBuffer = 0.05235987755982988; // pi / 60
const double RobotLimits::__approachDistance = 0.08726646259971647;        // pi / 36

namespace {

// Largest fall and rise of the joint-speed multiplier, per second.
constexpr double kMultiplierMaxDecreaseRate = 1000.0;
// Climbing back from the 0.3 floor to 1 at this rate takes about 0.7 s of steps.
constexpr double kMultiplierMaxIncreaseRate = 1.0;
// Joint-speed ratio at which the multiplier starts to fall, the ratio at
// which it reaches its floor, and the floor.
constexpr double kSpeedRatioKnee = 0.7;
constexpr double kSpeedRatioFull = 1.0;
constexpr double kMultiplierFloor = 0.3;

// Used only to print the limits in degrees in the log.
constexpr double kRadToDeg = 180.0 / 3.141592653589793;

bool allFinite(RobotLimits::Vector6 const& v)
{
    for (unsigned int i = 0; i < 6; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

// |value| / allowed, where an allowed amount at or below zero allows
// nothing: any value beyond zero exceeds it without bound.
double ratioTo(double value, double allowed)
{
    double const magnitude = std::fabs(value);
    // A NaN allowed amount fails this test too and so counts as allowing nothing.
    if (allowed > 0.0) {
        // Example: |-0.5| / 0.25 = 2, twice the allowed amount; a NaN value gives NaN here.
        return magnitude / allowed;
    }
    return magnitude == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
}

// The largest ratio; NaN when any ratio is NaN.
double largestRatio(RobotLimits::Vector6 const& values, RobotLimits::Vector6 const& allowed)
{
    // Starting at 0, all-zero values give 0, and an infinite ratio stays the largest.
    double largest = 0.0;
    for (unsigned int i = 0; i < 6; ++i) {
        double const r = ratioTo(values[i], allowed[i]);
        if (std::isnan(r)) {
            return r;
        }
        largest = r > largest ? r : largest;
    }
    return largest;
}

RobotLimits::Vector6 inDegrees(RobotLimits::Vector6 const& v)
{
    return v * kRadToDeg;
}

} // namespace

RobotLimits::RobotLimits(std::shared_ptr<UR::Kinematics> kinematics,
                         std::shared_ptr<UR::PrimaryClient> primaryClient,
                         double controlTimeStepSec, QString const& robotAddress)
    : primaryClient(std::move(primaryClient)), kinematics(std::move(kinematics)),
      rtdeSpeedMultiplierLimiter(1.0, kMultiplierMaxDecreaseRate, kMultiplierMaxIncreaseRate,
                                 controlTimeStepSec),
      controlTimeStepSec(controlTimeStepSec), robotAddress(robotAddress)
{
    // Runs before the signal is connected, so limits are loaded even without a primary client; the
    // robot type is Invalid then.
    updateJointLimits();
    if (this->primaryClient) {
        connect(this->primaryClient.get(), &UR::PrimaryClientBase::dataUpdated, this,
                &RobotLimits::onPrimaryClientDataUpdated);
    }
}

RobotLimits::~RobotLimits() = default;

bool RobotLimits::reset(Vector6 const& q)
{
    if (!allFinite(q)) {
        qInfo() << "RobotLimits::reset refused: joint positions not finite" << q;
        // This motion starts from no known joints: a target of an earlier
        // one is no position to hold.
        lastJointTargetKnown = false;
        return false;
    }
    lastJointTarget = q;
    lastJointTargetKnown = true;
    return true;
}

bool RobotLimits::applyCartesianSpeedLimits(Eigen::Twist& command, Vector6 const& targetJointSpeeds)
{
    if (!command.allFinite()) {
        command.setZero();
        return false;
    }
    // Linear and angular parts are capped separately, so a fast rotation never shrinks the
    // translation.
    mathutils::saturateMagnitude(command.head<3>(), __maxTranslationSpeed);
    mathutils::saturateMagnitude(command.tail<3>(), __maxAngularSpeed);
    // Applied after the caps, so at the 0.3 floor the linear speed is at most 0.21 m/s.
    command *= jointSpeedMultiplierForRtdeTargetJointSpeeds(targetJointSpeeds);
    return true;
}

bool RobotLimits::applyJointLimits(Eigen::Twist& command, Vector6& jointTargets, Vector6 const& q)
{
    // valid is tested first, so unusable limits hold the arm even with good input; holdPosition is
    // const and leaves lastJointTarget unchanged.
    if (!valid || !command.allFinite() || !allFinite(jointTargets) || !allFinite(q)) {
        holdPosition(command, jointTargets);
        return false;
    }
    if (!lastJointTargetKnown) {
        // No target yet in this motion: the step starts at the measured joints.
        lastJointTarget = q;
        lastJointTargetKnown = true;
    }
    // When the step fits, k is 1; otherwise the command and every joint's step shrink by the same
    // factor, so the joints keep their direction.
    double const k = jointSpeedMultiplierForSingularityCondition(q, jointTargets);
    command *= k;
    for (unsigned int i = 0; i < 6; ++i) {
        double const last = lastJointTarget[i];
        // Equal to last + k * (target - last): with last 1.0, target 1.01 and k 0.5 the joint goes
        // to 1.005.
        double const target = k * jointTargets[i] + (1.0 - k) * last;
        // Never further out than the limits or the last target, and never
        // pulled in from beyond a limit in one step.
        double const lower = last < jointPositionMinLimits[i] ? last : jointPositionMinLimits[i];
        double const upper = last > jointPositionMaxLimits[i] ? last : jointPositionMaxLimits[i];
        // Example: a lower limit of 0.1 and a last target of 0.05 give lower 0.05, so a target of
        // 0.02 becomes 0.05, while 0.08 passes as a move back in.
        jointTargets[i] = target < lower ? lower : (target > upper ? upper : target);
    }
    lastJointTarget = jointTargets;
    return true;
}

bool RobotLimits::applyFlangeSpeedLimits(Vector6& jointTargets, Vector6 const& start)
{
    Vector6 const& q = start;
    if (!kinematics || !allFinite(jointTargets) || !allFinite(q)) {
        return true; // nothing to measure with; applyJointLimits held already
    }
    UR::URPose const from = kinematics->forward(q.data());
    // Per-period caps: with a 2 ms period, 1.4 mm and 0.006 rad.
    double const maxStep = __maxTranslationSpeed * controlTimeStepSec;
    double const maxTurn = __maxAngularSpeed * controlTimeStepSec;
    // Taken from `start`, so each scaled candidate lies on the line from `start` to the bounded
    // targets.
    Vector6 const step = jointTargets - q;
    double scale = 1.0;
    bool scaled = false;
    // The flange moves nearly linearly with the joints over one period, so a
    // few rounds of scaling by the measured excess reach the caps.
    for (int round = 0; round < 4; ++round) {
        // Round 0 checks the unscaled step; rounds 1 to 3 check scaled ones.
        Vector6 candidate = step;
        candidate *= scale;
        candidate += q;
        UR::URPose const to = kinematics->forward(candidate.data());
        // The pose of `to` in the frame of `from`; its rotation part gives the turn, while the
        // translation is compared in base coordinates.
        UR::URPose const relative = UR::URPose::poseTrans(UR::URPose::poseInv(from), to);
        double const moved = (to.head<3>() - from.head<3>()).norm();
        double const turned = relative.tail<3>().norm();
        double const excess = std::max(moved / maxStep, turned / maxTurn);
        if (!(excess > 1.0)) {
            if (scaled) {
                jointTargets = candidate;
                lastJointTarget = jointTargets;
            }
            // True only when the unscaled step fitted; the targets and lastJointTarget then stay
            // as applyJointLimits set them.
            return !scaled;
        }
        // Aims just under the cap: an excess of 2 gives scale 0.4995, and a further excess of 1.1
        // gives about 0.4536.
        scale *= 0.999 / excess;
        scaled = true;
    }
    // Still too far after the rounds: no step.
    jointTargets = q;
    lastJointTarget = jointTargets;
    return false;
}

void RobotLimits::holdPosition(Eigen::Twist& command, Vector6& jointTargets) const
{
    command.setZero();
    // After a successful reset or step this repeats the last bounded target.
    if (lastJointTargetKnown) {
        jointTargets = lastJointTarget;
        return;
    }
    // Nothing measured or sent in this motion to hold: targets without a
    // wire form, so that no answer goes out.
    for (unsigned int i = 0; i < 6; ++i) {
        jointTargets[i] = std::numeric_limits<double>::quiet_NaN();
    }
}

double RobotLimits::jointSpeedMultiplierForRtdeTargetJointSpeeds(Vector6 const& targetJointSpeeds)
{
    // The largest share of its allowed speed that any joint's target speed takes, e.g. 0.85 for
    // one joint at 85 %.
    double const w = largestRatio(targetJointSpeeds, adjustedMaxJointSpeed);
    // Linear from 1 at w = 0.7 down to 0.3 at w = 1: w = 0.85 gives 0.7 * 0.5 + 0.3 = 0.65; below
    // 0.7 the result exceeds 1 and is clamped to 1.
    double const f = (1.0 - kMultiplierFloor) *
                         (1.0 - (w - kSpeedRatioKnee) / (kSpeedRatioFull - kSpeedRatioKnee)) +
                     kMultiplierFloor;
    // An infinite w, from a joint allowed no speed, gives minus infinity here and also lands on
    // the floor.
    double const target =
        (std::isnan(f) || f <= kMultiplierFloor) ? kMultiplierFloor : (f < 1.0 ? f : 1.0);
    return rtdeSpeedMultiplierLimiter.update(target);
}

double RobotLimits::singularitySlowDown(double rc)
{
    fundamentals::Range<double> const& from = __conditionNumberReciprocalTransitionRange;
    fundamentals::Range<double> const& to = __jointSpeedLimitsMultiplierRange;
    // Example: rc = 0.02 gives 0.03 + 0.5 * 0.97 = 0.515; rc at 0.04 or above gives 1.
    double const s = to.min + (rc - from.min) / (from.max - from.min) * (to.max - to.min);
    if (!(s >= to.min)) {
        return to.min; // also NaN
    }
    return s > to.max ? to.max : s;
}

double RobotLimits::jointSpeedMultiplierForSingularityCondition(Vector6 const& q,
                                                                Vector6 const& jointTargets) const
{
    if (!kinematics) {
        // A factor of 0 sets every joint target to its last target in applyJointLimits.
        return 0.0;
    }
    UR::Kinematics::Matrix6dRowMajor const J = kinematics->jacobian(q.data());
    double const s = singularitySlowDown(kinematics->rcond(J));
    Vector6 allowed = adjustedMaxJointSpeed;
    // The step each joint may take in one period: with 1 rad/s allowed, s = 0.5 and a 2 ms period,
    // 0.001 rad.
    allowed *= s * controlTimeStepSec;
    double const w = largestRatio(jointTargets - lastJointTarget, allowed);
    if (std::isnan(w)) {
        return 0.0; // no step can be judged: hold
    }
    // A step twice the allowed gives w = 2 and k = 0.5, so the scaled step just fits.
    return w > 1.0 ? 1.0 / w : 1.0;
}

double RobotLimits::jointPositionLimitsApproachRatio()
{
    double smallest = std::numeric_limits<double>::infinity();
    for (unsigned int i = 0; i < 6; ++i) {
        double const toMax = jointPositionMaxLimits[i] - lastJointTarget[i];
        double const toMin = lastJointTarget[i] - jointPositionMinLimits[i];
        // The nearer limit's distance; a target beyond a limit gives a negative value.
        double const d = toMax < toMin ? toMax : toMin;
        if (std::isnan(d)) {
            return 0.0;
        }
        smallest = d < smallest ? d : smallest;
    }
    double const r = smallest / __approachDistance;
    // A target on or beyond a limit gives 0; example: 2.5 degrees from the nearest limit gives
    // 0.5.
    if (!(r > 0.0)) {
        return 0.0;
    }
    return r < 1.0 ? r : 1.0;
}

void RobotLimits::setKinematicsSafetyLimits()
{
    UR::RobotType const type = primaryClient ? primaryClient->robotType() : UR::RobotType::Invalid;
    UR::SafetyParameters params(type);

    QHostAddress const host(robotAddress);
    // A host name rather than an IP address leaves the robot type's built-in values in params.
    if (host.isNull()) {
        qInfo() << "RobotLimits: the robot address" << robotAddress
                << "is no IP address; the safety file is not read";
    } else {
        fundamentals::ApplicationAttributes const* const attributes =
            fundamentals::ApplicationAttributes::getInstance();
        QString const root = QString::fromStdString(
            attributes != nullptr ? attributes->urRootDirectory
                                  : std::string(fundamentals::__defaultUrRootDirectory));
        params.fromHost(host, root);
    }

    UR::SafetyLimits limits = params.normalModeSafetyLimits;
    // The safety mode is read only here, so a later switch into or out of reduced mode takes
    // effect at the next updateJointLimits.
    if (primaryClient && primaryClient->masterboardData.safetyMode ==
                             static_cast<std::uint8_t>(UR::SafetyMode::Reduced)) {
        limits = params.reducedModeSafetyLimits;
    }
    UR::SafetyLimitsInterpretor const interpretor(limits);

    Vector6 minimal = interpretor.jointMinimalLimits;
    Vector6 maximal = interpretor.jointMaximalLimits;
    for (unsigned int i = 0; i < 6; ++i) {
        minimal[i] += UR::SafetyLimitsInterpretor::__jointLimitsBuffer;
        maximal[i] -= UR::SafetyLimitsInterpretor::__jointLimitsBuffer;
        // A configured speed no larger than the margin gives zero or less here, which
        // limitsAreUsable rejects.
        adjustedMaxJointSpeed[i] =
            limits.maxJointSpeed[i] - UR::SafetyLimits::__urJointSpeedLimitsBuffer;
    }
    if (kinematics) {
        kinematics->setJointMinimalLimits(minimal);
        kinematics->setJointMaximalLimits(maximal);
    }

    qInfo() << "JointMinimalLimits:" << inDegrees(minimal) << "deg";
    qInfo() << "JointMaximalLimits:" << inDegrees(maximal) << "deg";
    qInfo() << "adjustedMaxJointSpeed:" << inDegrees(adjustedMaxJointSpeed) << "deg/s";
}

void RobotLimits::updateJointLimits()
{
    qInfo() << "RobotLimits::updateJointLimits";
    setKinematicsSafetyLimits();
    if (kinematics) {
        // Read back from the model, so the clamp range is the model's limits with a further 3
        // degrees off each side.
        jointPositionMinLimits = kinematics->getJointMinimalLimits();
        jointPositionMaxLimits = kinematics->getJointMaximalLimits();
        for (unsigned int i = 0; i < 6; ++i) {
            jointPositionMinLimits[i] += __jointTargetLimitsBuffer;
            jointPositionMaxLimits[i] -= __jointTargetLimitsBuffer;
        }
    }
    valid = kinematics && limitsAreUsable();
    if (!valid) {
        qInfo() << "RobotLimits: the joint limits do not allow motion (no usable safety "
                   "configuration for this robot); hand guiding is refused";
    }
}

bool RobotLimits::limitsAreUsable() const
{
    for (unsigned int i = 0; i < 6; ++i) {
        // The negated strict tests also reject NaN and an empty range such as min equal to max.
        if (!std::isfinite(jointPositionMinLimits[i]) ||
            !std::isfinite(jointPositionMaxLimits[i]) ||
            !(jointPositionMinLimits[i] < jointPositionMaxLimits[i]) ||
            !std::isfinite(adjustedMaxJointSpeed[i]) || !(adjustedMaxJointSpeed[i] > 0.0)) {
            return false;
        }
    }
    return true;
}

void RobotLimits::onPrimaryClientDataUpdated()
{
    auto const mode = static_cast<UR::RobotMode>(primaryClient->robotModeData.robotMode);
    // Only the turn into Running re-reads the limits. lastRobotMode starts as Running, so a first
    // update that already reports Running does not repeat the construction-time read.
    if (mode == UR::RobotMode::Running && lastRobotMode != UR::RobotMode::Running) {
        updateJointLimits();
    }
    lastRobotMode = static_cast<UR::RobotMode>(primaryClient->robotModeData.robotMode);
}
