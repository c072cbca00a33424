// MoviraServer's tick and state machine: what each tick does, the states'
// moves, the start of a run, the readiness tests, and the speed slider the
// run raises and gives back.

#include "moviraserver.h"

#include "moviraserverinternal.h"

#include <QTcpSocket>

using namespace moviraserverinternal;

namespace {
// Waits of the state machine, in ticks; compared as "greater than" after the
// counter was incremented.
constexpr int kRtdeWaitTicks = 60;
constexpr int kWrenchWaitTicks = 30;
constexpr int kProgramWaitTicks = 90;
constexpr int kProgramRunningTicks = 90;
// How long a written-back slider value may go unreported before a reported
// 1.0 counts as the operator's own (the controller reports at 10 Hz).
constexpr int kRestoreConfirmMs = 1000;
constexpr std::uint8_t kRobotModeRunning = 7;

} // namespace

// ---------------------------------------------------------------------------
// The tick and the state machine

void MoviraServer::tick()
{
    onTimerSocketUpdateTimeout();
}

void MoviraServer::onTimerSocketUpdateTimeout()
{
    stateMachineUpdate();
    raiseSpeedSliderIfWanted();
    QList<QTcpSocket*> const clients = statusClients;
    for (QTcpSocket* client : clients) {
        if (client->state() == QAbstractSocket::UnconnectedState) {
            QString const cause = QString::number(int(client->error()));
            goneStatusLines.info(
                cause,
                QStringLiteral("Status client gone (%1): dropped").arg(client->errorString()));
            statusClients.removeOne(client);
            client->disconnect(this);
            client->deleteLater();
        } else if (client->bytesToWrite() > __maxStatusBacklog) {
            QString const peer = client->peerAddress().toString();
            droppedStatusLines.info(
                peer, QStringLiteral("Status client %1 reads no status lines: dropped").arg(peer));
            statusClients.removeOne(client);
            client->disconnect(this);
            client->abort();
            client->deleteLater();
        } else {
            writeStatusToSocket(client);
        }
    }
}

void MoviraServer::setState(int newState)
{
    setState(newState, QStringLiteral("no cause recorded"));
}

void MoviraServer::setState(int newState, QString const& cause)
{
    auto const guiding = [](int s) { return s == WAITING_FOR_ROBOT_PROGRAM || s == ACTIVE; };
    if (guiding(state) && !guiding(newState)) {
        QString const line = QStringLiteral("Hand guiding ends (%1 -> %2): ")
                                 .arg(QString::fromStdString(stateNames[std::size_t(state)]),
                                      QString::fromStdString(stateNames[std::size_t(newState)]));
        qInfo().noquote() << line + cause;
    }
    state = newState;
}

bool MoviraServer::programLinkLive() const
{
    return urScriptSocket != nullptr &&
           urScriptSocket->state() == QAbstractSocket::ConnectedState && !programLink->isStale();
}

bool MoviraServer::primaryLinkUp() const
{
    auto const* link = dynamic_cast<QAbstractSocket const*>(primaryClient->getConnection());
    return link != nullptr && link->state() == QAbstractSocket::ConnectedState;
}

