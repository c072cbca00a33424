// Server: construction and destruction, the tick, the sensor state machine
// (search, identity, stream start and stop, tool calibration), the run step
// that filters and zeroes the wrench, and the RTDE feed. The other parts of
// the class are defined beside it: serversockets.cpp (accepting clients, the
// stream and event lines, dropping clients, a command client's turns and
// decoding passes) and servercommands.cpp (what each command does, zeroing,
// the RTDE feed on and off, the firmware upgrade).

#include "server.h"

#include "ur_realtime_client_factory.h"
#include "vectortext.h"

// doRunStep writes the zeroed vectors by index, bounded only by the sizes of the readings and
// offsets, so every wrench vector and offset must start with six elements.
QVector<float> Server::sixZeros()
{
    return QVector<float>(6, 0.0f);
}

// The tick timer fires only once the event loop turns, so the state machine's first step sees the
// VK_STATE_INIT set at the end here, with all listeners bound and all signals connected.
Server::Server(QHostAddress address, ServerOptions opts)
    : options(std::move(opts)), robotAddress(address), forcesMomentsNotCompensated(sixZeros()),
      forcesMomentsCompensated(sixZeros()), forcesMomentsFiltered(sixZeros()),
      forcesMomentsNotCompensatedZeroed(sixZeros()), forcesMomentsCompensatedZeroed(sixZeros()),
      zeroOffsetNotCompensated(sixZeros()), zeroOffsetCompensated(sixZeros()),
      streamLine(formatVectorToString(QVector<double>(6, 0.0))),
      sensor(options.portLister, options.portCheckProgram),
      rtde(options.rtdeHost, options.rtdePort), clientLines(options.repeatedLineIntervalMs),
      rtdeLines(options.repeatedLineIntervalMs)
{
    // Without an explicit list in the options, the allowed peers are derived from the robot's
    // address; the same list guards all three listeners.
    PeerAllowList const peers =
        options.peers ? *options.peers : PeerAllowList::forDriverPeers(robotAddress);
    eventServer = new PeerListener(peers, __maxEventClients, this);
    clientServer = new PeerListener(peers, __maxCommandClients, this);
    streamCompensatedServer = new PeerListener(peers, __maxStreamClients, this);
    // Each listener's repeated lines are limited by the same interval as the client and RTDE line
    // limiters and the sensor's port checks.
    for (PeerListener* listener : {eventServer, clientServer, streamCompensatedServer}) {
        listener->setRepeatedLineInterval(
            std::chrono::milliseconds(options.repeatedLineIntervalMs));
    }
    sensor.setRepeatedLineInterval(std::chrono::milliseconds(options.repeatedLineIntervalMs));

    std::string const robotHost = robotAddress.toString().toStdString();

    // An unreachable robot is reached later by the automatic reconnection.
    primaryClient = std::make_unique<UR::PrimaryClient>();
    primaryClient->getConnection()->setAutoReconnection(true);
    primaryClient->openConnection(robotHost);

    // A null client is tolerated: every later use tests realTimeClient first.
    realTimeClient = UR::RealTimeClientFactory::getInstance()->create("3.3");
    if (realTimeClient) {
        realTimeClient->addListener(&realTimeClientListener);
        realTimeClient->connectToHost(robotHost.c_str(), options.realTimePort);
    }

    // qFatal in listenOrDie ends the program when a port cannot be bound, so the server never runs
    // with one of its three listeners missing.
    listenOrDie(clientServer, options.clientPort);
    listenOrDie(streamCompensatedServer, options.streamCompensatedPort);
    listenOrDie(eventServer, options.eventPort);

    connect(clientServer, &PeerListener::newConnection, this, &Server::onClientSocketConnection);
    connect(streamCompensatedServer, &PeerListener::newConnection, this,
            &Server::onStreamCompensatedSocketConnection);
    connect(eventServer, &PeerListener::newConnection, this, &Server::onEventSocketConnection);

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

// ---------------------------------------------------------------- the tick

void Server::onTimerTimeout()
{
    // On a G5 robot neither the sensor nor RTDE is served. The real-time retry and the sockets
    // still run on every tick.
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
    // Cleared after the sockets step, so a fresh reading from doRunStep is seen only by doRTDE and
    // doSockets of the same tick.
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

    // A failed operation disconnects the sensor, so the next tick lands here, resets the state and
    // searches again.
    if (!sensor.isConnected()) {
        // After a failed search, no new one starts until __connectionHoldOffMs has passed; until
        // then the tick does nothing here.
        if (connectionHoldOffTimer->isActive()) {
            return;
        }
        // Pending requests and identity values are cleared so that a sensor found later starts
        // clean from READ_INFO.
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
            // The four identity reads share one scope of link use and are not checked one by one;
            // only the production year decides below.
            SerialLinkUse use(*this);
            firmwareVersion = sensor.getFirmwareVersion();
            serialNumber = sensor.getSerialNumber();
            productionYear = sensor.getProdYear();
            sensorType = sensor.getType();
        }
        state = VK_STATE_START_STREAM;
        startStreamRequested = true;
        // A production year below 1 counts as a failed identity read. The sensor is dropped even
        // though the state was just set to START_STREAM, so the next tick searches again.
        if (productionYear < 1) {
            sensor.disconnectFromDevice();
        }
        // RTDE is set up with the sensor's baud rate only while it is not connected, so a sensor
        // reconnection does not set it up a second time.
        if (!rtde.isConnected()) {
            rtde.initialise(sensor.getBaudrate(), rtdeData);
        }
        break;
    }
    case VK_STATE_START_STREAM:
        if (startStreamRequested) {
            // A failed stream start drops the sensor. On success the stream reading is started
            // before RUN, so doRunStep has frames coming.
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
            // A failed stop drops the sensor and leaves the request set; the search branch clears
            // it on the next tick.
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

// Each calibration step runs only on its own request and then waits in `next` for the following
// one. For example, after step 1 succeeds the state is CALIB_TOOL_2 with the flag cleared, and
// step 2 runs only once a new request sets it. A start request leaves calibration at once, even
// after a failed step.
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

// The filter advances only with a new frame, while the zeroed values and the stream line are
// rebuilt on every call, so a changed zero offset shows on the next tick even without new data.
void Server::doRunStep()
{
    if (sensor.isNewStreamDataAvailable()) {
        forcesMomentsCompensated = sensor.getAllForcesMomentsCompensated();
        forcesMomentsNotCompensated = sensor.getAllForcesMomentsNotCompensated();
        newDataAvailable = true;
        // An exponential filter: each reading moves the filtered value by 1 - r of the gap. With a
        // ratio of 0.9, for example, a filtered 0 and a reading of 10 give 1.0.
        float const r = __zeroFilterRatio;
        float const complement = 1.0f - r;
        for (int i = 0; i < forcesMomentsFiltered.size() && i < forcesMomentsCompensated.size();
             ++i) {
            forcesMomentsFiltered[i] =
                r * forcesMomentsFiltered[i] + complement * forcesMomentsCompensated[i];
        }
    }
    // Each loop stops at the shorter vector. An empty not-compensated reading therefore leaves its
    // zeroed copy at its old values, which is why doRTDE checks for it.
    for (int i = 0; i < forcesMomentsCompensated.size() && i < zeroOffsetCompensated.size(); ++i) {
        forcesMomentsCompensatedZeroed[i] = forcesMomentsCompensated[i] - zeroOffsetCompensated[i];
    }
    for (int i = 0; i < forcesMomentsNotCompensated.size() && i < zeroOffsetNotCompensated.size();
         ++i) {
        forcesMomentsNotCompensatedZeroed[i] =
            forcesMomentsNotCompensated[i] - zeroOffsetNotCompensated[i];
    }
    // Stream clients get only the compensated, zeroed wrench.
    streamLine = formatVectorToString(forcesMomentsCompensatedZeroed);
}

// Sends only on ticks that took a new frame, then drains whatever RTDE has received.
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
        // Empty packages are skipped. Of each package only the first data object counts, and with
        // several non-empty packages the last one sets robotTcpForce.
        if (!package.isEmpty()) {
            robotTcpForce = package.first().values;
            robotTcpForceFresh = true;
        }
    }
}
