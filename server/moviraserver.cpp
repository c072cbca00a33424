// MoviraServer: its constants, construction and destruction, the quit
// signals, start-up (primary and dashboard clients, the two listeners, the
// tick) and what the first configuration data set up. The other parts of the
// class are defined beside it: moviraserverstates.cpp (tick, state machine,
// speed slider), moviraserverrequests.cpp (front-end requests, status line),
// moviraserverprogramlink.cpp (robot program and its link, chosen by
// ProgramLink),
// moviraservercontrolstep.cpp (request to answer), moviraserverwrench.cpp
// (wrench input, RTDE, impact detection), moviraserverzeroing.cpp (sensor
// zeroing) and moviraservermodes.cpp (modes, contact, re-orientation).

#include "moviraserver.h"

#include "applicationattributes.h"
#include "moviraserverinternal.h"
#include "qdebuglevel.h"
#include "robotprogramresource.h"
#include "unixsignals.h"
#include "urcalibration.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QVector>

#include <csignal>

using namespace moviraserverinternal;

// Control period in seconds (8 ms); the contact transition and RobotLimits are built with this
// value.
const double MoviraServer::__controlTimeStepSec = 0.008;
const int MoviraServer::__streamerPort = 63354;
const int MoviraServer::__statusPort = 63356;
const int MoviraServer::__streamerUpdatePeriod = 16;
const double MoviraServer::__streamerUpdateFrequency = 60.0;
const double MoviraServer::__maxInactiveDelay = 30.0;
const double MoviraServer::__maximumAngularSpeedForSquaring = 1.0;
const std::array<double, 4> MoviraServer::__forceNodeConstants = {5.0, 10.0, 15.0, 100.0};
// Copies the frame codec's sizes and multipliers, so that these parameters and the codec the
// program link uses give the same numbers.
const MoviraServer::URScriptSocketParams MoviraServer::__urScriptSocketParams = {
    RobotProgramFrameCodec::__bytesPerValue, RobotProgramFrameCodec::__dataSizeFromUrScript,
    RobotProgramFrameCodec::__dataSizeToUrScript, RobotProgramFrameCodec::__serverDataMultiplier,
    RobotProgramFrameCodec::__serverDataMultiplierInverse};
// Built by a lambda during static initialisation with levels[i] = i, so __debugLevel[2], used by
// the quit-signal message, is just 2.
const fundamentals::VectorXd<int, 4u> MoviraServer::__debugLevel = [] {
    fundamentals::VectorXd<int, 4u> levels;
    for (unsigned i = 0; i < 4; ++i) {
        levels[i] = int(i);
    }
    return levels;
}();
// URScript text defining a function zero() whose only statement calls zero_ftsensor().
const QString MoviraServer::__zeroSensorProgram =
    QStringLiteral("sec zero():\n  zero_ftsensor()\nend\n");
const std::string MoviraServer::__mainRobotProgram = RobotProgramResource::__mainRobotProgram;
// Text for each ErrorsEnum value, so that error bits can be named in logs.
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
// Both limits are taken from ProgramLink, so the listener and the link agree on how many program
// connections may wait and how many may be served.
const int MoviraServer::__maxWaitingProgramLinks = ProgramLink::__maxWaitingLinks;
const int MoviraServer::__maxStatusClients = 32;
const int MoviraServer::__maxProgramLinkClients = ProgramLink::__maxClients;

