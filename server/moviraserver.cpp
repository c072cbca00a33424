#include "moviraserver.h"

#include "applicationattributes.h"
#include "bigendian.h"
#include "eigenhelper.h"
#include "elemwise.h"
#include "forcesensorfactory.h"
#include "outputonlyclient.h"
#include "qdebuglevel.h"
#include "robotprogramresource.h"
#include "robottype.h"
#include "urcalibration.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkInterface>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace UR {

enum class RuntimeState : int
{
    PROGRAM_RUNNING_TO_STOPPED = 0,
    PROGRAM_STOPPED = 1,
    PROGRAM_RUNNING = 2,
    PROGRAM_RUNNING_TO_PAUSED = 3,
    PROGRAM_PAUSED = 4,
    PROGRAM_PAUSED_TO_RUNNING = 5,
    UNDEFINED = 255
};

const std::map<RuntimeState, std::string> RuntimeStateNames = {
    {RuntimeState::PROGRAM_RUNNING_TO_STOPPED, "PROGRAM_RUNNING_TO_STOPPED"},
    {RuntimeState::PROGRAM_STOPPED, "PROGRAM_STOPPED"},
    {RuntimeState::PROGRAM_RUNNING, "PROGRAM_RUNNING"},
    {RuntimeState::PROGRAM_RUNNING_TO_PAUSED, "PROGRAM_RUNNING_TO_PAUSED"},
    {RuntimeState::PROGRAM_PAUSED, "PROGRAM_PAUSED"},
    {RuntimeState::PROGRAM_PAUSED_TO_RUNNING, "PROGRAM_PAUSED_TO_RUNNING"},
    {RuntimeState::UNDEFINED, "UNDEFINED"}};

} // namespace UR

const double MoviraServer::__controlTimeStepSec = 0.008;
const int MoviraServer::__streamerPort = 63354;
const int MoviraServer::__statusPort = 63356;
const int MoviraServer::__streamerUpdatePeriod = 16;
const double MoviraServer::__streamerUpdateFrequency = 60.0;
const double MoviraServer::__maxInactiveDelay = 30.0;
const double MoviraServer::__maximumAngularSpeedForSquaring = 1.0;
const std::array<double, 4> MoviraServer::__forceNodeConstants = {5.0, 10.0, 15.0, 100.0};
const MoviraServer::URScriptSocketParams MoviraServer::__urScriptSocketParams = {
    RobotProgramFrameCodec::__bytesPerValue, RobotProgramFrameCodec::__dataSizeFromUrScript,
    RobotProgramFrameCodec::__dataSizeToUrScript, RobotProgramFrameCodec::__serverDataMultiplier,
    RobotProgramFrameCodec::__serverDataMultiplierInverse};
const fundamentals::VectorXd<int, 4u> MoviraServer::__debugLevel = [] {
    fundamentals::VectorXd<int, 4u> levels;
    for (unsigned i = 0; i < 4; ++i) {
        levels[i] = int(i);
    }
    return levels;
}();
const QString MoviraServer::__zeroSensorProgram =
    QStringLiteral("sec zero():\n  zero_ftsensor()\nend\n");
const std::string MoviraServer::__mainRobotProgram = RobotProgramResource::__mainRobotProgram;
const std::map<MoviraServer::ErrorsEnum, std::string> MoviraServer::__veltraErrorListNames = {
    {PRIMARY_CLIENT_ERROR, "PRIMARY_CLIENT_ERROR"},
    {RTDE_CLIENT_ERROR, "RTDE_CLIENT_ERROR"},
    {SENSOR_ERROR, "SENSOR_ERROR"},
    {ROBOT_NOT_RUNNING, "ROBOT_NOT_RUNNING"},
    {PROGRAM_RUNNING, "PROGRAM_RUNNING"},
    {TARGETSPEEDFRACTION, "TARGETSPEEDFRACTION"},
    {TEACHBUTTON_PRESSED, "TEACHBUTTON_PRESSED"},
    {NO_ERROR, "NO_ERROR"}};
const qint64 MoviraServer::__maxStatusBacklog = 64 * 1024;
const int MoviraServer::__maxWaitingProgramLinks = 8;
const int MoviraServer::__maxStatusClients = 32;
const int MoviraServer::__maxProgramLinkClients = 1 + MoviraServer::__maxWaitingProgramLinks + 1;

