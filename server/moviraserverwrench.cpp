// MoviraServer's wrench input: what RTDE reports (joints, the controller's
// own sensor on a G5) and its link, the sensor driver's stream and how it is
// attached, the watchdogs of both, impact detection on each raw sample, and
// the filter whose output the control step reads.

#include "moviraserver.h"

#include "eigenhelper.h"
#include "elemwise.h"
#include "forcesensorfactory.h"
#include "moviraserverinternal.h"
#include "peertext.h"

#include <QTcpSocket>

#include <cmath>

using namespace moviraserverinternal;

namespace {

constexpr int kAttachWaitMs = 500;

// Filter weights of the wrench.
const fundamentals::Range<double> alphaRange(0.0, 0.5);

// How far a raw sample may jump from the impact filter's value before it
// counts as an impact, and over how many samples the wrench comes back after.
constexpr double kImpactThresholds[6] = {25.0, 25.0, 30.0, 5.0, 5.0, 8.0};
constexpr int kImpactRampSamples = 50;

} // namespace

// ---------------------------------------------------------------------------
// RTDE

bool MoviraServer::rtdeVector6(UR::RTDEOutputRegisterType type, Vector6& out) const
{
    UR::RTDEDataPackage const& data = rtdeClient.getOutputData();
    std::array<double, 6> values{};
    if (!data.read(data.position(type), values)) {
        return false;
    }
    for (unsigned i = 0; i < 6; ++i) {
        out[i] = values[i];
    }
    return true;
}

bool MoviraServer::rtdeUInt32(UR::RTDEOutputRegisterType type, std::uint32_t& out) const
{
    UR::RTDEDataPackage const& data = rtdeClient.getOutputData();
    quint32 value = 0;
    if (!data.read(data.position(type), value)) {
        return false;
    }
    out = value;
    return true;
}

UR::URPose MoviraServer::currentToolFlangePose() const
{
    Vector6 q;
    if (!kinematics || !rtdeVector6(UR::RTDEOutputRegisterType::actual_q, q)) {
        return UR::URPose();
    }
    return kinematics->getToolFlangePose(q.data());
}

bool MoviraServer::connectRTDE()
{
    if (rtdeClient.isConnected() || rtdeDataReceived) {
        // A link a G5 zeroing made, already streaming, or what a lost link
        // left behind: a set-up of its own for this run, on a new link, whose
        // first data package the run waits for.
        disconnectRTDE();
    }
    if (!rtdeClient.connectToHost(QHostAddress(robotAddress))) {
        rtdeLinkLines.info(QStringLiteral("no connection"),
                           QStringLiteral("Unable to connect to rtde server"));
        return false;
    }
    std::vector<UR::RTDEOutputRegisterType> const recipe = {
        UR::RTDEOutputRegisterType::actual_q, UR::RTDEOutputRegisterType::target_qd,
        UR::RTDEOutputRegisterType::actual_TCP_pose, UR::RTDEOutputRegisterType::actual_TCP_force,
        UR::RTDEOutputRegisterType::runtime_state};
    if (!rtdeClient.configureOutput(recipe)) {
        rtdeLinkLines.info(QStringLiteral("no setup"),
                           QStringLiteral("Unable to setup rtde server"));
        rtdeClient.disconnectFromHost();
        return false;
    }
    if (!rtdeClient.sendStart()) {
        rtdeLinkLines.info(QStringLiteral("no start"),
                           QStringLiteral("Unable to start rtde server: ") +
                               rtdeClient.errorString());
        rtdeClient.disconnectFromHost();
        return false;
    }
    errors.clearBit(RTDE_CLIENT_ERROR);
    rtdeLinkLines.info(QStringLiteral("started"), QStringLiteral("RTDE client started"));
    if (isG5()) {
        rtdeWatchdogTimer->start(kRtdeWatchdogMs);
    }
    connect(&rtdeClient, SIGNAL(newData()), this, SLOT(onRTDEFirstDataReceived()),
            Qt::UniqueConnection);
    return true;
}

