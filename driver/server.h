#pragma once

#include "peerallowlist.h"
#include "peerlistener.h"
#include "realtimeclientlistener.h"
#include "rtde.h"
#include "sensor.h"
#include "ur_realtime_client_interface.h"
#include "urprimaryclient.h"

#include "repeatedlinelimiter.h"
#include "screw.h"

#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>

#include <memory>
#include <optional>
#include <vector>

// Where the driver's server listens and what it talks to. The defaults are
// the program's; in-process tests give their own loopback addresses, a
// pseudo-terminal as the sensor's port and stub programs.
struct ServerOptions
{
    // The three listening ports, on one address.
    QHostAddress listenAddress = QHostAddress::Any;
    quint16 clientPort = 63350;
    quint16 streamCompensatedPort = 63351;
    quint16 eventPort = 63349;
    // Peers the three ports take; unset: PeerAllowList::forDriverPeers of
    // the robot address (loopback, the robot, MOVIRA_DRIVER_HOSTS).
    std::optional<PeerAllowList> peers;
    // The controller's RTDE service (the any-address: the controller this
    // driver runs on) and its realtime interface's port on the robot.
    QHostAddress rtdeHost = QHostAddress::Any;
    int rtdePort = RTDE::__RTDEPort;
    int realTimePort = 30003;
    // The sensor's port search: the lister of serial ports and the program
    // that tells whether a port is busy.
    SerialPortLister portLister = &systemSerialPorts;
    QString portCheckProgram = QStringLiteral("./fuser");
    // The firmware upgrade: the script, started with the device path as its
    // one argument; the folder of the device nodes (the path is the folder
    // followed by the port's name); the blocking pause after the script.
    QString upgradeScript = QStringLiteral("./upgrade_ft_firmware.sh");
    QString deviceFolder = QStringLiteral("/dev/");
    int upgradePauseMs = 3000;
    // A client with more than this many bytes not yet written to it does
    // not read: it is dropped.
    qint64 maxPendingBytes = 64 * 1024;
    // The kernel's send buffer of each stream and event client (0: the
    // system's own, growing as it sees fit).
    int clientSendBufferBytes = 0;
    // How often a line that repeats is written at most (tests shorten it; 0
    // writes every line).
    qint64 repeatedLineIntervalMs = 10000;
};

// The driver's central object (one per program): it owns the sensor, the
// RTDE writer, a primary-interface and a realtime-interface client of the
// robot controller and three listening sockets, and runs everything from a
// 6 ms tick: the sensor state machine (find, identify, stream, calibrate),
// the RTDE feed of the zeroed not-compensated wrench, and the stream of the
// zeroed compensated wrench to stream clients. Command clients are served by
// the command protocol (commandprotocol.h); event clients get event lines.
//
// Who may connect: the three ports take the peers of ServerOptions::peers
// (by default loopback, the robot's address and the hosts of the environment
// variable MOVIRA_DRIVER_HOSTS), at most __maxCommandClients,
// __maxStreamClients and __maxEventClients at a time; any other is closed at
// once with a rate-limited log line (PeerListener). A command client's
// connection is logged ("Client Socket Connection"). A client whose link
// ended (closed or reset by its peer at any moment, also while a command of
// its waits) is dropped on the next tick with the line "Lost the client
// <peer> of port <port>: <the socket's error>", and one that does not read
// with "Dropping a client that does not read: <peer>". An end of the RTDE
// writer's link is logged as "RTDE link to the controller closed: <cause>".
// A peer that keeps coming and going, or a controller that keeps closing,
// does not decide how much these lines cost: each kind, per peer (and port
// and cause) or per cause, is written the first time, then at most once
// every ServerOptions::repeatedLineIntervalMs (10 s) with the count of those
// left out. So are the lines of the sensor's port checks, per port (and exit
// code), which every search writes again while an adapter is plugged in and
// its sensor does not answer.
//
// Event line, port 63349: the event code in decimal and "\n" ("100\n"):
//   100 sensor connected, 101 sensor disconnected, 200 RTDE connected,
//   201 RTDE disconnected.
// Stream line, port 63351: the vector text of the six zeroed compensated
// values (vectortext.h), no terminator, at most one per tick and only with a
// new sensor frame.
//
// Re-entrancy. The sensor's operations wait with the event loop turning, so
// ticks and commands run inside them. Every sensor operation that uses the
// serial link runs with the link marked busy: a tick that runs meanwhile
// skips every step that would start another serial operation (search,
// identity, stream start and stop, calibration) while the run step, the RTDE
// feed and the sockets go on; a command that needs the link replies its
// failure value ("GET TOOL MASS" four zeros, "UPGRADE FIRMWARE" 500). A
// command client's text is decoded by one pass at a time: text that arrives
// during a pass waits in its socket and is decoded by a later pass.
//
// Flow. One turn of the event loop takes at most __maxReadBytesPerTurn of a
// command client's bytes, decoding them in passes of at most
// __maxReadBytesPerPass (a pass's cost grows with the square of its text:
// each keyword found is cut out of it); what remains is
// taken up on a later turn (the server queues that turn itself), in the
// order sent, so that a client that floods the port never holds up the tick
// and the stream. At most __maxBufferedBytes of a client's bytes wait in its
// socket; beyond that TCP holds the sender back. A command client that does
// not read its replies is dropped like a stream client that does not read.
class Server : public QObject
{
    Q_OBJECT

public:
    enum States
    {
        VK_STATE_INIT = 0,
        VK_STATE_READ_INFO = 1,
        VK_STATE_START_STREAM = 2,
        VK_STATE_RUN = 3,
        VK_STATE_STREAM_STOPPED = 4,
        VK_STATE_CALIB_TOOL_1 = 5,
        VK_STATE_CALIB_TOOL_2 = 6,
        VK_STATE_CALIB_TOOL_3 = 7,
    };
    Q_ENUM(States)