namespace {

// Waits of the state machine, in ticks; compared as "greater than" after the
// counter was incremented.
constexpr int kRtdeWaitTicks = 60;
constexpr int kWrenchWaitTicks = 30;
constexpr int kProgramWaitTicks = 90;
constexpr int kProgramRunningTicks = 90;
constexpr int kInitRetryMs = 100;
// How long a written-back slider value may go unreported before a reported
// 1.0 counts as the operator's own (the controller reports at 10 Hz).
constexpr int kRestoreConfirmMs = 1000;
constexpr int kFirstConfigurationWaitMs = 1000;
constexpr int kSensorWatchdogMs = 200;
constexpr int kRtdeWatchdogMs = 200;
constexpr int kReorientCooldownMs = 500;
constexpr int kAttachWaitMs = 500;
constexpr std::uint8_t kRobotModeRunning = 7;
constexpr std::uint32_t kRuntimeStatePaused = 4;

// Filter weights of the wrench (4.112).
const fundamentals::Range<double> alphaRange(0.0, 0.5);

// Amplification of the node with contact gains and in free space.
constexpr double kContactAmplification = 0.5;
constexpr double kFreeAmplification = 1.0;

// Quit signals: the handler notes that one came and writes the signal number
// into a pipe, which the event loop watches. Nothing else happens in the
// handler (no log line, no Qt).
int quitPipe[2] = {-1, -1};
volatile std::sig_atomic_t quitSignalled = 0;

extern "C" void onQuitSignal(int signalNumber)
{
    int const saved = errno;
    quitSignalled = 1;
    unsigned char const byte = static_cast<unsigned char>(signalNumber);
    ssize_t const written = ::write(quitPipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

QHostAddress plainIPv4(QHostAddress const& address)
{
    bool ok = false;
    quint32 const v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : address;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and life cycle

MoviraServer::MoviraServer(QHostAddress robot, QHostAddress sensorHost)
    : MoviraServer(robot, sensorHost, Settings())
{}

MoviraServer::MoviraServer(QHostAddress robot, QHostAddress sensorHost, Settings chosen)
    : QObject(nullptr), stateNames{"ON_INIT",
                                   "ON_READY",
                                   "READY",
                                   "ON_START_RTDE",
                                   "WAITING_FOR_RTDE",
                                   "WAITING_FOR_ACCEPTABLE_WRENCH",
                                   "WAITING_FOR_ROBOT_PROGRAM",
                                   "ACTIVE"},
      errors(9, true), rtdeClient(nullptr), speedGains(Eigen::Vector6d::Zero()),
      robotAddress(robot.toString()), sensorAddress(sensorHost.toString()),
      wrenchFilterAlpha(Eigen::Screw::Zero()), jointTargets(Eigen::Vector6d::Zero()),
      answeredTargets(Eigen::Vector6d::Zero()), impactFilter(0.5, Vector6()),
      contactTransition(__controlTimeStepSec), settings(std::move(chosen)), robotHost(robot),
      streamerPeers(settings.streamerPeers ? *settings.streamerPeers
                                           : PeerAllowList::forRobot(robot)),
      statusPeers(settings.statusPeers ? *settings.statusPeers : PeerAllowList::forFrontEnds(robot))
{
    qInfo() << "Movira server";
    RobotProgramResource::registerResources();
    if (settings.catchSignals) {
        catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP}, {});
    }
    initRetryTimer.setSingleShot(true);
    initRetryTimer.setInterval(kInitRetryMs);
    initStage = NO_ERROR;
    visible = true;
    reorientationOn = false;
    nodeParametersSet = false;
    for (unsigned i = 0; i < 6; ++i) {
        savedIsForceMode[i] = true;
    }

    QList<QHostAddress> const all = QNetworkInterface::allAddresses();
    if (all.isEmpty()) {
        qFatal("LocalHost missing?");
    }
    localAddress = chooseLocalAddress(robot, all);
    if (settings.listenAddress != QHostAddress::Any &&
        settings.listenAddress != QHostAddress::AnyIPv4 &&
        settings.listenAddress != QHostAddress::AnyIPv6) {
        // The robot program must reach the one address the link listens on.
        localAddress = plainIPv4(settings.listenAddress).toString();
    }

    primaryClient = std::make_shared<UR::PrimaryClient>();
    connect(primaryClient.get(), SIGNAL(configurationDataUpdated()), this,
            SLOT(onFirstConfigurationDataUpdated()));

    dashboardClient.reset(UR::DashboardServerFactory::getInstance().create("3.0"));
    if (dashboardClient) {
        dashboardClient->getConnection()->setAutoReconnection(true);
    }

    streamerServer = new PeerListener(streamerPeers, __maxProgramLinkClients);
    statusServer = new PeerListener(statusPeers, __maxStatusClients);
    connect(streamerServer, SIGNAL(newConnection()), this, SLOT(onSocketStreamerConnection()));
    connect(statusServer, SIGNAL(newConnection()), this, SLOT(onSocketStatusConnection()));
    programLinkSilence.setSingleShot(true);
    programLinkSilence.setTimerType(Qt::PreciseTimer); // never before the program's watchdog
    programLinkSilence.setInterval(settings.programLinkSilenceMs);
    connect(&programLinkSilence, &QTimer::timeout, this, &MoviraServer::onProgramLinkSilent);

    updateTimer = new QTimer(this);
    connect(updateTimer, SIGNAL(timeout()), this, SLOT(onTimerSocketUpdateTimeout()));
    reorientCooldownTimer = new QTimer(this);
    reorientCooldownTimer->setSingleShot(true);
    reorientCooldownTimer->setInterval(kReorientCooldownMs);
    connect(reorientCooldownTimer, SIGNAL(timeout()), this, SLOT(onTimerAfterReorientTimeout()));
    speedCommand.setZero();
    rawWrench.setZero();
    zeroWrenchDrift.setZero();
    filteredDeadzoneWrench.setZero();
    sensorWatchdogTimer = new QTimer(this);
    sensorWatchdogTimer->setSingleShot(true);
    sensorWatchdogTimer->setInterval(kSensorWatchdogMs);
    connect(sensorWatchdogTimer, SIGNAL(timeout()), this, SLOT(onForceSensorWatchdogTimeout()));
    rtdeWatchdogTimer = new QTimer(this);
    rtdeWatchdogTimer->setSingleShot(true);
    rtdeWatchdogTimer->setInterval(kRtdeWatchdogMs);
    connect(rtdeWatchdogTimer, SIGNAL(timeout()), this, SLOT(onRTDEWatchdogTimeout()));
    setUpSensorZeroing();
    qInfo() << "Movira server allocated";
}

MoviraServer::~MoviraServer()
{
    // The listeners go first; every accepted socket was re-parented to this
    // object when it was taken, so it has no other owner.
    delete streamerServer;
    streamerServer = nullptr;
    delete statusServer;
    statusServer = nullptr;
    delete sensor;
    sensor = nullptr;
    delete robotLimits;
    robotLimits = nullptr;
    if (urScriptSocket != nullptr) {
        urScriptSocket->disconnect(this);
        delete urScriptSocket;
        urScriptSocket = nullptr;
    }
    for (QTcpSocket* client : statusClients) {
        client->disconnect(this);
        delete client;
    }
    statusClients.clear();
    rtdeClient.disconnect(this);
    if (primaryClient) {
        primaryClient->disconnect(this);
    }
}

QString MoviraServer::chooseLocalAddress(QHostAddress const& robot,
                                         QList<QHostAddress> const& interfaceAddresses)
{
    QString const loopback = QStringLiteral("127.0.0.1");
    if (robot == QHostAddress(QHostAddress::LocalHost)) {
        return loopback;
    }
    for (QHostAddress const& address : interfaceAddresses) {
        if (address != QHostAddress(QHostAddress::LocalHost) &&
            address.protocol() == QAbstractSocket::IPv4Protocol) {
            return address.toString();
        }
    }
    return loopback;
}

void MoviraServer::catchUnixSignals(std::vector<int> const& quitSignals,
                                    std::vector<int> const& ignoreSignals)
{
    for (int sig : ignoreSignals) {
        std::signal(sig, SIG_IGN);
    }
    static QSocketNotifier* notifier = nullptr;
    if (quitPipe[0] < 0) {
        if (::pipe(quitPipe) != 0) {
            qInfo() << "Unable to watch the quit signals";
            return;
        }
        ::fcntl(quitPipe[0], F_SETFL, O_NONBLOCK);
        ::fcntl(quitPipe[1], F_SETFL, O_NONBLOCK);
        ::fcntl(quitPipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(quitPipe[1], F_SETFD, FD_CLOEXEC);
    }
    if (notifier == nullptr && QCoreApplication::instance() != nullptr) {
        notifier =
            new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [] {
            if (takeQuitSignals()) {
                QCoreApplication::quit();
            }
        });
    }
    for (int sig : quitSignals) {
        struct sigaction action = {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

bool MoviraServer::quitRequested()
{
    return quitSignalled != 0;
}

void MoviraServer::clearQuitRequest()
{
    takeQuitSignals();
    quitSignalled = 0;
}

bool MoviraServer::takeQuitSignals()
{
    bool any = false;
    unsigned char byte = 0;
    while (quitPipe[0] >= 0 && ::read(quitPipe[0], &byte, 1) == 1) {
        any = true;
        QDebugLevel(__debugLevel[2]) << QString("Quit the application (user request signal = %1).")
                                            .arg(int(byte))
                                            .toUtf8()
                                            .constData();
    }
    return any;
}

bool MoviraServer::start()
{
    primaryClient->getConnection()->setAutoReconnection(true);
    if (!primaryClient->openConnection(robotAddress.toStdString())) {
        qInfo() << "Primary client failed to connect";
        return false;
    }
    // The robot program connects back to the address this computer uses
    // towards the robot, unless the link listens on one address only.
    if (settings.listenAddress == QHostAddress::Any ||
        settings.listenAddress == QHostAddress::AnyIPv4 ||
        settings.listenAddress == QHostAddress::AnyIPv6) {
        auto const* link = dynamic_cast<QAbstractSocket const*>(primaryClient->getConnection());
        if (link != nullptr) {
            QHostAddress const own = plainIPv4(link->localAddress());
            if (own.protocol() == QAbstractSocket::IPv4Protocol && !own.isNull()) {
                localAddress = own.toString();
            }
        }
    }

    {
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(primaryClient.get(), &UR::PrimaryClientBase::configurationDataUpdated, &loop,
                &QEventLoop::quit);
        timeout.start(kFirstConfigurationWaitMs);
        loop.exec();
    }
    if (int(primaryClient->robotSubType()) == -1) {
        qInfo() << "No configuration data received";
        return false;
    }
    if (!dashboardClient || !dashboardClient->openConnection(robotAddress.toStdString())) {
        qInfo() << "Dashboard client failed to connect";
        return false;
    }
    if (!streamerServer->listen(settings.listenAddress, settings.streamerPort)) {
        qInfo() << "Unable to start the server on port" << settings.streamerPort;
        return false;
    }
    qInfo() << "Movira server stream socket opened";
    if (!statusServer->listen(settings.listenAddress, settings.statusPort)) {
        qInfo() << "Unable to start the server on port" << settings.statusPort;
        return false;
    }
    qInfo() << "Movira server status socket opened";
    if (settings.tickPeriodMs > 0) {
        updateTimer->start(settings.tickPeriodMs);
    }
    qInfo() << "Movira server started";
    return true;
}

void MoviraServer::stop() {}

void MoviraServer::onFirstConfigurationDataUpdated()
{
    disconnect(primaryClient.get(), SIGNAL(configurationDataUpdated()), this,
               SLOT(onFirstConfigurationDataUpdated()));
    errors.clearBit(PRIMARY_CLIENT_ERROR);
    QString root = QStringLiteral("/root/");
    if (fundamentals::ApplicationAttributes::getInstance() != nullptr) {
        root = QString::fromStdString(
            fundamentals::ApplicationAttributes::getInstance()->urRootDirectory);
    }
    kinematics =
        std::make_shared<UR::Kinematics>(primaryClient->robotType(), primaryClient->robotSubType());
    kinematics->setCalibration(UR::UrCalibration(QHostAddress(robotAddress), root));
    qInfo().noquote() << QStringLiteral("robotType   : ") + kinematics->robotTypeString();
    qInfo().noquote() << QStringLiteral("robotSubType: ") + kinematics->robotSubTypeString();
    initializeURScriptProgram();
    forceNode = std::make_unique<UR::ForceNode>(1u, primaryClient, kinematics);
    setForceNodeParameters();
    setOnContact(false);
    delete robotLimits;
    robotLimits = new RobotLimits(kinematics, primaryClient, __controlTimeStepSec, robotAddress);
}

QString MoviraServer::fillRobotProgram(QString text, QString const& local,
                                       UR::RobotSubType generation)
{
    auto const printed = [](double v) { return QString::number(v, 'g', 6); };
    text.replace(QStringLiteral("CONTROL_TIME_STEP_SEC"), printed(__controlTimeStepSec));
    text.replace(QStringLiteral("SERVER_DATA_MULTIPLIER"),
                 printed(__urScriptSocketParams.serverDataMultiplier));
    text.replace(QStringLiteral("DATA_SIZE_TO_URSCRIPT"),
                 QString::number(__urScriptSocketParams.dataSizeToUrScript));
    text.replace(QStringLiteral("DATA_SIZE_FROM_URSCRIPT"),
                 QString::number(__urScriptSocketParams.dataSizeFromUrScript));
    text.replace(QStringLiteral("XX.XX.XX.XX"), local);
    std::string const* name = UR::findRobotSubTypeName(generation);
    if (name != nullptr) {
        text.remove(QStringLiteral("#") + QString::fromStdString(*name));
    } else {
        qInfo() << "Robot generation" << int(generation)
                << "is not in the name tables: no generation lines of the robot program are used";
    }
    return text;
}

void MoviraServer::initializeURScriptProgram()
{
    QFile file(settings.robotProgramPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qFatal("Unable to open %s", qPrintable(settings.robotProgramPath));
    }
    QString const text = QString::fromUtf8(file.readAll());
    file.close();
    robotProgram = fillRobotProgram(text, localAddress, kinematics->getRobotSubType());
}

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
            statusClients.removeOne(client);
            client->disconnect(this);
            client->deleteLater();
        } else if (client->bytesToWrite() > __maxStatusBacklog) {
            if (droppedStatusLines.admit()) {
                qInfo().noquote() << droppedStatusLines.withLeftOutNote(
                    QStringLiteral("Status client %1 reads no status lines: dropped")
                        .arg(client->peerAddress().toString()));
            }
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
    state = newState;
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
    if (state != ON_INIT &&
        (primaryClient->robotModeData.robotMode != kRobotModeRunning || !primaryLinkUp())) {
        setState(ON_INIT);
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
            setState(ON_READY);
        }
        break;
    case WAITING_FOR_ACCEPTABLE_WRENCH:
        ++stateWaitCounter;
        if (filteredWrench.isWithinAcceptableRangeToStart()) {
            startSequence();
        } else if (stateWaitCounter > kWrenchWaitTicks) {
            emit sendVeltraFailedZeroError();
            onSendVeltraFailedZeroError();
            setState(ON_READY);
        }
        break;
    case WAITING_FOR_ROBOT_PROGRAM:
        ++stateWaitCounter;
        if (programRunning) {
            setState(ACTIVE);
        } else if (stateWaitCounter > kProgramWaitTicks) {
            setState(ON_READY);
        }
        break;
    case ACTIVE:
        if (!programRunning) {
            setState(ON_READY);
        } else if (filteredWrench.isCloseToZero()) {
            ++inactivityCounter;
            if (inactivityCounter > int(__maxInactiveDelay * __streamerUpdateFrequency)) {
                setState(ON_READY);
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
        qInfo() << "Unable to send the robot program: hand guiding not started";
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
    qInfo() << "server initialization complete";
    saveSpeedSliderValue();
    return true;
}

void MoviraServer::attachSensorDriver()
{
    qInfo() << "try to connect to sensor";
    {
        QTcpSocket probe;
        probe.connectToHost(sensorAddress, settings.sensorStreamPort, QIODevice::ReadWrite,
                            QAbstractSocket::AnyIPProtocol);
        if (!probe.waitForConnected(kAttachWaitMs) || !probe.waitForReadyRead(kAttachWaitMs)) {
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
            qInfo().noquote() << QStringLiteral("Unable to connect to torvad on socket %1")
                                     .arg(settings.sensorCommandPort);
            return;
        }
        command.write("GET FWV", 7);
        if (!command.waitForReadyRead(kAttachWaitMs)) {
            qInfo() << "Unable to read the sensor firmware version";
            return;
        }
        reply = command.readAll();
        int const nul = reply.indexOf('\0');
        if (nul >= 0) {
            reply.truncate(nul);
        }
        command.disconnectFromHost();
    }
    qInfo().noquote() << QStringLiteral("Sensor Version : ") + QString::fromLatin1(reply);
    unsigned char key = 0;
    if (!ForceSensorFactory::modelKeyFromFirmwareVersion(reply, key)) {
        return;
    }
    ForceSensorInterface* created = ForceSensorFactory::getInstance().create(key);
    if (created == nullptr) {
        return;
    }
    created->setFirmwareVersion(QString::fromLatin1(reply));
    delete sensor;
    sensor = created;
    QByteArray const host = sensorAddress.toLatin1();
    if (!sensor->connectSensor(host.constData(), settings.sensorStreamPort)) {
        qInfo().noquote() << QStringLiteral("Unable to connect to torvad at %1:%2")
                                 .arg(sensorAddress)
                                 .arg(settings.sensorStreamPort);
        delete sensor;
        sensor = nullptr;
        return;
    }
    connect(sensor, SIGNAL(disconnected()), this, SLOT(onForceSensorDisconnected()));
    connect(sensor, SIGNAL(newData()), this, SLOT(onSocketForceSensorDataReceived()));
    qInfo() << "force sensor connected";
    forceDeadzone = sensor->forceDeadzone();
    torqueDeadzone = sensor->torqueDeadzone();
    errors.clearBit(SENSOR_ERROR);
    sensorWatchdogTimer->start(kSensorWatchdogMs);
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

bool MoviraServer::sendVeltraProgramToRobot()
{
    std::uint32_t runtimeState = 0;
    if (rtdeUInt32(UR::RTDEOutputRegisterType::runtime_state, runtimeState) &&
        runtimeState == kRuntimeStatePaused) {
        int const before = state;
        if (!dashboardClient || !dashboardClient->stopProgram()) {
            qInfo() << "Failed to stop paused program using the dashboard server.";
        }
        if (state != before) {
            return false; // the wait served a request that changed the state
        }
    }
    // From here on nothing runs the event loop until the program is
    // written: every program connection made so far is an earlier one's.
    closeEarlierProgramLinks();
    return primaryClient->write(robotProgram.toUtf8().toStdString());
}

// ---------------------------------------------------------------------------
// Requests

void MoviraServer::onSetVeltra(QString const& request)
{
    if (initStage != NO_ERROR) {
        return;
    }
    if (request == QLatin1String("ON")) {
        if (state == READY) {
            setState(ON_START_RTDE);
        }
        return;
    }
    // Not ready yet (a sensor lost a tick ago, say): the readiness tests
    // decide, not "OFF".
    if (state == ON_INIT) {
        return;
    }
    setState(ON_READY);
}

void MoviraServer::onGetState()
{
    emit replyMoviraState(QString::fromStdString(stateNames[std::size_t(state)]));
}

void MoviraServer::onSetContact(QString const& request)
{
    if (request == QLatin1String("ON")) {
        setOnContact(true);
    } else if (request == QLatin1String("OFF")) {
        setOnContact(false);
    }
}

void MoviraServer::onSendVeltraFailedZeroError()
{
    if (reorientationOn) {
        setReorientationOff();
    }
}

void MoviraServer::onPrimaryClientDisconnected()
{
    errors.setBit(PRIMARY_CLIENT_ERROR);
    setState(ON_INIT);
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
        impactRampCounter = -1;
        contactTransition.contactOff();
        if (forceNode) {
            forceNode->setAmplificationFactor(kFreeAmplification);
        }
    }
}

void MoviraServer::setForceNodeParameters()
{
    if (!forceNode) {
        return;
    }
    UR::ForceNodeZOZudParameters parameters = forceNode->zoZudParameters;
    fundamentals::VectorXd<bool, 6u> all;
    Vector6 zero;
    Vector6 high;
    Vector6 low;
    Vector6 speeds;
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
    nodeParametersSet = true;
}

// ---------------------------------------------------------------------------
// Status line

QByteArray MoviraServer::statusLine() const
{
    return QStringLiteral("{\"INIT_STAGE\": %1, \"STATE\": %2, \"CONTACT\": %3, \"MODE\": %4, "
                          "\"REORIENTATION\": %5, \"VISIBLE\": %6")
               .arg(int(initStage))
               .arg(state)
               .arg(contactOn ? 1 : 0)
               .arg(mode)
               .arg(reorientationOn ? 1 : 0)
               .arg(visible ? 1 : 0)
               .toUtf8() +
           "}\n";
}

void MoviraServer::writeStatusToSocket(QTcpSocket* socket)
{
    socket->write(statusLine());
}

void MoviraServer::onSocketStatusConnection()
{
    while (statusServer->hasPendingConnections()) {
        QTcpSocket* client = statusServer->nextPendingConnection();
        client->setParent(this);
        statusClients.append(client);
        // The status line is output only: what a client sends is dropped,
        // a bounded piece per pass, rather than piled up or copied.
        OutputOnlyClient::attach(client);
        writeStatusToSocket(client);
    }
}

// ---------------------------------------------------------------------------
// Robot-program link

namespace {

// Closes a program connection the server owns, without its signals.
void dropProgramConnection(QTcpSocket* socket, QObject* owner)
{
    socket->disconnect(owner);
    socket->abort();
    socket->deleteLater();
}

} // namespace

void MoviraServer::onSocketStreamerConnection()
{
    holdProgramConnections();
    if (urScriptSocket == nullptr || programLinkStale()) {
        takeNewestProgramConnection();
    }
}

bool MoviraServer::programLinkStale() const
{
    return urScriptSocket != nullptr && !programLinkSilence.isActive();
}

void MoviraServer::onProgramLinkSilent()
{
    // With no connection waiting the link stays until one comes: a program
    // that ends on its own watchdog about now is not cut short.
    holdProgramConnections();
    if (!waitingProgramLinks.isEmpty()) {
        takeNewestProgramConnection();
    }
}

void MoviraServer::closeEarlierProgramLinks()
{
    // Connections the kernel has completed and the listener not taken yet
    // are earlier ones too: taken without the new-connection notification,
    // so that none becomes the link. Bounded: each round takes what the
    // listener holds at most.
    {
        QSignalBlocker const quiet(streamerServer);
        for (int round = 0; round < 4 && streamerServer->waitForNewConnection(0); ++round) {
            holdProgramConnections();
        }
    }
    holdProgramConnections();
    int closed = 0;
    for (QTcpSocket* socket : waitingProgramLinks) {
        dropProgramConnection(socket, this);
        ++closed;
    }
    waitingProgramLinks.clear();
    if (urScriptSocket != nullptr) {
        dropProgramConnection(urScriptSocket, this);
        urScriptSocket = nullptr;
        ++closed;
    }
    urScriptBuffer.clear();
    programLinkSilence.stop();
    if (closed > 0) {
        qInfo().noquote() << QStringLiteral("Sending the robot program: %1 earlier program link(s) "
                                            "closed")
                                 .arg(closed);
    }
}

void MoviraServer::holdProgramConnections()
{
    // Taken at once whatever the link does: a connection left in the
    // listener would buffer everything its peer sends.
    while (streamerServer->hasPendingConnections()) {
        QTcpSocket* socket = streamerServer->nextPendingConnection();
        socket->setParent(this);
        socket->setReadBufferSize(RobotProgramFrameCodec::__requestSize);
        waitingProgramLinks.append(socket);
        if (waitingProgramLinks.size() > __maxWaitingProgramLinks) {
            QTcpSocket* oldest = waitingProgramLinks.takeFirst();
            oldest->abort();
            oldest->deleteLater();
        }
    }
}

void MoviraServer::takeNewestProgramConnection()
{
    holdProgramConnections();
    QTcpSocket* chosen = nullptr;
    for (QTcpSocket* socket : waitingProgramLinks) {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            socket->deleteLater();
            continue;
        }
        if (chosen != nullptr) {
            // An older program's link that waited: stale.
            dropProgramConnection(chosen, this);
        }
        chosen = socket;
    }
    waitingProgramLinks.clear();
    if (chosen == nullptr) {
        return;
    }
    chosen->setReadBufferSize(0);
    if (urScriptSocket != nullptr) {
        // Held, and unanswered for longer than any program waits.
        qInfo().noquote() << QStringLiteral("Robot program link unanswered for %1 ms: closed, a "
                                            "newer connection takes it")
                                 .arg(settings.programLinkSilenceMs);
        dropProgramConnection(urScriptSocket, this);
    }
    urScriptSocket = chosen;
    // The link is one small request and one small answer per servo period:
    // an answer goes out as it is written, never held back for coalescing.
    urScriptSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    urScriptBuffer.clear();
    connect(urScriptSocket, SIGNAL(readyRead()), this, SLOT(onURScriptSocketDataReceived()));
    connect(urScriptSocket, SIGNAL(disconnected()), this, SLOT(onURScriptSocketDisconnected()));
    programLinkSilence.start();
    if (state == WAITING_FOR_ROBOT_PROGRAM || state == ACTIVE) {
        // Its program starts from the arm where it stands: nothing answered
        // on an earlier link carries over into its first target.
        restartMotionFromRest();
    }
    emit veltraControlStarted();
    if (urScriptSocket->bytesAvailable() > 0) {
        onURScriptSocketDataReceived();
    }
}

void MoviraServer::onURScriptSocketDisconnected()
{
    if (urScriptSocket != nullptr) {
        urScriptSocket->disconnect(this);
        urScriptSocket->deleteLater();
        urScriptSocket = nullptr;
    }
    programLinkSilence.stop();
    // Connections that came while the link was held wait: the newest live
    // one is the program that runs now.
    takeNewestProgramConnection();
}

void MoviraServer::onURScriptSocketDataReceived()
{
    if (urScriptSocket == nullptr || !urScriptBuffer.readFrom(*urScriptSocket)) {
        return;
    }
    RobotProgramFrameCodec::Request const& request = urScriptBuffer.request();
    urScriptCounter = request.counter;
    jointTorques = request.jointTorques;
    runOneControlLoopIteration();
    sendDataToURScript();
}

void MoviraServer::sendDataToURScript()
{
    if (urScriptSocket == nullptr || (state != WAITING_FOR_ROBOT_PROGRAM && state != ACTIVE)) {
        return;
    }
    for (unsigned j = 0; j < 6; ++j) {
        scaledJointTargets[j] = jointTargets[j] * __urScriptSocketParams.serverDataMultiplier;
    }
    // Targets without a wire form get no answer: the program's watchdog
    // stops the arm rather than sending it somewhere wrong.
    if (!RobotProgramFrameCodec::encodeAnswer(urScriptCounter, jointTargets.data(), servoGain(),
                                              dataToUrScript)) {
        qInfo() << "Joint targets without a wire form: no answer to the robot program";
        setState(ON_READY);
        return;
    }
    // The program reads each answer before it sends its next request: a
    // peer that left its answers unread until the kernel took no more gets
    // nothing more queued, and its link counts as unanswered.
    if (urScriptSocket->bytesToWrite() > 0) {
        return;
    }
    urScriptSocket->write(dataToUrScript.data(), qint64(dataToUrScript.size()));
    answeredTargets = jointTargets;
    targetsAnswered = true;
    // Out now, not on the event loop's next pass: the servo period counts
    // from the request.
    urScriptSocket->flush();
    if (urScriptSocket->bytesToWrite() == 0) {
        programLinkSilence.start();
    }
}

double MoviraServer::servoGain() const
{
    return contactTransition.servojGain();
}

// ---------------------------------------------------------------------------
// Control step pieces

void MoviraServer::runOneControlLoopIteration()
{
    if (!nodeParametersSet || state == ON_INIT) {
        return;
    }
    updateSpeedCmd(state != WAITING_FOR_ROBOT_PROGRAM && state != ACTIVE);
}

UR::URPose MoviraServer::currentToolFlangePose() const
{
    Vector6 q;
    if (!kinematics || !rtdeVector6(UR::RTDEOutputRegisterType::actual_q, q)) {
        return UR::URPose();
    }
    return kinematics->getToolFlangePose(q.data());
}

// ---------------------------------------------------------------------------
// Wrench input and RTDE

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

bool MoviraServer::connectRTDE()
{
    if (rtdeClient.isConnected() || rtdeDataReceived) {
        // A link a G5 zeroing made, already streaming, or what a lost link
        // left behind: a set-up of its own for this run, on a new link, whose
        // first data package the run waits for.
        disconnectRTDE();
    }
    if (!rtdeClient.connectToHost(QHostAddress(robotAddress))) {
        qInfo() << "Unable to connect to rtde server";
        return false;
    }
    std::vector<UR::RTDEOutputRegisterType> const recipe = {
        UR::RTDEOutputRegisterType::actual_q, UR::RTDEOutputRegisterType::target_qd,
        UR::RTDEOutputRegisterType::actual_TCP_pose, UR::RTDEOutputRegisterType::actual_TCP_force,
        UR::RTDEOutputRegisterType::runtime_state};
    if (!rtdeClient.configureOutput(recipe)) {
        qInfo() << "Unable to setup rtde server";
        rtdeClient.disconnectFromHost();
        return false;
    }
    if (!rtdeClient.sendStart()) {
        qInfo().noquote() << QStringLiteral("Unable to start rtde server: ") +
                                 rtdeClient.errorString();
        rtdeClient.disconnectFromHost();
        return false;
    }
    errors.clearBit(RTDE_CLIENT_ERROR);
    qInfo() << "RTDE client started";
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
    qInfo() << "RTDE client disconnected.";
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
        if (!tcpForceNotFinite) {
            qInfo() << "RTDE TCP force or pose not finite: samples dropped";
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
    qInfo() << why;
    if (sensor != nullptr) {
        // This may run inside the client's own disconnected(): it goes once
        // control is back in the event loop.
        sensor->disconnect(this);
        sensor->deleteLater();
        sensor = nullptr;
    }
    sensorWatchdogTimer->stop();
    errors.setBit(SENSOR_ERROR);
    setState(ON_INIT);
}

void MoviraServer::onForceSensorDisconnected()
{
    sensorLost("force sensor disconnected");
}

void MoviraServer::onForceSensorWatchdogTimeout()
{
    sensorLost("force sensor silent for 200 ms");
}

void MoviraServer::onRTDEWatchdogTimeout()
{
    qInfo() << "RTDE silent for 200 ms";
    // Not ready (ON_INIT): the readiness tests decide, not the watchdog.
    if (state != ON_INIT) {
        setState(ON_READY);
    }
}

// ---------------------------------------------------------------------------
// Sensor zeroing

void MoviraServer::setUpSensorZeroing()
{
    // Before any connection of onSensorZeroResultWhenMoviraOff: the verdict
    // is given before RTDE goes.
    connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroed, this,
            &MoviraServer::onSensorZeroed);
    connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroFailed, this,
            &MoviraServer::onSensorZeroFailed);
    connect(&driverZeroOrder, &DriverZeroOrder::finished, this,
            &MoviraServer::onDriverZeroOrderFinished);
}

void MoviraServer::onSetZero()
{
    bool const handedOn = zeroSensor();
    if (driverZeroOrder.isPending()) {
        // The verdict's window opens when the order is written or has failed
        // (onDriverZeroOrderFinished); a request still running is dropped.
        setZeroRequestProcessor.stop();
        return;
    }
    setZeroRequestProcessor.processRequest(handedOn);
}

bool MoviraServer::zeroSensor()
{
    if (isG5()) {
        return zeroControllerSensor();
    }
    driverZeroOrder.send(sensorAddress, settings.sensorCommandPort);
    return true;
}

bool MoviraServer::zeroControllerSensor()
{
    // RTDE connected but without data yet: hand guiding is starting it
    // (ON_START_RTDE, WAITING_FOR_RTDE) and keeps it.
    if (!rtdeDataReceived && !rtdeClient.isConnected()) {
        connectRTDE();
        connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroed, this,
                &MoviraServer::onSensorZeroResultWhenMoviraOff, Qt::UniqueConnection);
        connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroFailed, this,
                &MoviraServer::onSensorZeroResultWhenMoviraOff, Qt::UniqueConnection);
    }
    return primaryClient->write(__zeroSensorProgram.toUtf8().toStdString());
}

void MoviraServer::onDriverZeroOrderFinished(bool sent)
{
    setZeroRequestProcessor.processRequest(sent);
}

void MoviraServer::onSensorZeroed()
{
    for (int i = 0; i < 6; ++i) {
        filteredWrench[i] = 0.0;
    }
    emit setZeroResult(true);
}

void MoviraServer::onSensorZeroFailed()
{
    emit setZeroResult(false);
}

void MoviraServer::onSensorZeroResultWhenMoviraOff()
{
    disconnect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroed, this,
               &MoviraServer::onSensorZeroResultWhenMoviraOff);
    disconnect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroFailed, this,
               &MoviraServer::onSensorZeroResultWhenMoviraOff);
    if (state >= ON_START_RTDE) {
        return; // hand guiding started during the zeroing and runs on this RTDE link
    }
    if (rtdeClient.isConnected()) {
        disconnectRTDE();
    }
}

