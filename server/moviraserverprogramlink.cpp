// MoviraServer's robot program: filling it in, sending it, and the link its
// program connects back on (which connection is the link, when an
// unanswered one is replaced). What goes over the link each servo period is
// in moviraservercontrolstep.cpp.

#include "moviraserver.h"

#include "robottype.h"

#include <QFile>
#include <QSignalBlocker>
#include <QTcpSocket>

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

namespace {

constexpr std::uint32_t kRuntimeStatePaused = 4;
// Closes a program connection the server owns, without its signals.
void dropProgramConnection(QTcpSocket* socket, QObject* owner)
{
    socket->disconnect(owner);
    socket->abort();
    socket->deleteLater();
}

} // namespace

// ---------------------------------------------------------------------------
// The robot program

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
// Robot-program link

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
        for (int round = 0; round < 4 && streamerServer->acceptWaiting() > 0; ++round) {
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
