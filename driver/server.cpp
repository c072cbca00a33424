#include "server.h"

#include "commandprotocol.h"
#include "eigenhelper.h"
#include "externalprogram.h"
#include "outputonlyclient.h"
#include "ur_realtime_client_factory.h"
#include "urpose.h"
#include "vectortext.h"

#include <QMetaEnum>
#include <QThread>
#include <QtGlobal>

#include <sys/socket.h>

namespace {

QVector<float> sixZeros()
{
    return QVector<float>(6, 0.0f);
}

} // namespace

// Marks the serial link busy for as long as a sensor operation that uses it
// runs; nests.
class Server::SerialLinkUse
{
public:
    explicit SerialLinkUse(Server& s) : server(s) { ++server.serialBusy; }
    ~SerialLinkUse() { --server.serialBusy; }
    SerialLinkUse(SerialLinkUse const&) = delete;
    SerialLinkUse& operator=(SerialLinkUse const&) = delete;

private:
    Server& server;
};

template <typename Operation>
auto Server::onSerialLink(Operation operation) -> decltype(operation())
{
    SerialLinkUse use(*this);
    return operation();
}

Server::Server(QHostAddress address, ServerOptions opts)
    : options(std::move(opts)), robotAddress(address), forcesMomentsNotCompensated(sixZeros()),
      forcesMomentsCompensated(sixZeros()), forcesMomentsFiltered(sixZeros()),
      forcesMomentsNotCompensatedZeroed(sixZeros()), forcesMomentsCompensatedZeroed(sixZeros()),
      zeroOffsetNotCompensated(sixZeros()), zeroOffsetCompensated(sixZeros()),
      streamLine(formatVectorToString(QVector<double>(6, 0.0))),
      sensor(options.portLister, options.portCheckProgram), rtde(options.rtdeHost, options.rtdePort)
{
    PeerAllowList const peers =
        options.peers ? *options.peers : PeerAllowList::forDriverPeers(robotAddress);
    eventServer = new PeerListener(peers, __maxEventClients, this);
    clientServer = new PeerListener(peers, __maxCommandClients, this);
    streamCompensatedServer = new PeerListener(peers, __maxStreamClients, this);

    std::string const robotHost = robotAddress.toString().toStdString();

    // An unreachable robot is reached later by the automatic reconnection.
    primaryClient = std::make_unique<UR::PrimaryClient>();
    primaryClient->getConnection()->setAutoReconnection(true);
    primaryClient->openConnection(robotHost);

    realTimeClient = UR::RealTimeClientFactory::getInstance()->create("3.3");
    if (realTimeClient) {
        realTimeClient->addListener(&realTimeClientListener);
        realTimeClient->connectToHost(robotHost.c_str(), options.realTimePort);
    }

    listenOrDie(clientServer, options.clientPort);
    listenOrDie(streamCompensatedServer, options.streamCompensatedPort);
    listenOrDie(eventServer, options.eventPort);

    connect(clientServer, &QTcpServer::newConnection, this, &Server::onClientSocketConnection);
    connect(streamCompensatedServer, &QTcpServer::newConnection, this,
            &Server::onStreamCompensatedSocketConnection);
    connect(eventServer, &QTcpServer::newConnection, this, &Server::onEventSocketConnection);

    tickTimer = new QTimer(this);
    connect(tickTimer, &QTimer::timeout, this, &Server::onTimerTimeout);
    tickTimer->start(__tickPeriodMs);
    connectionHoldOffTimer = new QTimer(this);

    connect(&sensor, &Sensor::connected, this, &Server::onSensorConnected);
    connect(&sensor, &Sensor::disconnected, this, &Server::onSensorDisconnected);
    connect(&rtde, &RTDE::connected, this, &Server::onRTDEConnected);
    connect(&rtde, &RTDE::disconnected, this, &Server::onRTDEDisconnected);
    state = VK_STATE_INIT;
}

Server::~Server()
{
    // The RTDE writer and the sensor announce their disconnection while they
    // are destroyed; this object is half destroyed by then.
    disconnect(&sensor, nullptr, this, nullptr);
    disconnect(&rtde, nullptr, this, nullptr);
    tickTimer->stop();
    if (realTimeClient) {
        realTimeClient->removeListener(&realTimeClientListener);
    }
}