void MoviraServer::stateMachineUpdate()
{
    // A lost primary link leaves the robot state at its last values: it
    // counts as a robot that is not running.
    if (state != ON_INIT && !primaryLinkUp()) {
        setState(ON_INIT, QStringLiteral("the primary link is down"));
    } else if (state != ON_INIT && primaryClient->robotModeData.robotMode != kRobotModeRunning) {
        setState(ON_INIT, QStringLiteral("the robot is not running (robot mode %1)")
                              .arg(int(primaryClient->robotModeData.robotMode)));
    }
    bool const programRunning = primaryClient->robotModeData.isProgramRunning;
    switch (state) {
    case ON_INIT:
        if (initRetryTimer.isActive()) {
            break;
        }
        if (initDriver()) {
            setState(ON_READY);
        } else {
            initRetryTimer.start(kInitRetryMs);
        }
        break;
    case ON_READY:
        inactivityCounter = 0;
        stateWaitCounter = 0;
        programRunningCounter = 0;
        restoreSpeedSliderValue();
        // A link the controller closed (a restart) is no longer connected but
        // leaves its session behind: "data received" and the data slots. It
        // goes too, or the next run would take the new session's empty
        // package (all joints 0) for the arm's position.
        if (rtdeClient.isConnected() || rtdeDataReceived) {
            disconnectRTDE();
        }
        setState(READY);
        break;
    case READY:
        if (programRunning) {
            ++programRunningCounter;
            if (programRunningCounter > kProgramRunningTicks) {
                setState(ON_INIT);
            }
        }
        break;
    case ON_START_RTDE:
        setState(connectRTDE() ? WAITING_FOR_RTDE : ON_READY);
        break;
    case WAITING_FOR_RTDE:
        ++stateWaitCounter;
        if (rtdeDataReceived) {
            setState(WAITING_FOR_ACCEPTABLE_WRENCH);
        } else if (stateWaitCounter > kRtdeWaitTicks) {
            readinessLines.info(QStringLiteral("no RTDE data"),
                                QStringLiteral("No RTDE data within %1 ticks: hand guiding not "
                                               "started")
                                    .arg(kRtdeWaitTicks));
            setState(ON_READY);
        }
        break;
    case WAITING_FOR_ACCEPTABLE_WRENCH:
        ++stateWaitCounter;
        if (filteredWrench.isWithinAcceptableRangeToStart()) {
            startSequence();
        } else if (stateWaitCounter > kWrenchWaitTicks) {
            readinessLines.info(QStringLiteral("no wrench small enough"),
                                QStringLiteral("No wrench small enough to start within %1 ticks: "
                                               "hand guiding not started")
                                    .arg(kWrenchWaitTicks));
            emit sendVeltraFailedZeroError();
            onSendVeltraFailedZeroError();
            setState(ON_READY);
        }
        break;
    case WAITING_FOR_ROBOT_PROGRAM:
        ++stateWaitCounter;
        // The program runs when the controller says a program runs and the
        // one sent has connected back: a report the controller made before
        // it took the new program still shows the previous one running (or
        // ending), and would turn this run ACTIVE before it has begun.
        if (programRunning && programLinkLive()) {
            setState(ACTIVE);
        } else if (stateWaitCounter > kProgramWaitTicks) {
            setState(ON_READY,
                     QStringLiteral("the robot program did not run within %1 ticks of its upload "
                                    "(%2)")
                         .arg(kProgramWaitTicks)
                         .arg(programRunning ? QStringLiteral("it has not connected back")
                                             : QStringLiteral("the controller runs no program")));
        }
        break;
    case ACTIVE:
        // A report that shows no program while this run's program is linked
        // and answered predates it (the previous program ended just before
        // the new one started): the run goes on. A program that really
        // stops closes its link, or leaves it unanswered, within the
        // program's watchdog.
        if (!programRunning && !programLinkLive()) {
            setState(ON_READY, QStringLiteral("the controller runs no program and the robot "
                                              "program's link is closed or silent"));
        } else if (filteredWrench.isCloseToZero()) {
            ++inactivityCounter;
            if (inactivityCounter > int(__maxInactiveDelay * __streamerUpdateFrequency)) {
                setState(ON_READY, QStringLiteral("no push for %1 s").arg(__maxInactiveDelay));
            }
        } else {
            inactivityCounter = 0;
        }
        break;
    default:
        break;
    }
}

void MoviraServer::startSequence()
{
    saveSpeedSliderValue();
    // The run raises the slider from the saved value; that value is what the
    // next ON_READY writes back, whatever happens before it.
    speedRestorePending = savedSpeedFraction >= 0.0 && savedSpeedFraction <= 1.0;
    setSpeedSliderToMax();
    restartMotionFromRest();
    impactFilter.value = Vector6();
    impactFilter.previousValue = Vector6();
    endImpactLog();
    referencePose = currentToolFlangePose();
    bool const sent = sendVeltraProgramToRobot();
    if (state != WAITING_FOR_ACCEPTABLE_WRENCH) {
        // A request served while the dashboard was waited for decided
        // otherwise ("OFF", a lost link): that state stands.
        return;
    }
    if (!sent) {
        readinessLines.info(
            QStringLiteral("program not sent"),
            QStringLiteral("Unable to send the robot program: hand guiding not started"));
        setState(ON_READY);
        return;
    }
    if (!filteredWrench.isCloseToZero()) {
        setOnContact(true);
    }
    setState(WAITING_FOR_ROBOT_PROGRAM);
    stateWaitCounter = 0;
}

void MoviraServer::restartMotionFromRest()
{
    updateSpeedCmd(true);
    if (forceNode) {
        forceNode->reset();
    }
    Vector6 q;
    if (robotLimits != nullptr && rtdeVector6(UR::RTDEOutputRegisterType::actual_q, q)) {
        robotLimits->reset(q);
    }
}