namespace {

// How long start() runs its nested event loop while it waits for the primary client's first
// configuration data.
constexpr int kFirstConfigurationWaitMs = 1000;

// Reduces an IPv4-mapped IPv6 address to its plain IPv4 form, which toIPv4Address accepts; any
// other address comes back as it is.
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

// Each allow list is taken from the settings when they give one; otherwise PeerAllowList derives
// it from the robot's address, one list for the program stream and one for the status front ends.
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
        // Only quit signals are caught here; the list of signals to ignore is empty.
        catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP}, {});
    }
    initRetryTimer.setSingleShot(true);
    initRetryTimer.setInterval(kInitRetryMs);
    initStage = NO_ERROR;
    visible = true;
    reorientationOn = false;
    nodeParametersSet = false;
    // All six axes start in force mode.
    for (unsigned i = 0; i < 6; ++i) {
        savedIsForceMode[i] = true;
    }

    // With no interface address at all there is nothing to offer the robot program, so qFatal ends
    // the process here.
    QList<QHostAddress> const all = QNetworkInterface::allAddresses();
    if (all.isEmpty()) {
        qFatal("LocalHost missing?");
    }
    localAddress = chooseLocalAddress(robot, all);
    // A listen address of one specific host overrides the interface guess, because the link
    // accepts connections on that address only; start() redoes the guess only in the wildcard
    // case.
    if (settings.listenAddress != QHostAddress::Any &&
        settings.listenAddress != QHostAddress::AnyIPv4 &&
        settings.listenAddress != QHostAddress::AnyIPv6) {
        // The robot program must reach the one address the link listens on.
        localAddress = plainIPv4(settings.listenAddress).toString();
    }

    primaryClient = std::make_shared<UR::PrimaryClient>();
    // An old-style connection that the slot itself undoes, so the set-up in
    // onFirstConfigurationDataUpdated runs on the first configuration data only.
    connect(primaryClient.get(), SIGNAL(configurationDataUpdated()), this,
            SLOT(onFirstConfigurationDataUpdated()));

    // The factory may return null; start() then fails at its dashboard step, and the
    // auto-reconnection setting is skipped here.
    dashboardClient.reset(UR::DashboardServerFactory::getInstance().create("3.0"));
    if (dashboardClient) {
        dashboardClient->getConnection()->setAutoReconnection(true);
    }

    // Each listener gets its allow list and a cap on clients: the program link's limit for the
    // stream port, and __maxStatusClients for status.
    streamerServer = new PeerListener(streamerPeers, __maxProgramLinkClients);
    statusServer = new PeerListener(statusPeers, __maxStatusClients);
    connect(streamerServer, SIGNAL(newConnection()), this, SLOT(onSocketStreamerConnection()));
    connect(statusServer, SIGNAL(newConnection()), this, SLOT(onSocketStatusConnection()));
    // ProgramLink takes its connections from the stream listener and applies the silence limit and
    // the repeated-line interval from the settings.
    programLink = new ProgramLink(streamerServer, settings.programLinkSilenceMs, this,
                                  settings.repeatedLineIntervalMs);
    connect(programLink, &ProgramLink::linkTaken, this, &MoviraServer::onProgramLinkTaken);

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
    // The watchdogs are single-shot, so each fires once per start of its interval.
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
    // sensor and robotLimits are raw owning pointers; deleting a null one does nothing.
    delete sensor;
    sensor = nullptr;
    delete robotLimits;
    robotLimits = nullptr;
    // The link and the connections that wait, without their signals.
    delete programLink;
    programLink = nullptr;
    // Only cleared: the socket is a child of this object and goes with it once this destructor
    // body ends.
    urScriptSocket = nullptr;
    // Each status client is detached from this object before it is deleted, so its last signals
    // reach no slot of a server that is being destroyed.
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

// A loopback robot gives loopback. Otherwise the result is the first non-loopback IPv4 address in
// list order, with loopback again when there is none; for example, a list of loopback, one IPv6
// address and then two IPv4 addresses gives the first of the two IPv4 ones.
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
    // The std::vector lists become QVector for the free function, and the handler lambda logs the
    // signal number at level __debugLevel[2].
    bool const watched = ::catchUnixSignals(
        QVector<int>(quitSignals.begin(), quitSignals.end()),
        QVector<int>(ignoreSignals.begin(), ignoreSignals.end()), [](int signalNumber) {
            QDebugLevel(__debugLevel[2])
                << QString("Quit the application (user request signal = %1).")
                       .arg(signalNumber)
                       .toUtf8()
                       .constData();
        });
    // A failure is only logged; construction goes on without the quit signals being watched.
    if (!watched) {
        qInfo() << "Unable to watch the quit signals";
    }
}