void Server::listenOrDie(PeerListener* server, quint16 port)
{
    if (!server->listen(options.listenAddress, port)) {
        qFatal("Unable to start the server on port %d", int(port));
    }
}

Eigen::Vector6d Server::robotTcpForceInSensorFrame(std::vector<double> const& tcpPose,
                                                   std::vector<double> const& tcpOffset,
                                                   QVector<double> const& tcpForce)
{
    auto const poseOf = [](std::vector<double> const& v) {
        return v.size() >= 6 ? UR::URPose(v.data()) : UR::URPose();
    };
    UR::URPose const tcp = poseOf(tcpPose);
    UR::URPose const offset = poseOf(tcpOffset);
    UR::URPose const flange = UR::URPose::poseTrans(tcp, UR::URPose::poseInv(offset));
    UR::URPose const sensorPose =
        UR::URPose::poseTrans(flange, UR::URPose(0, 0, __sensorOffsetZ, 0, 0, 0));
    UR::URPose const tcpFromSensor = UR::URPose::poseTrans(UR::URPose::poseInv(sensorPose), tcp);
    Eigen::Vector6d const force(tcpForce.constData());
    Eigen::Vector6d const inTcpAxes = EigenHelper::expressWrenchInNewFrame(tcp.angleAxis(), force);
    return UR::URPose::wrenchTrans(tcpFromSensor, inTcpAxes);
}

// ---------------------------------------------------------------- the tick

void Server::onTimerTimeout()
{
    if (primaryClient->robotSubType() != UR::RobotSubType::G5) {
        doStates();
        doRTDE();
    }
    // The retry must not hold the tick: connectToHost would block it for up
    // to 2000 ms on every tick while the robot is unreachable (the stream
    // lines would then come every 2 s, far beyond the server's watchdog).
    // The non-blocking attempt holds off 1 s between tries by itself.
    if (realTimeClient && !realTimeClientListener.isRealtimeClientConnected()) {
        realTimeClient->beginConnectToHost(robotAddress.toString().toStdString().c_str(),
                                           options.realTimePort);
    }
    doSockets();
    newDataAvailable = false;
}

void Server::doStates()
{
    if (serialBusy > 0) {
        // A sensor operation waits on the link: only what starts no serial
        // operation goes on.
        if (sensor.isConnected() && state == VK_STATE_RUN) {
            if (stopStreamRequested) {
                state = VK_STATE_STREAM_STOPPED;
            } else {
                doRunStep();
            }
        }
        return;
    }

    if (!sensor.isConnected()) {
        if (connectionHoldOffTimer->isActive()) {
            return;
        }
        state = VK_STATE_INIT;
        calibrateToolRequested = false;
        startStreamRequested = false;
        stopStreamRequested = false;
        firmwareVersion = QStringLiteral("UNKNOWN");
        serialNumber = QStringLiteral("UNKNOWN");
        sensorType = QStringLiteral("UNKNOWN");
        productionYear = -1;
        if (onSerialLink([this] { return sensor.connectToDevice(); })) {
            state = VK_STATE_READ_INFO;
        } else {
            connectionHoldOffTimer->setSingleShot(true);
            connectionHoldOffTimer->start(__connectionHoldOffMs);
        }
        return;
    }

    switch (state) {
    case VK_STATE_INIT:
        break;
    case VK_STATE_READ_INFO: {
        {
            SerialLinkUse use(*this);
            firmwareVersion = sensor.getFirmwareVersion();
            serialNumber = sensor.getSerialNumber();
            productionYear = sensor.getProdYear();
            sensorType = sensor.getType();
        }
        state = VK_STATE_START_STREAM;
        startStreamRequested = true;
        if (productionYear < 1) {
            sensor.disconnectFromDevice();
        }
        if (!rtde.isConnected()) {
            rtde.initialise(sensor.getBaudrate(), rtdeData);
        }
        break;
    }
    case VK_STATE_START_STREAM:
        if (startStreamRequested) {
            if (!onSerialLink([this] { return sensor.startStreamForceMoments(); })) {
                sensor.disconnectFromDevice();
                break;
            }
            sensor.readStreamForceMoments();
            startStreamRequested = false;
            state = VK_STATE_RUN;
        } else if (calibrateToolRequested) {
            state = VK_STATE_CALIB_TOOL_1;
        }
        break;
    case VK_STATE_RUN:
        if (stopStreamRequested) {
            state = VK_STATE_STREAM_STOPPED;
        } else {
            doRunStep();
        }
        break;
    case VK_STATE_STREAM_STOPPED:
        if (stopStreamRequested) {
            if (onSerialLink([this] { return sensor.stopStreamForcesMoments(); })) {
                stopStreamRequested = false;
            } else {
                sensor.disconnectFromDevice();
            }
        }
        if (startStreamRequested) {
            state = VK_STATE_START_STREAM;
        } else if (calibrateToolRequested) {
            state = VK_STATE_CALIB_TOOL_1;
        }
        break;
    case VK_STATE_CALIB_TOOL_1:
        calibToolState(Sensor::CALIB_TOOL_STEP_1, VK_STATE_CALIB_TOOL_2);
        break;
    case VK_STATE_CALIB_TOOL_2:
        calibToolState(Sensor::CALIB_TOOL_STEP_2, VK_STATE_CALIB_TOOL_3);
        break;
    case VK_STATE_CALIB_TOOL_3:
        calibToolState(Sensor::CALIB_TOOL_STEP_3, VK_STATE_STREAM_STOPPED);
        break;
    }
}