bool MoviraServer::robotModelUsable()
{
    bool const modelOk = kinematics && kinematics->isValid();
    bool const limitsOk = robotLimits != nullptr && robotLimits->isValid();
    if (modelOk && limitsOk) {
        modelRefusalLogged = false;
        return true;
    }
    if (!modelRefusalLogged) {
        modelRefusalLogged = true;
        if (!modelOk) {
            qInfo() << "No kinematic parameters for robot type"
                    << (kinematics ? kinematics->robotTypeString() : "?") << "generation"
                    << (kinematics ? kinematics->robotSubTypeString() : "?")
                    << ": hand guiding stays off";
        } else {
            qInfo() << "The robot limits cannot be used: hand guiding stays off";
        }
    }
    return false;
}

bool MoviraServer::initDriver()
{
    bool const ready = readinessTests();
    if (initStage != loggedInitStage) {
        loggedInitStage = initStage;
        if (!ready) {
            QString const stage = QString::fromStdString(__veltraErrorListNames.at(initStage));
            readinessLines.info(stage, QStringLiteral("Not ready: ") + stage);
        }
    }
    return ready;
}

bool MoviraServer::readinessTests()
{
    if (errors.testBit(PRIMARY_CLIENT_ERROR) || !primaryLinkUp() || !robotModelUsable()) {
        initStage = PRIMARY_CLIENT_ERROR;
        return false;
    }
    if (primaryClient->robotModeData.robotMode != kRobotModeRunning) {
        initStage = ROBOT_NOT_RUNNING;
        return false;
    }
    if (errors.testBit(SENSOR_ERROR)) {
        initStage = SENSOR_ERROR;
        if (isG5()) {
            forceDeadzone = 4.0;
            torqueDeadzone = 0.4;
            errors.clearBit(SENSOR_ERROR);
        } else {
            attachSensorDriver();
        }
        return false;
    }
    if (primaryClient->robotModeData.isProgramRunning) {
        initStage = PROGRAM_RUNNING;
        return false;
    }
    initStage = NO_ERROR;
    readinessLines.info(QStringLiteral("ready"), QStringLiteral("server initialization complete"));
    saveSpeedSliderValue();
    return true;
}

bool MoviraServer::isRobotValid()
{
    int const generation = int(primaryClient->robotSubType());
    return (generation == int(UR::RobotSubType::G3) || generation == int(UR::RobotSubType::G5)) &&
           primaryClient->robotType() != UR::RobotType::Invalid;
}

bool MoviraServer::isG5() const
{
    return kinematics && kinematics->getRobotSubType() == UR::RobotSubType::G5;
}

// ---------------------------------------------------------------------------
// Speed slider

QString MoviraServer::speedSliderCommand(double fraction)
{
    return QStringLiteral("set speed%1\n").arg(QString::number(fraction, 'g', 6));
}

void MoviraServer::setSpeedSliderFraction(double fraction)
{
    // The slider takes 0 to 1; "no value saved yet" (-1) and anything else
    // outside is never written.
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        return;
    }
    primaryClient->write(speedSliderCommand(fraction).toStdString());
}

void MoviraServer::setSpeedSliderToMax()
{
    if (primaryClient->robotModeData.targetSpeedFraction < 1.0) {
        setSpeedSliderFraction(1.0);
    }
}

void MoviraServer::raiseSpeedSliderWithoutWaiting()
{
    // While the robot program is answered: a synchronous write waits for the
    // controller's side and, inside that wait, parses the primary stream
    // and runs its receivers, all while a request may be pending.
    if (primaryClient->robotModeData.targetSpeedFraction < 1.0) {
        primaryClient->writeWithoutWaiting(speedSliderCommand(1.0).toStdString());
    }
}

void MoviraServer::raiseSpeedSliderIfWanted()
{
    if (!sliderToMaxWanted) {
        return;
    }
    sliderToMaxWanted = false;
    if (state == WAITING_FOR_ROBOT_PROGRAM || state == ACTIVE) {
        raiseSpeedSliderWithoutWaiting();
    }
}

void MoviraServer::saveSpeedSliderValue()
{
    if (speedRestorePending) {
        return; // a run's saved value has not been written back yet
    }
    double const reported = primaryClient->robotModeData.targetSpeedFraction;
    if (restoreUnconfirmed) {
        // The controller reports its state at its own pace: until it shows
        // the value written back, a 1.0 is the run's own raise, and saving
        // it would make the next run "restore" the slider to 100 %.
        if (reported == 1.0 && savedSpeedFraction != 1.0 &&
            sinceRestore.elapsed() < kRestoreConfirmMs) {
            return;
        }
        restoreUnconfirmed = false;
    }
    savedSpeedFraction = reported;
}

void MoviraServer::restoreSpeedSliderValue()
{
    setSpeedSliderFraction(savedSpeedFraction);
    speedRestorePending = false;
    restoreUnconfirmed = true;
    sinceRestore.start();
}
