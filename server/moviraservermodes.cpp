// MoviraServer's force node set-up and what changes it while hand guiding:
// contact, the modes (which axes follow the hand, the dominant axis) and
// re-orientation towards the nearest frame square to the base.

#include "moviraserver.h"

#include "eigenhelper.h"
#include "moviraserverinternal.h"

#include <cmath>

using namespace moviraserverinternal;

namespace {

// Amplification of the node with contact gains and in free space.
constexpr double kContactAmplification = 0.5;
constexpr double kFreeAmplification = 1.0;
// Angular speed towards the nearest square frame per radian still to turn.
constexpr double kReorientationGain = 1.25;

} // namespace

// ---------------------------------------------------------------------------
// Force node and contact

void MoviraServer::setForceNodeParameters()
{
    if (!forceNode) {
        return;
    }
    // The node's current parameters are copied into a local value, so fields not set below keep
    // their values and nothing reaches the node until setZOZudParameters is called.
    UR::ForceNodeZOZudParameters parameters = forceNode->zoZudParameters;
    fundamentals::VectorXd<bool, 6u> all;
    Vector6 zero;
    Vector6 high;
    Vector6 low;
    Vector6 speeds;
    // Constant 0 bounds speed on the three translational axes and 1 on the three rotational ones.
    // Constant 2 bounds displacement on both sides: with constant 2 at 0.1, each axis may move
    // between -0.1 and 0.1.
    for (unsigned i = 0; i < 6; ++i) {
        all[i] = true;
        high[i] = __forceNodeConstants[2];
        low[i] = -__forceNodeConstants[2];
        speeds[i] = i < 3 ? __forceNodeConstants[0] : __forceNodeConstants[1];
    }
    parameters.setForceControlFrameType(UR::ForceNodeZOZudParameters::ToolFrame);
    parameters.setIsForceMode(all);
    // No spring on any axis: the arm stays where the hand leaves it.
    parameters.setStiffness(zero);
    parameters.setMaxDisplacementHigh(high);
    parameters.setMaxDisplacementLow(low);
    parameters.isAdaptive = true;
    parameters.isForceControlAboutActualPosition = true;
    forceNode->controlTimeStepSec = __controlTimeStepSec;
    forceNode->singularityThreshold = 0.0;
    forceNode->setZOZudParameters(parameters);
    forceNode->setMaximumSpeedsInForceControlledDirections(speeds);
    forceNode->maxTranslationSpeed = RobotLimits::__maxTranslationSpeed;
    forceNode->maxAngularSpeed = RobotLimits::__maxAngularSpeed;
    // This flag is set only after every parameter has been applied; with no force node it keeps
    // its earlier value.
    nodeParametersSet = true;
}

void MoviraServer::onSetContact(QString const& request)
{
    // Only the exact, case-sensitive strings ON and OFF act; any other request is ignored.
    if (request == QLatin1String("ON")) {
        setOnContact(true);
    } else if (request == QLatin1String("OFF")) {
        setOnContact(false);
    }
}

void MoviraServer::setOnContact(bool on)
{
    contactOn = on;
    if (on) {
        contactTransition.contactOn();
        if (forceNode) {
            forceNode->setAmplificationFactor(kContactAmplification);
        }
    } else {
        // Leaving contact resets impactRampCounter to -1 before the transition is told. Entering
        // contact leaves it as it is.
        impactRampCounter = -1;
        contactTransition.contactOff();
        if (forceNode) {
            forceNode->setAmplificationFactor(kFreeAmplification);
        }
    }
}

// ---------------------------------------------------------------------------
// Modes

fundamentals::VectorXd<bool, 6u> MoviraServer::forceControlledAxes() const
{
    // This helper and the next two dereference forceNode without a check, so callers must make
    // sure it exists, as the slots do.
    return forceNode->zoZudParameters.isForceMode;
}

void MoviraServer::setForceControlledAxes(fundamentals::VectorXd<bool, 6u> const& axes)
{
    forceNode->zoZudParameters.setIsForceMode(axes);
}