void Server::calibToolState(Sensor::calib_context_t step, States next)
{
    if (calibrateToolRequested) {
        calibrateToolRequested = false;
        if (onSerialLink([this, step] { return sensor.calibrateTool(step); })) {
            state = next;
        } else {
            sensor.disconnectFromDevice();
        }
    }
    if (startStreamRequested) {
        state = VK_STATE_START_STREAM;
    }
}

void Server::doRunStep()
{
    if (sensor.isNewStreamDataAvailable()) {
        forcesMomentsCompensated = sensor.getAllForcesMomentsCompensated();
        forcesMomentsNotCompensated = sensor.getAllForcesMomentsNotCompensated();
        newDataAvailable = true;
        float const r = __zeroFilterRatio;
        float const complement = 1.0f - r;
        for (int i = 0; i < forcesMomentsFiltered.size() && i < forcesMomentsCompensated.size();
             ++i) {
            forcesMomentsFiltered[i] =
                r * forcesMomentsFiltered[i] + complement * forcesMomentsCompensated[i];
        }
    }
    for (int i = 0; i < forcesMomentsCompensated.size() && i < zeroOffsetCompensated.size(); ++i) {
        forcesMomentsCompensatedZeroed[i] = forcesMomentsCompensated[i] - zeroOffsetCompensated[i];
    }
    for (int i = 0; i < forcesMomentsNotCompensated.size() && i < zeroOffsetNotCompensated.size();
         ++i) {
        forcesMomentsNotCompensatedZeroed[i] =
            forcesMomentsNotCompensated[i] - zeroOffsetNotCompensated[i];
    }
    streamLine = formatVectorToString(forcesMomentsCompensatedZeroed);
}

void Server::doRTDE()
{
    if (!rtde.isConnected()) {
        return;
    }
    // A frame without a not-compensated part (19200 baud) gives RTDE
    // nothing: the zeroed copy would hold old values.
    if (newDataAvailable && !forcesMomentsNotCompensated.isEmpty()) {
        rtdeData.values.clear();
        for (float const v : forcesMomentsNotCompensatedZeroed) {
            rtdeData.values.append(static_cast<double>(v));
        }
        rtde.send(rtdeData);
    }
    QList<QList<RTDE::URDataObject>> const packages = rtde.receive();
    for (QList<RTDE::URDataObject> const& package : packages) {
        if (!package.isEmpty()) {
            robotTcpForce = package.first().values;
            robotTcpForceFresh = true;
        }
    }
}

// ------------------------------------------------------------- the sockets

