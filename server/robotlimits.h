#pragma once

#include "range.h"
#include "ratelimiter.h"
#include "robotmode.h"
#include "screw.h"
#include "urkin.h"
#include "urprimaryclient.h"
#include "vectorxd.h"

#include <QObject>
#include <QString>

#include <memory>

// Keeps the hand-guided motion inside the robot's own safety limits, with
// margins. The joint position and speed limits come from the controller's
// safety configuration (".urcontrol/safety.conf" under the controller root
// folder, read over ssh from the robot address) or, where that file cannot be
// read, from the built-in default of the robot type. They are read at
// construction and again each time the robot mode turns to 7 (Running),
// taking the reduced-mode limits when the safety mode is 2 (Reduced) then.
//
// The kinematics model gets the configured position limits 3 degrees inside;
// the joint targets are clamped 6 degrees inside. Every control step:
//  - applyCartesianSpeedLimits caps the command's linear speed at 0.7 m/s and
//    its angular speed at 3 rad/s, then scales it by a multiplier that falls
//    at once as the controller's target joint speeds pass 70 % of the speeds
//    allowed and recovers by 1 per second;
//  - applyJointLimits slows the motion near a singularity and keeps every
//    joint's step within its allowed speed (one factor k for the command and
//    the step of every joint target), then clamps the targets.
//
// What keeps a moving arm safe beyond that:
//  - A joint whose last target lies outside the clamp range (the motion
//    started inside the 6 degree margin) is never pulled in by the clamp: it
//    is clamped to [min(lower limit, last target), max(upper limit, last
//    target)], so it may only move back in at its allowed speed, and never
//    further out.
//  - A command, joint target or joint position that is not finite is refused:
//    the targets become the last targets (the arm holds), the command becomes
//    zero, nothing is remembered, and the call returns false.
//  - Limits that cannot be used (a robot type without a built-in default and
//    an unreadable file give all zeros; a reduced mode may allow a joint no
//    more than the 0.2 rad/s margin) make isValid() false, with a log line.
//    The callers must not start a motion then; should they step anyway,
//    applyJointLimits holds the arm. An allowed joint speed at or below zero
//    counts as exceeded in both multipliers.
//
// All operations run in the Qt event-loop thread. The two per-step operations
// work on fixed-size values and allocate nothing.
class RobotLimits : public QObject
{
    Q_OBJECT

public:
    using Vector6 = fundamentals::VectorXd<double, 6u>;

    RobotLimits(std::shared_ptr<UR::Kinematics> kinematics,
                std::shared_ptr<UR::PrimaryClient> primaryClient, double controlTimeStepSec,
                QString const& robotAddress);
    ~RobotLimits() override;

    RobotLimits(RobotLimits const&) = delete;
    RobotLimits& operator=(RobotLimits const&) = delete;

    // lastJointTarget := q, before each motion. A q that is not finite is
    // refused with a log line (false): the last target's value stays, but
    // the motion has no target to hold until a step bounds one.
    bool reset(Vector6 const& q);

    // Caps the command's speeds and scales it by the joint-speed multiplier.
    // A command that is not finite becomes zero (false); the multiplier is
    // not advanced then.
    bool applyCartesianSpeedLimits(Eigen::Twist& command, Vector6 const& targetJointSpeeds);

    // Scales the command and the step of the joint targets from the last
    // targets by the singularity and joint-step factor, clamps the targets
    // and remembers them; a motion's first step without a reset starts from
    // q. False when the arm is held instead (non-finite input, or limits
    // that are not valid): targets := last targets, command := zero; with no
    // target in this motion (a fresh object, a refused reset) the targets
    // become NaN, which no answer can carry.
    bool applyJointLimits(Eigen::Twist& command, Vector6& jointTargets, Vector6 const& q);

    // The last guard on the flange's own speed, after applyJointLimits: the
    // flange pose of jointTargets (by the kinematics model) may lie at most
    // __maxTranslationSpeed x dt and __maxAngularSpeed x dt from that of
    // `start`, the joints the step starts at (the control step gives the
    // previous period's targets: the arm moves from target to target, and
    // its measured joints may lag them). The joint limits bound each joint's
    // speed, but near the arm's stretched or folded postures joints at their
    // allowed speed move the flange far faster than the Cartesian caps; a
    // step that would do so is scaled down toward `start` (remembered as the
    // last targets). False when it was scaled.
    bool applyFlangeSpeedLimits(Vector6& jointTargets, Vector6 const& start);

    // The rate-limited joint-speed multiplier, 0.3 to 1 (advances the limiter).
    double jointSpeedMultiplierForRtdeTargetJointSpeeds(Vector6 const& targetJointSpeeds);
    // The singularity and joint-step multiplier, 0 to 1.
    double jointSpeedMultiplierForSingularityCondition(Vector6 const& q,
                                                       Vector6 const& jointTargets) const;
    // 0 to 1: how far lastJointTarget is from the nearest position limit, in
    // units of 5 degrees.
    double jointPositionLimitsApproachRatio();

    // Re-reads the safety configuration and sets every limit.
    void updateJointLimits();
    // Reads the safety configuration, sets the kinematics model's joint limits
    // and adjustedMaxJointSpeed.
    void setKinematicsSafetyLimits();

    // True when the limits in use allow motion: every joint has finite
    // limits, a clamp range that is not empty and an allowed speed above 0.
    bool isValid() const { return valid; }

    // The singularity slow-down s of a reciprocal condition number rc: the
    // linear map of [0, 0.04] onto [0.03, 1], clamped; NaN gives 0.03.
    static double singularitySlowDown(double rc);

    Vector6 const& getJointPositionMinLimits() const { return jointPositionMinLimits; }
    Vector6 const& getJointPositionMaxLimits() const { return jointPositionMaxLimits; }
    Vector6 const& getAdjustedMaxJointSpeed() const { return adjustedMaxJointSpeed; }
    Vector6 const& getLastJointTarget() const { return lastJointTarget; }
    // The multiplier's current value (what the last step used).
    double speedMultiplier() const { return rtdeSpeedMultiplierLimiter.value; }

    static const double __maxTranslationSpeed; // m/s
    static const double __maxAngularSpeed;     // rad/s
    static const fundamentals::Range<double> __conditionNumberReciprocalTransitionRange;
    static const fundamentals::Range<double> __jointSpeedLimitsMultiplierRange;
    // Second margin (rad, 3 degrees) between the kinematics model's limits and
    // the clamp range.
    static const double __jointTargetLimitsBuffer;
    // Distance (rad, 5 degrees) over which the approach ratio falls to 0.
    static const double __approachDistance;

private slots:
    void onPrimaryClientDataUpdated();

private:
    void holdPosition(Eigen::Twist& command, Vector6& jointTargets) const;
    bool limitsAreUsable() const;

    std::shared_ptr<UR::PrimaryClient> primaryClient;
    std::shared_ptr<UR::Kinematics> kinematics;
    UR::RobotMode lastRobotMode = UR::RobotMode::Running;
    Vector6 jointPositionMinLimits;
    Vector6 jointPositionMaxLimits;
    Vector6 adjustedMaxJointSpeed;
    Vector6 lastJointTarget;
    // False until reset or a step sets lastJointTarget, and after a refused
    // reset.
    bool lastJointTargetKnown = false;
    fundamentals::RateLimiter<double> rtdeSpeedMultiplierLimiter;
    double controlTimeStepSec;
    QString robotAddress;
    bool valid = false;
};