// Each axis not in keep is set to stiffness 100.0, and kept axes stay at their current value. With
// keep = {1,1,0,0,0,1}, axes 2, 3 and 4 are raised.
void MoviraServer::stiffenAxesOtherThan(fundamentals::VectorXd<bool, 6u> const& keep)
{
    Vector6 stiffness = forceNode->zoZudParameters.stiffness;
    for (unsigned i = 0; i < 6; ++i) {
        if (!keep[i]) {
            stiffness[i] = 100.0;
        }
    }
    forceNode->setStiffnesses(stiffness);
}

void MoviraServer::onSetMode(QString const& requested)
{
    if (!forceNode) {
        return;
    }
    // The reference pose is taken before the axes change, and only once RTDE data has arrived.
    if (rtdeDataReceived) {
        referencePose = currentToolFlangePose();
    }
    struct Mode
    {
        char const* name;
        int code;
        bool axes[6];
    };
    // Each entry holds the request name, the code stored in mode, and which of the six axes follow
    // the hand (first three translational, last three rotational). DOMINANTAXIS starts with none;
    // configureDominantAxis picks one later.
    static Mode const modes[] = {{"TRANSLATION", 1, {true, true, true, false, false, false}},
                                 {"FREE", 0, {true, true, true, true, true, true}},
                                 {"PLAN", 4, {true, true, false, false, false, true}},
                                 {"SCARA", 3, {true, true, true, false, false, true}},
                                 {"DOMINANTAXIS", 5, {false, false, false, false, false, false}}};
    // An unknown name falls through the loop, so only the reference pose taken above changes.
    for (Mode const& m : modes) {
        if (requested != QLatin1String(m.name)) {
            continue;
        }
        mode = m.code;
        fundamentals::VectorXd<bool, 6u> axes;
        for (unsigned i = 0; i < 6; ++i) {
            axes[i] = m.axes[i];
        }
        setForceControlledAxes(axes);
        if (m.code == 0) {
            // FREE guides every axis as at start: the percentages a fixing
            // mode raised to 100 % would otherwise hold the rotations back.
            forceNode->setStiffnesses(Vector6());
        } else if (m.code == 5) {
            // Setting -1 means no axis is chosen yet, so the next load of any size picks one.
            // Stiffnesses stay as the previous mode left them.
            dominantAxis = -1;
        } else {
            stiffenAxesOtherThan(axes);
        }
        return;
    }
}

void MoviraServer::configureDominantAxis(Eigen::Wrench const& wrench)
{
    double load[6];
    bool anyLoad = false;
    int k = 0;
    for (int i = 0; i < 6; ++i) {
        // Torques count double. A wrench of (3, 1, 0, 2, 0, 0) gives loads (3, 1, 0, 4, 0, 0), so
        // axis 3 wins. Only a strictly greater load replaces k, so ties keep the lower index.
        load[i] = (i < 3 ? 1.0 : 2.0) * std::abs(wrench[i]);
        anyLoad = anyLoad || load[i] != 0.0;
        if (load[i] > load[k]) {
            k = i;
        }
    }
    // With an all-zero wrench k would default to 0; returning keeps the current axis instead.
    if (!anyLoad) {
        return;
    }
    // The current axis holds while its own load stays at or above its deadzone: forceDeadzone for
    // axes 0 to 2, torqueDeadzone for axes 3 to 5.
    if (dominantAxis >= 0 &&
        load[dominantAxis] >= (dominantAxis < 3 ? forceDeadzone : torqueDeadzone)) {
        return;
    }
    // Re-choosing the same axis would needlessly retake the reference pose.
    if (k == dominantAxis) {
        return;
    }
    fundamentals::VectorXd<bool, 6u> axes;
    for (unsigned i = 0; i < 6; ++i) {
        axes[i] = int(i) == k;
    }
    setForceControlledAxes(axes);
    if (rtdeDataReceived) {
        referencePose = currentToolFlangePose();
    }
    stiffenAxesOtherThan(axes);
    dominantAxis = k;
}