    enum SocketTypes
    {
        SOCKET_CLIENT = 0,
        SOCKET_STREAM_COMPENSATED = 1,
        SOCKET_EVENT = 2
    };

    enum EventTypes
    {
        EVENT_SENSOR_CONNECTED = 100,
        EVENT_SENSOR_DISCONNECTED = 101,
        EVENT_RTDE_CONNECTED = 200,
        EVENT_RTDE_DISCONNECTED = 201,
    };

    static constexpr float __zeroFilterRatio = 0.9f;
    static constexpr quint16 __clientSocketPort = 63350;
    static constexpr quint16 __streamCompensatedSocketPort = 63351;
    static constexpr quint16 __eventSocketPort = 63349;
    // Clients connected at a time on each port: the hand-guiding server
    // holds one command and one stream client, tools a few more.
    static constexpr int __maxCommandClients = 16;
    static constexpr int __maxStreamClients = 16;
    static constexpr int __maxEventClients = 16;
    static constexpr int __tickPeriodMs = 6;
    static constexpr int __connectionHoldOffMs = 3000;
    // The sensor's measuring frame lies this far along the flange's z axis.
    static constexpr double __sensorOffsetZ = 0.0375;
    // Bytes of one command client taken in one turn of the event loop and
    // in one decoding pass, and buffered before they are taken.
    static constexpr int __maxReadBytesPerTurn = 8 * 1024;
    static constexpr int __maxReadBytesPerPass = 1024;
    static constexpr qint64 __maxBufferedBytes = 64 * 1024;

    // Connects to the robot (primary and realtime interface), listens on the
    // three ports and starts the tick. A port that cannot be listened on is
    // a fatal log line ("Unable to start the server on port " and the port).
    explicit Server(QHostAddress robotAddress, ServerOptions options = ServerOptions());
    ~Server() override;

    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // The controller's TCP force (base-frame orientation, at the TCP) as the
    // sensor's measuring frame sees it, for the TCP pose and offset of the
    // primary interface: what "SET ZRO" adds to the not-compensated offset.
    static Eigen::Vector6d robotTcpForceInSensorFrame(std::vector<double> const& tcpPose,
                                                      std::vector<double> const& tcpOffset,
                                                      QVector<double> const& tcpForce);