void Server::doSockets()
{
    QList<QTcpSocket*> const sockets = socketTypes.keys();
    QByteArray line;
    for (QTcpSocket* socket : sockets) {
        auto const found = socketTypes.constFind(socket);
        if (found == socketTypes.constEnd()) {
            continue;
        }
        SocketTypes const type = found.value();
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            dropSocket(socket);
            continue;
        }
        if (dropWhenNotReading(socket)) {
            continue;
        }
        if (type == SOCKET_STREAM_COMPENSATED && newDataAvailable) {
            if (line.isEmpty()) {
                line = streamLine.toUtf8();
            }
            socket->write(line);
        }
    }
}

bool Server::dropWhenNotReading(QTcpSocket* socket)
{
    if (socket->bytesToWrite() <= options.maxPendingBytes) {
        return false;
    }
    if (droppedLines.admit()) {
        qInfo().noquote() << droppedLines.withLeftOutNote(
            QStringLiteral("Dropping a client that does not read: ") +
            socket->peerAddress().toString());
    }
    // Reset, not closed: a close would queue its end behind the bytes the
    // client never takes.
    struct linger const reset = {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket->abort();
    dropSocket(socket);
    return true;
}

void Server::dropSocket(QTcpSocket* socket)
{
    bool const beingDecoded = decoding.contains(socket);
    queuedTurns.remove(socket);
    if (socketTypes.value(socket) == SOCKET_CLIENT) {
        disconnect(socket, &QTcpSocket::readyRead, this, &Server::onClientSocketReadData);
        clientBuffers.remove(socket);
    }
    socketTypes.remove(socket);
    // A pass that waits in a command runs inside the socket's readyRead():
    // deleted now (a nested event loop runs deferred deletions) the socket
    // would be gone under its own signal. Its pass deletes it when it ends.
    if (!beingDecoded) {
        socket->deleteLater();
    }
}

void Server::onClientSocketConnection()
{
    while (QTcpSocket* socket = clientServer->nextPendingConnection()) {
        qInfo() << "Client Socket Connection" << socket;
        socketTypes.insert(socket, SOCKET_CLIENT);
        clientBuffers.insert(socket, QString());
        connect(socket, &QTcpSocket::readyRead, this, &Server::onClientSocketReadData);
    }
}

void Server::acceptListener(QTcpSocket* socket, SocketTypes type)
{
    socketTypes.insert(socket, type);
    if (options.clientSendBufferBytes > 0) {
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                                options.clientSendBufferBytes);
    }
    // What a stream or event client sends means nothing: dropped, a bounded
    // piece per pass, so that a flood neither piles up nor holds up the stream.
    OutputOnlyClient::attach(socket);
}

void Server::onStreamCompensatedSocketConnection()
{
    while (QTcpSocket* socket = streamCompensatedServer->nextPendingConnection()) {
        acceptListener(socket, SOCKET_STREAM_COMPENSATED);
    }
}

void Server::onEventSocketConnection()
{
    while (QTcpSocket* socket = eventServer->nextPendingConnection()) {
        acceptListener(socket, SOCKET_EVENT);
    }
}

void Server::broadcastEvent(EventTypes code)
{
    QByteArray const line = QByteArray::number(int(code)) + '\n';
    QList<QTcpSocket*> const sockets = socketTypes.keys();
    for (QTcpSocket* socket : sockets) {
        if (socketTypes.value(socket, SOCKET_CLIENT) == SOCKET_EVENT &&
            socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(line);
        }
    }
}

void Server::onSensorConnected()
{
    broadcastEvent(EVENT_SENSOR_CONNECTED);
}

void Server::onSensorDisconnected()
{
    broadcastEvent(EVENT_SENSOR_DISCONNECTED);
}

void Server::onRTDEConnected()
{
    broadcastEvent(EVENT_RTDE_CONNECTED);
}

void Server::onRTDEDisconnected()
{
    broadcastEvent(EVENT_RTDE_DISCONNECTED);
}

// ------------------------------------------------------ the command protocol