void MoviraServer::disconnectRTDE()
{
    rtdeDataReceived = false;
    rtdeClient.disconnectFromHost();
    errors.setBit(RTDE_CLIENT_ERROR);
    rtdeWatchdogTimer->stop();
    if (isG5()) {
        disconnect(&rtdeClient, SIGNAL(newData()), this, SLOT(onRTDEForceSensorDataReceived()));
    } else {
        disconnect(&rtdeClient, SIGNAL(newData()), this, SLOT(onRTDEDataPackage()));
    }
    disconnect(&rtdeClient, SIGNAL(newData()), this, SLOT(onRTDEFirstDataReceived()));
    rtdeLinkLines.info(QStringLiteral("disconnected"), QStringLiteral("RTDE client disconnected."));
}

void MoviraServer::onRTDEFirstDataReceived()
{
    rtdeDataReceived = true;
    stateWaitCounter = 0;
    if (isG5()) {
        onRTDEForceSensorDataReceived();
        connect(&rtdeClient, SIGNAL(newData()), this, SLOT(onRTDEForceSensorDataReceived()),
                Qt::UniqueConnection);
    } else {
        // The joints of the control step come from RTDE on every
        // generation: a stalled stream must not leave the arm following
        // stale actual_q.
        rtdeWatchdogTimer->start(kRtdeWatchdogMs);
        connect(&rtdeClient, SIGNAL(newData()), this, SLOT(onRTDEDataPackage()),
                Qt::UniqueConnection);
    }
    filteredWrench = rawWrench;
    disconnect(&rtdeClient, SIGNAL(newData()), this, SLOT(onRTDEFirstDataReceived()));
}

void MoviraServer::onRTDEDataPackage()
{
    rtdeWatchdogTimer->start(kRtdeWatchdogMs);
}

void MoviraServer::onRTDEWatchdogTimeout()
{
    // A held thread can leave packages that came in time unread in the
    // socket, and this timer may run before the socket's notification: what
    // the socket holds is taken first, through the slots of a normal
    // arrival. A package that counts restarts the timer.
    rtdeClient.fetchPendingInput();
    if (rtdeWatchdogTimer->isActive()) {
        return;
    }
    rtdeLinkLines.info(QStringLiteral("silent"), QStringLiteral("RTDE silent for 200 ms"));
    // Not ready (ON_INIT): the readiness tests decide, not the watchdog.
    if (state != ON_INIT) {
        setState(ON_READY, QStringLiteral("RTDE silent for 200 ms"));
    }
}

// ---------------------------------------------------------------------------
// Wrench input

void MoviraServer::onRTDEForceSensorDataReceived()
{
    Vector6 force;
    Vector6 tcp;
    bool const read = rtdeVector6(UR::RTDEOutputRegisterType::actual_TCP_force, force) &&
                      rtdeVector6(UR::RTDEOutputRegisterType::actual_TCP_pose, tcp);
    bool finite = true;
    for (unsigned i = 0; i < 6; ++i) {
        finite = finite && std::isfinite(force[i]) && std::isfinite(tcp[i]);
    }
    if (read && !finite) {
        // No wrench in it: the sample is dropped and, as for a silent
        // stream, the watchdog runs on, so that a run ends after 200 ms of
        // them. Once in the filter, a NaN would stay there for good.
        // A controller that alternates numbers and non-numbers starts a
        // streak every other package: the line is bounded like the others.
        if (!tcpForceNotFinite) {
            rtdeLinkLines.info(
                QStringLiteral("not finite"),
                QStringLiteral("RTDE TCP force or pose not finite: samples dropped"));
            tcpForceNotFinite = true;
        }
        return;
    }
    tcpForceNotFinite = false;
    rtdeWatchdogTimer->start(kRtdeWatchdogMs);
    if (!read) {
        return;
    }
    std::vector<double> const offset = primaryClient->TCPOffset();
    UR::URPose const tcpOffset(offset.data());
    UR::URPose const flange =
        UR::URPose::poseTrans(UR::URPose(tcp), UR::URPose::poseInv(tcpOffset));
    Eigen::Wrench w(force.data());
    EigenHelper::expressWrenchInNewFrame(flange.angleAxis(), w.data());
    rawWrench = w;
    setZeroRequestProcessor.noteNewSample();
    if (state == ACTIVE) {
        checkIfImpactOccurred();
    }
    filterWrench();
}