    // Read-only views for tests and diagnostics.
    States currentState() const { return state; }
    QVector<float> const& notCompensatedOffset() const { return zeroOffsetNotCompensated; }
    QVector<float> const& compensatedOffset() const { return zeroOffsetCompensated; }
    bool isSerialLinkBusy() const { return serialBusy > 0; }
    // The clients of the three ports not dropped yet.
    int trackedClients() const { return socketTypes.size(); }
    // The robot's generation as the primary interface last reported it
    // (Invalid until the controller's first configuration package came).
    UR::RobotSubType robotSubType() const { return primaryClient->robotSubType(); }

private slots:
    void onTimerTimeout();
    void onClientSocketConnection();
    void onStreamCompensatedSocketConnection();
    void onEventSocketConnection();
    void onClientSocketReadData();
    void onSensorConnected();
    void onSensorDisconnected();
    void onRTDEConnected();
    void onRTDEDisconnected();

private:
    // Marks the serial link busy while it lives.
    class SerialLinkUse;
    // Runs a sensor operation that uses the serial link with the link
    // marked busy; its result.
    template <typename Operation>
    auto onSerialLink(Operation operation) -> decltype(operation());

    void doStates();
    void doRunStep();
    void doRTDE();
    void doSockets();
    void broadcastEvent(EventTypes code);
    void calibToolState(Sensor::calib_context_t step, States next);
    // One turn of a command client: takes a bounded part of its bytes and
    // decodes them; queues the next turn when bytes remain.
    void serveClient(QTcpSocket* socket);
    void queueClientTurn(QTcpSocket* socket);
    void decodeMessage(QTcpSocket* socket);
    QByteArray runCommand(int command);
    void setZero();
    int rtdeOn();
    int rtdeOff();
    int upgradeFirmware();
    int runUpgradeScript(QString const& devicePath);
    void listenOrDie(PeerListener* server, quint16 port);
    void acceptListener(QTcpSocket* socket, SocketTypes type);
    // Records an admitted client of the given kind.
    void track(QTcpSocket* socket, SocketTypes type);
    quint16 portOf(SocketTypes type) const;
    void dropSocket(QTcpSocket* socket);
    // Drops a client with more than options.maxPendingBytes not written to
    // it (true).
    bool dropWhenNotReading(QTcpSocket* socket);
    // Six zeros: the wrench vectors' first value and a cleared offset.
    static QVector<float> sixZeros();

    ServerOptions options;

    PeerListener* eventServer = nullptr;
    PeerListener* clientServer = nullptr;
    PeerListener* streamCompensatedServer = nullptr;
    std::unique_ptr<UR::PrimaryClient> primaryClient;
    std::unique_ptr<UR::RealTimeClientInterface> realTimeClient;
    UR::RealTimeClientListener realTimeClientListener;
    States state = VK_STATE_INIT;
    QMap<QTcpSocket*, SocketTypes> socketTypes;
    QMap<QTcpSocket*, QString> clientBuffers;
    // Each client's peer as it was admitted: a socket that lost its link no
    // longer tells it.
    QMap<QTcpSocket*, QString> socketPeers;
    QTimer* tickTimer = nullptr;
    QTimer* connectionHoldOffTimer = nullptr;
    QHostAddress robotAddress;
    QVector<float> forcesMomentsNotCompensated;
    QVector<float> forcesMomentsCompensated;
    QVector<float> forcesMomentsFiltered;
    QVector<float> forcesMomentsNotCompensatedZeroed;
    QVector<float> forcesMomentsCompensatedZeroed;
    QVector<float> zeroOffsetNotCompensated;
    QVector<float> zeroOffsetCompensated;
    QVector<double> robotTcpForce;
    QString streamLine;
    Sensor sensor;
    RTDE rtde;
    RTDE::URDataObject rtdeData;
    QString firmwareVersion;
    QString serialNumber;
    int productionYear = -1;
    QString sensorType;
    bool startStreamRequested = false;
    bool stopStreamRequested = false;
    bool calibrateToolRequested = false;
    bool newDataAvailable = false;

    // Sensor operations under way on the serial link.
    int serialBusy = 0;
    // A TCP force package came that no "SET ZRO" has folded in yet.
    bool robotTcpForceFresh = false;
    // The command clients whose text a pass is decoding.
    QSet<QTcpSocket*> decoding;
    // The command clients whose next turn is queued.
    QSet<QTcpSocket*> queuedTurns;
    // "Client Socket Connection" (one line per admitted command client, per
    // peer), "Lost the client ..." (one per client of any port whose link
    // ended, per peer, port and cause) and "Dropping a client that does not
    // read: ..." (per peer and port): so that connect-and-close churn of a
    // peer cannot grow the log at will.
    RepeatedLineLimiter clientLines;
    // "RTDE link to the controller closed: ...", per cause.
    RepeatedLineLimiter rtdeLines;
};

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