void Server::onClientSocketReadData()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    auto const type = socketTypes.constFind(socket);
    if (type == socketTypes.constEnd() || type.value() != SOCKET_CLIENT) {
        return;
    }
    serveClient(socket);
}

void Server::serveClient(QTcpSocket* rawSocket)
{
    if (decoding.contains(rawSocket) || queuedTurns.contains(rawSocket)) {
        // A pass of this client waits in a command, or its next turn is
        // queued: the new bytes wait for a later pass.
        return;
    }
    QPointer<QTcpSocket> const socket(rawSocket);
    socket->setReadBufferSize(__maxBufferedBytes);
    // A pass may wait in a command, and the client may go meanwhile.
    auto const serving = [&] { return !socket.isNull() && socketTypes.contains(rawSocket); };
    for (int taken = 0; taken < __maxReadBytesPerTurn && serving() && socket->bytesAvailable() > 0;
         taken += __maxReadBytesPerPass) {
        clientBuffers[rawSocket].append(
            commandprotocol::normaliseReceived(socket->read(__maxReadBytesPerPass)));
        decodeMessage(rawSocket);
    }
    if (serving() && socket->bytesAvailable() > 0) {
        queueClientTurn(rawSocket);
    }
}

void Server::queueClientTurn(QTcpSocket* socket)
{
    if (queuedTurns.contains(socket)) {
        return;
    }
    queuedTurns.insert(socket);
    QPointer<QTcpSocket> const later(socket);
    QMetaObject::invokeMethod(
        this,
        [this, later] {
            if (later.isNull()) {
                return;
            }
            queuedTurns.remove(later.data());
            auto const type = socketTypes.constFind(later.data());
            if (type != socketTypes.constEnd() && type.value() == SOCKET_CLIENT) {
                serveClient(later.data());
            }
        },
        Qt::QueuedConnection);
}

void Server::decodeMessage(QTcpSocket* rawSocket)
{
    decoding.insert(rawSocket);
    QPointer<QTcpSocket> const socket(rawSocket);
    // The buffer and the socket are looked up again after every command: a
    // command may wait, and a tick meanwhile may drop the client.
    auto const alive = [&] { return !socket.isNull() && clientBuffers.contains(rawSocket); };

    int index = 0;
    commandprotocol::Command command;
    while (alive() && commandprotocol::nextCommand(clientBuffers[rawSocket], index, command)) {
        QByteArray const reply = runCommand(int(command));
        if (!alive()) {
            break;
        }
        if (!reply.isEmpty()) {
            socket->write(reply);
            if (dropWhenNotReading(rawSocket)) {
                break;
            }
        }
    }
    if (alive()) {
        commandprotocol::trimBuffer(clientBuffers[rawSocket]);
    }
    decoding.remove(rawSocket);
    if (!socket.isNull() && !socketTypes.contains(rawSocket)) {
        socket->deleteLater(); // dropped during the pass
    }
}

QByteArray Server::runCommand(int command)
{
    using commandprotocol::Command;
    switch (Command(command)) {
    case Command::GetSerialNumber:
        return serialNumber.toLocal8Bit();
    case Command::GetFirmwareVersion:
        return firmwareVersion.toLocal8Bit();
    case Command::GetProductionYear:
        return QByteArray::number(productionYear);
    case Command::GetVersion:
        return QByteArray(commandprotocol::__versionReply);
    case Command::GetToolMass: {
        QVector<float> mass(4, 0.0f);
        if (serialBusy == 0) {
            mass = onSerialLink([this] { return sensor.getToolMass(); });
        }
        return formatVectorToString(mass).toLocal8Bit();
    }
    case Command::SetZero:
        setZero();
        return QByteArray(commandprotocol::__ackReply);
    case Command::ClearZero:
        zeroOffsetCompensated = sixZeros();
        zeroOffsetNotCompensated = sixZeros();
        return QByteArray(commandprotocol::__ackReply);
    case Command::StreamOn:
        if (state != VK_STATE_RUN) {
            startStreamRequested = true;
        }
        return QByteArray(commandprotocol::__ackReply);
    case Command::StreamOff:
        if (state != VK_STATE_STREAM_STOPPED) {
            stopStreamRequested = true;
        }
        return QByteArray(commandprotocol::__ackReply);
    case Command::CalibrateNextTool:
        calibrateToolRequested = true;
        return QByteArray(commandprotocol::__ackReply);
    case Command::ReadData:
        return streamLine.toLocal8Bit();
    case Command::CurrentState:
        return QByteArray(QMetaEnum::fromType<States>().valueToKey(state));
    case Command::RtdeOn:
        return QByteArray::number(rtdeOn());
    case Command::RtdeOff:
        return QByteArray::number(rtdeOff());
    case Command::GetRtde:
        if (rtde.isConnected()) {
            return rtde.isStartedState() ? QByteArrayLiteral("STARTED")
                                         : QByteArrayLiteral("PAUSED");
        }
        return QByteArrayLiteral("DISCONNECTED");
    case Command::UpgradeFirmware:
        return QByteArray::number(upgradeFirmware());
    }
    return QByteArray();
}