// ---------------------------------------------------------------------------
// Re-orientation

void MoviraServer::onSetReorient(QString const& request)
{
    if (request == QLatin1String("ON")) {
        // ON is ignored until initialization has finished without error; OFF is always accepted.
        if (initStage == NO_ERROR) {
            setReorientationOn();
        }
    } else if (request == QLatin1String("OFF")) {
        setReorientationOff();
    }
}

bool MoviraServer::isReorientOnCooldown() const
{
    // The timer is started by setReorientationOff, so this is true for 500 ms after each OFF.
    return reorientCooldownTimer->isActive();
}

void MoviraServer::setReorientationOn()
{
    reorientationLines.info(QStringLiteral("on"), QStringLiteral("reorientation on"));
    bool const alreadyOn = reorientationOn;
    reorientationOn = true;
    // Contact handling is switched off and free amplification applied even while contactOn.
    // setReorientationOff restores both when contactOn is still set.
    contactTransition.contactOff();
    if (forceNode) {
        forceNode->setAmplificationFactor(kFreeAmplification);
        // A second "ON" keeps the mode's axes saved by the first.
        if (!alreadyOn) {
            savedIsForceMode = forceControlledAxes();
        }
        fundamentals::VectorXd<bool, 6u> all;
        for (unsigned i = 0; i < 6; ++i) {
            all[i] = true;
        }
        setForceControlledAxes(all);
    }
    // Within the cooldown of a recent OFF, stateAtReorientationOn keeps its earlier value and the
    // state is not moved from READY.
    if (!isReorientOnCooldown()) {
        stateAtReorientationOn = state;
        if (state == READY) {
            setState(ON_START_RTDE);
        }
    }
}

void MoviraServer::setReorientationOff()
{
    reorientationLines.info(QStringLiteral("off"), QStringLiteral("reorientation off"));
    reorientationOn = false;
    if (contactOn) {
        contactTransition.contactOn();
        if (forceNode) {
            forceNode->setAmplificationFactor(kContactAmplification);
        }
    }
    // The cooldown starts on every OFF, even without an earlier ON.
    reorientCooldownTimer->start(kReorientCooldownMs);
    if (forceNode) {
        setForceControlledAxes(savedIsForceMode);
        stiffenAxesOtherThan(savedIsForceMode);
    }
}

void MoviraServer::onTimerAfterReorientTimeout()
{
    // Only a run that re-orientation started from a state before ACTIVE is sent back to ON_READY;
    // one begun at ACTIVE or later keeps going.
    if (stateAtReorientationOn < ACTIVE) {
        setState(ON_READY, QStringLiteral("re-orientation, which started this run, is off"));
    }
}

Eigen::Vector3d MoviraServer::getAngularVelocityTowardClosestOrthogonalFrameToBase() const
{
    Vector6 tcp;
    if (!rtdeVector6(UR::RTDEOutputRegisterType::actual_TCP_pose, tcp)) {
        return Eigen::Vector3d::Zero();
    }
    // This is proportional control. Q = T times R inverse turns the current TCP orientation R into
    // the nearest frame square to the base, T. With 0.2 rad still to turn, omega is 1.25 × 0.2 =
    // 0.25 rad/s about Q's axis, then re-expressed in the tool flange frame.
    Eigen::AngleAxis<double> const R = UR::URPose(tcp).angleAxis();
    Eigen::AngleAxis<double> const T = EigenHelper::nearestFrameOrthogonalToBaseFrame(R);
    Eigen::Quaterniond const Q = Eigen::Quaterniond(T) * Eigen::Quaterniond(R).inverse();
    // Q is normalised first because Eigen's AngleAxis conversion from a quaternion assumes unit
    // length.
    Eigen::AngleAxis<double> const toGo(Q.normalized());
    Eigen::Vector3d const omega = kReorientationGain * toGo.angle() * toGo.axis();
    return EigenHelper::expressVectorInNewFrame(currentToolFlangePose().angleAxis(), omega);
}
