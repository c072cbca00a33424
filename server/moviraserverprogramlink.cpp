// MoviraServer's robot program: filling it in, sending it, and the link its
// program connects back on (ProgramLink decides which connection is the
// link and when an unanswered one is replaced). What goes over the link each
// servo period is in moviraservercontrolstep.cpp.

#include "moviraserver.h"

#include "quitrequest.h"
#include "robottype.h"

#include <QFile>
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
    // A quit signal taken while a nested wait ran (the dashboard's reply to
    // "stop" is waited for in one) abandons the upload: no program goes to
    // the controller while the server quits.
    auto const quitting = [] {
        if (!fundamentals::QuitRequest::isSet()) {
            return false;
        }
        qInfo() << "Robot program not sent: the server is quitting";
        return true;
    };
    if (quitting()) {
        return false;
    }
    std::uint32_t runtimeState = 0;
    if (rtdeUInt32(UR::RTDEOutputRegisterType::runtime_state, runtimeState) &&
        runtimeState == kRuntimeStatePaused) {
        int const before = state;
        if (!dashboardClient || !dashboardClient->stopProgram()) {
            readinessLines.info(
                QStringLiteral("paused program not stopped"),
                QStringLiteral("Failed to stop paused program using the dashboard server."));
        }
        if (state != before) {
            return false; // the wait served a request that changed the state
        }
        if (quitting()) {
            return false;
        }
    }
    // From here on nothing runs the event loop until the program is
    // written: every program connection made so far is an earlier one's.
    closeEarlierProgramLinks();
    return primaryClient->write(robotProgram.toUtf8().toStdString());
}

// ---------------------------------------------------------------------------
// Robot-program link (which connection it is: ProgramLink)

void MoviraServer::closeEarlierProgramLinks()
{
    programLink->closeEarlierLinks();
    urScriptSocket = nullptr;
    urScriptBuffer.clear();
}

void MoviraServer::onSocketStreamerConnection()
{
    programLink->connectionsArrived();
}

void MoviraServer::onProgramLinkTaken(QTcpSocket* socket)
{
    urScriptSocket = socket;
    urScriptBuffer.clear();
    connect(urScriptSocket, SIGNAL(readyRead()), this, SLOT(onURScriptSocketDataReceived()));
    connect(urScriptSocket, SIGNAL(disconnected()), this, SLOT(onURScriptSocketDisconnected()));
    if (state == WAITING_FOR_ROBOT_PROGRAM || state == ACTIVE) {
        // Its program starts from the arm where it stands: nothing answered
        // on an earlier link carries over into its first target.
        restartMotionFromRest();
    }
    emit veltraControlStarted();
    // What its peer sent while it waited came without this object's
    // readyRead() connection: served now.
    if (urScriptSocket == socket && socket->bytesAvailable() > 0) {
        onURScriptSocketDataReceived();
    }
}

void MoviraServer::onURScriptSocketDisconnected()
{
    // This may run inside a call on the link (flush() after its peer reset
    // it): the caller checks urScriptSocket again when the call returns.
    // One kind per state and cause (the socket's error, never its peer's
    // port, which each program's link renews).
    auto const* link = qobject_cast<QTcpSocket const*>(sender());
    QString const stateName = QString::fromStdString(stateNames[std::size_t(state)]);
    QString const kind = stateName + QLatin1Char(' ') +
                         (link != nullptr ? QString::number(int(link->error())) : QString());
    linkClosedLines.info(
        kind,
        QStringLiteral("Robot program link closed by its peer in state %1 (%2)")
            .arg(stateName, link != nullptr ? link->errorString() : QStringLiteral("no socket")));
    // The class closes it; a waiting connection may take its place at once.
    urScriptSocket = nullptr;
    programLink->linkClosed();
}