void Server::setZero()
{
    zeroOffsetCompensated = forcesMomentsFiltered;
    // The controller's own TCP force is folded in once per package it
    // sent: a second "SET ZRO" before the next package would count it twice.
    if (robotTcpForce.size() > 5 && robotTcpForceFresh) {
        robotTcpForceFresh = false;
        Eigen::Vector6d const inSensorFrame = robotTcpForceInSensorFrame(
            primaryClient->TCP(), primaryClient->TCPOffset(), robotTcpForce);
        for (int i = 0; i < zeroOffsetNotCompensated.size() && i < 6; ++i) {
            zeroOffsetNotCompensated[i] =
                static_cast<float>(inSensorFrame[i] + zeroOffsetNotCompensated[i]);
        }
    }
}

int Server::rtdeOn()
{
    if (rtde.isConnected()) {
        return rtde.isStartedState() ? RTDE::__resultOk : rtde.sendStart();
    }
    // The set-up blocks the thread for up to seconds and no stream frame is
    // taken meanwhile: the stream watchdog is held and, when it ran, armed
    // again afterwards. One that did not run stays off, or a stopped stream
    // would lose its sensor 500 ms later.
    bool const watchdogRan = sensor.isTimeoutTimeEnabled();
    sensor.setTimeoutTimeEnabled(false);
    int const code = rtde.initialise(sensor.getBaudrate(), rtdeData);
    if (watchdogRan && sensor.isConnected()) {
        sensor.setTimeoutTimeEnabled(true);
    }
    return code;
}

int Server::rtdeOff()
{
    if (rtde.isConnected() && rtde.isStartedState()) {
        return rtde.sendPause();
    }
    return RTDE::__resultOk;
}

int Server::runUpgradeScript(QString const& devicePath)
{
    // The program and its one argument, never through a shell: the
    // one-string form of QProcess::execute would split the path at blanks.
    // It runs to its end (a firmware write is not cut short); -2 when it
    // does not start, -1 when it crashes.
    return ExternalProgram::run(options.upgradeScript, QStringList{devicePath}, -1).exitCode;
}

int Server::upgradeFirmware()
{
    constexpr int streamNotStopped = 500;
    constexpr int bootloaderRefused = 501;
    constexpr int bootloaderSilent = 502;
    if (serialBusy > 0) {
        return streamNotStopped;
    }
    SerialLinkUse use(*this);
    int code = streamNotStopped;
    if (sensor.isConnected() && sensor.stopStreamForcesMoments()) {
        QString const devicePath = options.deviceFolder + sensor.getName();
        if (!sensor.resetToBootloader()) {
            code = bootloaderRefused;
        } else if (!sensor.detectBootloader(10)) {
            code = bootloaderSilent;
        } else {
            sensor.disconnectFromDevice();
            code = runUpgradeScript(devicePath);
            if (code != 0 && sensor.connectToDevice(devicePath) && sensor.detectBootloader(50)) {
                sensor.disconnectFromDevice();
                code = runUpgradeScript(devicePath);
            }
            QThread::msleep(static_cast<unsigned long>(qMax(0, options.upgradePauseMs)));
        }
    }
    sensor.disconnectFromDevice();
    return code;
}
