// MoviraServer's control step, from the robot program's request to its
// answer: the filtered wrench in, the speed layer (dead zone, zero drift,
// gains, re-orientation), the force node between the limits, and the joint
// targets out. This is the 8 ms path. The wrench it reads is filtered, and
// checked for impacts, in moviraserverwrench.cpp.

#include "moviraserver.h"

#include "moviraserverinternal.h"

#include <QTcpSocket>

#include <cmath>
#include <limits>

using namespace moviraserverinternal;

namespace {

// Weights of the new sample in filteredDeadzoneWrench, forces then torques.
constexpr double kDeadzoneFilterForce = 0.95;
constexpr double kDeadzoneFilterTorque = 0.2;
// Weights of the previous drift estimate.
constexpr double kDriftKeepForce = 0.8;
constexpr double kDriftKeepTorque = 0.99;
constexpr double kForceDriftLimit = 5.0;  // N
constexpr double kTorqueDriftLimit = 0.5; // N m
// Previous speed below which the residual inside the dead zone is dropped.
constexpr double kRestSpeed = 0.01;
constexpr double kBaseGains[6] = {0.003, 0.003, 0.003, 0.2, 0.2, 0.6};
constexpr double kForceGainPerNewton = 0.0015;
constexpr double kForceGainPerSpeed = 0.0007;
constexpr double kTorqueGainPerNewtonMetre = 0.15;
constexpr double kTorqueGainPerSpeed = 0.15;

double norm3(double const* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

} // namespace

void MoviraServer::onURScriptSocketDataReceived()
{
    if (servingRequest) {
        // Called again from a nested event loop of the step: the bytes stay
        // buffered, and the outer call has them served when it returns.
        return;
    }
    if (urScriptSocket == nullptr) {
        unansweredLines.info(QStringLiteral("no program link"),
                             QStringLiteral("Robot program request not answered: no program link"));
        return;
    }
    servingRequest = true;
    bool const decoded = urScriptBuffer.readFrom(*urScriptSocket);
    logLinkReadLosses();
    if (decoded) {
        RobotProgramFrameCodec::Request const& request = urScriptBuffer.request();
        urScriptCounter = request.counter;
        jointTorques = request.jointTorques;
        runOneControlLoopIteration();
        sendDataToURScript();
    }
    servingRequest = false;
    // This read took everything buffered when it began: bytes there now
    // came during the step (a nested event loop, for which Qt emits no
    // readyRead), a read of their own that nothing else would serve.
    if (urScriptSocket != nullptr && urScriptSocket->bytesAvailable() > 0) {
        queueRequestRecheck();
    }
}

void MoviraServer::queueRequestRecheck()
{
    if (requestRecheckQueued) {
        return;
    }
    requestRecheckQueued = true;
    QMetaObject::invokeMethod(this, &MoviraServer::onRequestRecheck, Qt::QueuedConnection);
}

void MoviraServer::onRequestRecheck()
{
    requestRecheckQueued = false;
    if (urScriptSocket != nullptr && urScriptSocket->bytesAvailable() > 0) {
        onURScriptSocketDataReceived();
    }
}

void MoviraServer::logLinkReadLosses()
{
    QString const dropped = QStringLiteral("bytes thrown away");
    if (urScriptBuffer.droppedBytes() > 0) {
        unansweredLines.info(
            dropped,
            QStringLiteral("Robot program link: %1 bytes that do not start with the count 7 "
                           "(they start with %2) thrown away, no answer")
                .arg(urScriptBuffer.droppedBytes())
                .arg(urScriptBuffer.droppedCount()));
    }
    QString const discarded = QStringLiteral("bytes discarded");
    if (urScriptBuffer.discardedBytes() > 0) {
        unansweredLines.info(
            discarded,
            QStringLiteral("Robot program link: %1 bytes after request %2 in the same read "
                           "discarded, no answer for them")
                .arg(urScriptBuffer.discardedBytes())
                .arg(urScriptBuffer.request().counter));
    }
}

void MoviraServer::runOneControlLoopIteration()
{
    if (!nodeParametersSet || state == ON_INIT) {
        return;
    }
    updateSpeedCmd(state != WAITING_FOR_ROBOT_PROGRAM && state != ACTIVE);
}

void MoviraServer::updateSpeedCmd(bool reset)
{
    if (reset) {
        speedCommand.setZero();
        filteredDeadzoneWrench.setZero();
        zeroWrenchDrift.setZero();
        targetsAnswered = false;
        Vector6 q;
        targetsMeasured = rtdeVector6(UR::RTDEOutputRegisterType::actual_q, q);
        if (targetsMeasured) {
            copy6(q, jointTargets);
        }
        return;
    }
    // The slider write may wait on the primary link: the tick does it.
    sliderToMaxWanted = true;
    contactTransition.update();

    double const previousSpeed = speedCommand.speed();
    double const previousAngularSpeed = speedCommand.angularSpeed();
    double w[6];
    for (int i = 0; i < 6; ++i) {
        w[i] = filteredWrench[i] - zeroWrenchDrift[i];
        double const a = i < 3 ? kDeadzoneFilterForce : kDeadzoneFilterTorque;
        filteredDeadzoneWrench[i] = a * filteredWrench[i] + (1.0 - a) * filteredDeadzoneWrench[i];
    }
    // The radial dead zone of each part, or, inside it, the drift tracking.
    struct WrenchPart
    {
        int first;
        double deadzone;
        double keep;
        double limit;
        double previousSpeed;
    };
    WrenchPart const parts[2] = {
        {0, forceDeadzone, kDriftKeepForce, kForceDriftLimit, previousSpeed},
        {3, torqueDeadzone, kDriftKeepTorque, kTorqueDriftLimit, previousAngularSpeed}};
    for (WrenchPart const& part : parts) {
        double const magnitude = norm3(filteredDeadzoneWrench.data() + part.first);
        if (magnitude > part.deadzone) {
            double const scale = (magnitude - part.deadzone) / magnitude;
            for (int i = part.first; i < part.first + 3; ++i) {
                w[i] *= scale;
            }
            continue;
        }
        for (int i = part.first; i < part.first + 3; ++i) {
            zeroWrenchDrift[i] =
                part.keep * zeroWrenchDrift[i] + (1.0 - part.keep) * filteredWrench[i];
        }
        if (norm3(zeroWrenchDrift.data() + part.first) > part.limit) {
            setState(ON_READY,
                     QStringLiteral("the sensor's zero drifts beyond %1 %2")
                         .arg(part.limit)
                         .arg(part.first == 0 ? QStringLiteral("N") : QStringLiteral("N m")));
            zeroWrenchDrift.setZero();
            filteredDeadzoneWrench.setZero();
        }
        if (part.previousSpeed < kRestSpeed) {
            for (int i = part.first; i < part.first + 3; ++i) {
                w[i] = 0.0;
            }
        }
    }
    if (mode == 5) {
        configureDominantAxis(filteredDeadzoneWrench);
    }
    Vector6 const& selection = forceNode->zoZudParameters.selection;
    for (unsigned i = 0; i < 6; ++i) {
        w[i] *= selection[i];
    }
    double const gF = kForceGainPerNewton * norm3(w) + kForceGainPerSpeed * previousSpeed;
    double const gM =
        kTorqueGainPerNewtonMetre * norm3(w + 3) + kTorqueGainPerSpeed * previousAngularSpeed;
    for (int i = 0; i < 6; ++i) {
        speedGains[i] = kBaseGains[i] + (i < 3 ? gF : gM);
        speedCommand[i] = speedGains[i] * w[i];
    }
    if (reorientationOn) {
        Eigen::Vector3d const omega = getAngularVelocityTowardClosestOrthogonalFrameToBase();
        for (int i = 0; i < 3; ++i) {
            speedCommand[3 + i] += omega[i];
        }
    }

    Vector6 q;
    if (robotLimits == nullptr || !rtdeVector6(UR::RTDEOutputRegisterType::actual_q, q)) {
        // No joints yet: the targets stay, and are not answered.
        targetsMeasured = false;
        return;
    }
    Eigen::Twist const commanded = speedCommand;
    Vector6 targetSpeeds;
    rtdeVector6(UR::RTDEOutputRegisterType::target_qd, targetSpeeds);
    robotLimits->applyCartesianSpeedLimits(speedCommand, targetSpeeds);
    nodeInputs.q = q;
    executeForceNode();
    robotLimits->applyJointLimits(speedCommand, nodeOutputs.q, nodeInputs.q);
    // The flange's speed from the targets last answered (the path the arm is
    // sent along: its measured joints may lag them, and an impact sets the
    // targets back to those joints), or from the actual joints before the
    // run's first answer.
    Vector6 start;
    if (targetsAnswered) {
        copy6(answeredTargets, start);
    } else {
        start = q;
    }
    robotLimits->applyFlangeSpeedLimits(nodeOutputs.q, start);
    // Anti-windup: what the limits cut is taken back out of the filter.
    for (int i = 0; i < 6; ++i) {
        filteredWrench[i] -=
            (commanded[i] - speedCommand[i]) * wrenchFilterAlpha[i] * speedGains[i];
    }
    copy6(kinematics->forward(nodeOutputs.q.data()), nodeOutputs.tcpPose);
    copy6(nodeOutputs.q, jointTargets);
    targetsMeasured = true;
}

void MoviraServer::executeForceNode()
{
    // The model carries no TCP offset: the node's TCP is the flange.
    UR::URPose const flange = kinematics->forward(nodeInputs.q.data());
    copy6(flange, nodeInputs.tcpPose);
    Vector6 raw;
    copy6(rawWrench, raw);
    nodeInputs.wrench = wrenchDeadband.apply(raw);
    if (reorientCooldownTimer->isActive()) {
        referencePose = flange;
    }
    nodeOutputs.q = nodeInputs.q;
    copy6(elementWiseKeepPoseDisplacement(flange, referencePose,
                                          forceNode->zoZudParameters.selection),
          nodeOutputs.tcpPose);
    fundamentals::VectorXd<double, 6> const& gains = contactTransition.wrenchVelocityGains();
    for (unsigned i = 0; i < 6; ++i) {
        forceNode->zoZudParameters.targetTcpWrench[i] = gains[i] * speedCommand[int(i)];
    }
    forceNode->exec(nodeInputs, nodeOutputs);
}

UR::URPose MoviraServer::elementWiseKeepPoseDisplacement(UR::URPose const& pose,
                                                         UR::URPose const& reference,
                                                         Vector6 const& selection) const
{
    UR::URPose d = UR::URPose::poseTrans(UR::URPose::poseInv(reference), pose);
    for (int i = 0; i < 6; ++i) {
        d[i] *= selection[unsigned(i)];
    }
    return UR::URPose::poseTrans(reference, d);
}

void MoviraServer::sendDataToURScript()
{
    if (state != WAITING_FOR_ROBOT_PROGRAM && state != ACTIVE) {
        // How the server ends a motion: the program's watchdog stops it.
        QString const stateName = QString::fromStdString(stateNames[std::size_t(state)]);
        unansweredLines.info(stateName,
                             QStringLiteral("Robot program request %1 not answered: state %2")
                                 .arg(urScriptCounter)
                                 .arg(stateName));
        return;
    }
    if (urScriptSocket == nullptr) {
        QString const cause = QStringLiteral("no program link");
        unansweredLines.info(
            cause, QStringLiteral("Robot program request %1 not answered: no program link")
                       .arg(urScriptCounter));
        return;
    }
    if (!targetsMeasured) {
        // An earlier run's targets, or none: the program's watchdog stops
        // the arm rather than sending it there.
        QString const cause = QStringLiteral("no joints measured");
        unansweredLines.info(
            cause, QStringLiteral("Robot program request %1 not answered: no joints measured in "
                                  "this run (RTDE holds no actual_q)")
                       .arg(urScriptCounter));
        return;
    }
    for (unsigned j = 0; j < 6; ++j) {
        scaledJointTargets[j] = jointTargets[j] * __urScriptSocketParams.serverDataMultiplier;
    }
    // Targets without a wire form get no answer: the program's watchdog
    // stops the arm rather than sending it somewhere wrong.
    if (!RobotProgramFrameCodec::encodeAnswer(urScriptCounter, jointTargets.data(), servoGain(),
                                              dataToUrScript)) {
        unansweredLines.info(
            QStringLiteral("no wire form"),
            QStringLiteral("Joint targets without a wire form: no answer to the robot program"));
        setState(ON_READY, QStringLiteral("joint targets without a wire form"));
        return;
    }
    // The program reads each answer before it sends its next request: a
    // peer that left its answers unread until the kernel took no more gets
    // nothing more queued, and its link counts as unanswered.
    if (urScriptSocket->bytesToWrite() > 0) {
        QString const cause = QStringLiteral("previous answer unsent");
        unansweredLines.info(
            cause, QStringLiteral("Robot program request %1 not answered: the previous answer is "
                                  "still unsent (%2 bytes)")
                       .arg(urScriptCounter)
                       .arg(urScriptSocket->bytesToWrite()));
        return;
    }
    QTcpSocket* const link = urScriptSocket;
    link->write(dataToUrScript.data(), qint64(dataToUrScript.size()));
    answeredTargets = jointTargets;
    targetsAnswered = true;
    // Out now, not on the event loop's next pass: the servo period counts
    // from the request. A peer that reset the link makes flush() abort the
    // socket, and its disconnected() runs before flush() returns: the link
    // is then gone (urScriptSocket null), or already handed to a waiting
    // connection, on which nothing was sent. The socket itself is deleted
    // later, so it may still be asked.
    link->flush();
    if (link != urScriptSocket || link->state() != QAbstractSocket::ConnectedState) {
        QString const cause = QStringLiteral("link closed as the answer was written");
        unansweredLines.info(
            cause, QStringLiteral("Robot program request %1 not answered: its link was closed by "
                                  "its peer as the answer was written")
                       .arg(urScriptCounter));
        return;
    }
    if (link->bytesToWrite() == 0) {
        programLink->answerSent();
    }
}

double MoviraServer::servoGain() const
{
    return contactTransition.servojGain();
}

fundamentals::Deadband<MoviraServer::Vector6> MoviraServer::makeWrenchDeadband()
{
    Vector6 threshold;
    Vector6 limit;
    for (unsigned i = 0; i < 6; ++i) {
        threshold[i] = i < 3 ? 3.0 : 0.3;
        limit[i] = std::numeric_limits<double>::max();
    }
    return fundamentals::Deadband<Vector6>(threshold, limit);
}