// Each step must succeed before the next one runs: primary connection, first configuration data,
// dashboard, stream listener, status listener, tick. Any failure returns false with one log line,
// and the steps already taken stay open.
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
        // The local end of the primary connection is the address this computer uses towards the
        // robot. A v4-mapped form is reduced to IPv4, and a null or non-IPv4 result keeps the
        // address chosen in the constructor.
        auto const* link = dynamic_cast<QAbstractSocket const*>(primaryClient->getConnection());
        if (link != nullptr) {
            QHostAddress const own = plainIPv4(link->localAddress());
            if (own.protocol() == QAbstractSocket::IPv4Protocol && !own.isNull()) {
                localAddress = own.toString();
            }
        }
    }

    {
        // The nested loop holds start() until configuration data arrive or
        // kFirstConfigurationWaitMs pass, whichever comes first, while other events run; the same
        // signal also reaches onFirstConfigurationDataUpdated through the constructor's
        // connection.
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(primaryClient.get(), &UR::PrimaryClientBase::configurationDataUpdated, &loop,
                &QEventLoop::quit);
        timeout.start(kFirstConfigurationWaitMs);
        loop.exec();
    }
    // A subtype of -1 is taken to mean that no configuration data arrived during the wait.
    if (int(primaryClient->robotSubType()) == -1) {
        qInfo() << "No configuration data received";
        return false;
    }
    if (!dashboardClient || !dashboardClient->openConnection(robotAddress.toStdString())) {
        qInfo() << "Dashboard client failed to connect";
        return false;
    }
    // The stream listener starts before the status listener; a failure on the status port leaves
    // the stream port listening.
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
    // A tick period of zero or less leaves the tick timer stopped, so the state machine is not
    // driven from here.
    if (settings.tickPeriodMs > 0) {
        updateTimer->start(settings.tickPeriodMs);
    }
    qInfo() << "Movira server started";
    return true;
}

void MoviraServer::stop() {}

void MoviraServer::onFirstConfigurationDataUpdated()
{
    // Undone first, so the set-up below runs once even if configuration data keep arriving.
    disconnect(primaryClient.get(), SIGNAL(configurationDataUpdated()), this,
               SLOT(onFirstConfigurationDataUpdated()));
    errors.clearBit(PRIMARY_CLIENT_ERROR);
    // The calibration root is "/root/" unless application attributes exist and give their UR root
    // directory.
    QString root = QStringLiteral("/root/");
    if (fundamentals::ApplicationAttributes::getInstance() != nullptr) {
        root = QString::fromStdString(
            fundamentals::ApplicationAttributes::getInstance()->urRootDirectory);
    }
    // Kinematics are built from the robot type and subtype that the configuration data just
    // supplied, and the URScript program, the force node and the robot limits below are all made
    // from them.
    kinematics =
        std::make_shared<UR::Kinematics>(primaryClient->robotType(), primaryClient->robotSubType());
    kinematics->setCalibration(UR::UrCalibration(QHostAddress(robotAddress), root));
    qInfo().noquote() << QStringLiteral("robotType   : ") + kinematics->robotTypeString();
    qInfo().noquote() << QStringLiteral("robotSubType: ") + kinematics->robotSubTypeString();
    initializeURScriptProgram();
    forceNode = std::make_unique<UR::ForceNode>(1u, primaryClient, kinematics);
    setForceNodeParameters();
    setOnContact(false);
    // Any earlier RobotLimits is deleted before the new one is built.
    delete robotLimits;
    robotLimits = new RobotLimits(kinematics, primaryClient, __controlTimeStepSec, robotAddress);
}