void MoviraServer::attachSensorDriver()
{
    // Retried every 100 ms while the driver is down: these lines are the
    // first, then one now and then with the count of those left out.
    sensorAttachLines.info(QStringLiteral("try"), QStringLiteral("try to connect to sensor"));
    {
        QTcpSocket probe;
        probe.connectToHost(sensorAddress, settings.sensorStreamPort, QIODevice::ReadWrite,
                            QAbstractSocket::AnyIPProtocol);
        if (!probe.waitForConnected(kAttachWaitMs) || !probe.waitForReadyRead(kAttachWaitMs)) {
            sensorAttachFailed(AttachFailure::NoWrench,
                               QStringLiteral("No wrench from torvad on socket %1 within %2 ms")
                                   .arg(settings.sensorStreamPort)
                                   .arg(kAttachWaitMs));
            return;
        }
        probe.disconnectFromHost();
    }
    QByteArray reply;
    {
        QTcpSocket command;
        command.connectToHost(sensorAddress, settings.sensorCommandPort, QIODevice::ReadWrite,
                              QAbstractSocket::AnyIPProtocol);
        if (!command.waitForConnected(kAttachWaitMs)) {
            sensorAttachFailed(AttachFailure::NoCommandPort,
                               QStringLiteral("Unable to connect to torvad on socket %1")
                                   .arg(settings.sensorCommandPort));
            return;
        }
        command.write("GET FWV", 7);
        if (!command.waitForReadyRead(kAttachWaitMs)) {
            sensorAttachFailed(AttachFailure::NoFirmwareVersion,
                               QStringLiteral("Unable to read the sensor firmware version"));
            return;
        }
        reply = command.readAll();
        int const nul = reply.indexOf('\0');
        if (nul >= 0) {
            reply.truncate(nul);
        }
        command.disconnectFromHost();
    }
    // The version is the driver's text: the line's kind is not.
    sensorLinkLines.info(QStringLiteral("version"),
                         QStringLiteral("Sensor Version : ") + peerText(reply));
    unsigned char key = 0;
    if (!ForceSensorFactory::modelKeyFromFirmwareVersion(reply, key)) {
        sensorAttachFailed(AttachFailure::UnnamedModel,
                           QStringLiteral("The sensor firmware version names no sensor model"));
        return;
    }
    ForceSensorInterface* created = ForceSensorFactory::getInstance().create(key);
    if (created == nullptr) {
        sensorAttachFailed(AttachFailure::UnknownModel,
                           QStringLiteral("No sensor model %1 is known").arg(int(key)));
        return;
    }
    created->setFirmwareVersion(QString::fromLatin1(reply));
    delete sensor;
    sensor = created;
    QByteArray const host = sensorAddress.toLatin1();
    if (!sensor->connectSensor(host.constData(), settings.sensorStreamPort)) {
        sensorAttachFailed(AttachFailure::NoStream,
                           QStringLiteral("Unable to connect to torvad at %1:%2")
                               .arg(sensorAddress)
                               .arg(settings.sensorStreamPort));
        delete sensor;
        sensor = nullptr;
        return;
    }
    connect(sensor, SIGNAL(disconnected()), this, SLOT(onForceSensorDisconnected()));
    connect(sensor, SIGNAL(newData()), this, SLOT(onSocketForceSensorDataReceived()));
    sensorLinkLines.info(QStringLiteral("connected"), QStringLiteral("force sensor connected"));
    forceDeadzone = sensor->forceDeadzone();
    torqueDeadzone = sensor->torqueDeadzone();
    errors.clearBit(SENSOR_ERROR);
    sensorWatchdogTimer->start(kSensorWatchdogMs);
}

void MoviraServer::sensorAttachFailed(AttachFailure cause, QString const& line)
{
    // Each cause of failure is a kind of its own: a new one is told at once.
    sensorAttachLines.info(QString::number(int(cause)), line);
}