// ---------------------------------------------------------------------------
// The control step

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
constexpr double kReorientationGain = 1.25;
constexpr double kImpactThresholds[6] = {25.0, 25.0, 30.0, 5.0, 5.0, 8.0};
constexpr int kImpactRampSamples = 50;

double norm3(double const* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

template <typename A, typename B>
void copy6(A const& from, B& to)
{
    for (int i = 0; i < 6; ++i) {
        to[i] = from[i];
    }
}

} // namespace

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

void MoviraServer::updateSpeedCmd(bool reset)
{
    if (reset) {
        speedCommand.setZero();
        filteredDeadzoneWrench.setZero();
        zeroWrenchDrift.setZero();
        targetsAnswered = false;
        Vector6 q;
        if (rtdeVector6(UR::RTDEOutputRegisterType::actual_q, q)) {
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
            qInfo() << "The sensor's zero drifts: hand guiding stops";
            setState(ON_READY);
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
        return; // no joints yet: the targets stay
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

void MoviraServer::onRTDEDataPackage()
{
    rtdeWatchdogTimer->start(kRtdeWatchdogMs);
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
        qInfo() << "impact detected";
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
    qInfo().noquote() << QStringLiteral("impact ended after %1 samples").arg(impactSamples);
    impactSamples = 0;
}

// ---------------------------------------------------------------------------
// Modes and re-orientation

fundamentals::VectorXd<bool, 6u> MoviraServer::forceControlledAxes() const
{
    return forceNode->zoZudParameters.isForceMode;
}

void MoviraServer::setForceControlledAxes(fundamentals::VectorXd<bool, 6u> const& axes)
{
    forceNode->zoZudParameters.setIsForceMode(axes);
}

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
    if (rtdeDataReceived) {
        referencePose = currentToolFlangePose();
    }
    struct Mode
    {
        char const* name;
        int code;
        bool axes[6];
    };
    static Mode const modes[] = {{"TRANSLATION", 1, {true, true, true, false, false, false}},
                                 {"FREE", 0, {true, true, true, true, true, true}},
                                 {"PLAN", 4, {true, true, false, false, false, true}},
                                 {"SCARA", 3, {true, true, true, false, false, true}},
                                 {"DOMINANTAXIS", 5, {false, false, false, false, false, false}}};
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
        load[i] = (i < 3 ? 1.0 : 2.0) * std::abs(wrench[i]);
        anyLoad = anyLoad || load[i] != 0.0;
        if (load[i] > load[k]) {
            k = i;
        }
    }
    if (!anyLoad) {
        return;
    }
    if (dominantAxis >= 0 &&
        load[dominantAxis] >= (dominantAxis < 3 ? forceDeadzone : torqueDeadzone)) {
        return;
    }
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

void MoviraServer::onSetReorient(QString const& request)
{
    if (request == QLatin1String("ON")) {
        if (initStage == NO_ERROR) {
            setReorientationOn();
        }
    } else if (request == QLatin1String("OFF")) {
        setReorientationOff();
    }
}

bool MoviraServer::isReorientOnCooldown() const
{
    return reorientCooldownTimer->isActive();
}

void MoviraServer::setReorientationOn()
{
    qInfo() << "reorientation on";
    bool const alreadyOn = reorientationOn;
    reorientationOn = true;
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
    if (!isReorientOnCooldown()) {
        stateAtReorientationOn = state;
        if (state == READY) {
            setState(ON_START_RTDE);
        }
    }
}

void MoviraServer::setReorientationOff()
{
    qInfo() << "reorientation off";
    reorientationOn = false;
    if (contactOn) {
        contactTransition.contactOn();
        if (forceNode) {
            forceNode->setAmplificationFactor(kContactAmplification);
        }
    }
    reorientCooldownTimer->start(kReorientCooldownMs);
    if (forceNode) {
        setForceControlledAxes(savedIsForceMode);
        stiffenAxesOtherThan(savedIsForceMode);
    }
}

void MoviraServer::onTimerAfterReorientTimeout()
{
    if (stateAtReorientationOn < ACTIVE) {
        setState(ON_READY);
    }
}

Eigen::Vector3d MoviraServer::getAngularVelocityTowardClosestOrthogonalFrameToBase() const
{
    Vector6 tcp;
    if (!rtdeVector6(UR::RTDEOutputRegisterType::actual_TCP_pose, tcp)) {
        return Eigen::Vector3d::Zero();
    }
    Eigen::AngleAxis<double> const R = UR::URPose(tcp).angleAxis();
    Eigen::AngleAxis<double> const T = EigenHelper::nearestFrameOrthogonalToBaseFrame(R);
    Eigen::Quaterniond const Q = Eigen::Quaterniond(T) * Eigen::Quaterniond(R).inverse();
    Eigen::AngleAxis<double> const toGo(Q.normalized());
    Eigen::Vector3d const omega = kReorientationGain * toGo.angle() * toGo.axis();
    return EigenHelper::expressVectorInNewFrame(currentToolFlangePose().angleAxis(), omega);
}