void MoviraServer::onSocketForceSensorDataReceived()
{
    sensorWatchdogTimer->start(kSensorWatchdogMs);
    if (sensor == nullptr) {
        return;
    }
    rawWrench = sensor->getWrench();
    setZeroRequestProcessor.noteNewSample();
    if (state == ACTIVE) {
        checkIfImpactOccurred();
    }
    filterWrench();
}

void MoviraServer::filterWrench()
{
    double const aF =
        alphaRange.clamp(0.002 * rawWrench.head<3>().norm() + 0.02 * speedCommand.speed() + 0.01);
    double const aM = alphaRange.clamp(0.08 * rawWrench.tail<3>().norm() + 0.01);
    for (int i = 0; i < 6; ++i) {
        double const a = i < 3 ? aF : aM;
        wrenchFilterAlpha[i] = a;
        filteredWrench[i] = (1.0 - a) * filteredWrench[i] + a * rawWrench[i];
    }
}

void MoviraServer::sensorLost(char const* why)
{
    sensorLinkLines.info(QString::fromLatin1(why), QString::fromLatin1(why));
    if (sensor != nullptr) {
        // This may run inside the client's own disconnected(): it goes once
        // control is back in the event loop.
        sensor->disconnect(this);
        sensor->deleteLater();
        sensor = nullptr;
    }
    sensorWatchdogTimer->stop();
    errors.setBit(SENSOR_ERROR);
    setState(ON_INIT, QString::fromLatin1(why));
}

void MoviraServer::onForceSensorDisconnected()
{
    sensorLost("force sensor disconnected");
}

void MoviraServer::onForceSensorWatchdogTimeout()
{
    // As for RTDE: what the stream's socket holds is taken first, through
    // the slots of a normal arrival. A sample restarts the timer; a stream
    // found closed has been lost with that cause.
    if (sensor != nullptr) {
        ForceSensorInterface const* const judged = sensor;
        sensor->fetchPendingInput();
        if (sensor != judged || sensorWatchdogTimer->isActive()) {
            return;
        }
    }
    sensorLost("force sensor silent for 200 ms");
}

// ---------------------------------------------------------------------------
// Impact detection

void MoviraServer::checkIfImpactOccurred()
{
    double excess[6];
    Vector6 sample;
    for (int i = 0; i < 6; ++i) {
        excess[i] = std::abs(impactFilter.value[unsigned(i)] - rawWrench[i]) - kImpactThresholds[i];
        sample[unsigned(i)] = rawWrench[i];
    }
    bool const impact = ElemWise::areAnyElementsGreaterThanZero(excess, 6);
    impactFilter.filter(sample);
    // One line when an impact starts and one when it ends: a saturated or
    // overflowing sample leaves the reference far off for hundreds of
    // samples, each of which counts as impact again.
    if (impact && impactSamples == 0) {
        impactLines.info(QStringLiteral("detected"), QStringLiteral("impact detected"));
    }
    if (impact) {
        ++impactSamples;
    } else {
        endImpactLog();
    }
    if (impact) {
        impactRampCounter = kImpactRampSamples;
        Vector6 q;
        if (rtdeVector6(UR::RTDEOutputRegisterType::actual_q, q)) {
            copy6(q, jointTargets);
        }
        setOnContact(true);
    }
    if (impactRampCounter >= 0) {
        double const r = double(kImpactRampSamples - impactRampCounter) / kImpactRampSamples;
        if (forceNode) {
            forceNode->setAmplificationFactor(0.1 + 0.4 * r);
        }
        for (int i = 0; i < 6; ++i) {
            rawWrench[i] *= r;
        }
        speedCommand.setZero();
        --impactRampCounter;
    }
}

void MoviraServer::endImpactLog()
{
    if (impactSamples == 0) {
        return;
    }
    impactLines.info(QStringLiteral("ended"),
                     QStringLiteral("impact ended after %1 samples").arg(impactSamples));
    impactSamples = 0;
}
