#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QVector>

#include <array>

// The sensor driver's own small RTDE client: it writes the driver's wrench
// into the controller's input `external_force_torque` and reads the
// controller's output `actual_TCP_force` back. Protocol version 1 only, one
// input and one output recipe, value type "VECTOR6D" only. It shares no code
// with the hand-guiding server's RTDE client.
//
// Wire format, both directions, one frame per package:
//   offset 0  uint16 big-endian  package size, the whole frame (3 + payload)
//   offset 2  uint8              package type
//   offset 3  size - 3 bytes     payload
// Requests and their answers:
//   'v' controller version  empty         -> uint32 major, minor, third, build
//   'V' protocol version    uint16 1      -> 1 byte, 1 = accepted
//   'I' input setup         "external_force_torque"
//                                         -> uint8 recipe id, type text
//   'O' output setup        "actual_TCP_force"
//                                         -> type names joined by ","
//                                            (no recipe id in version 1)
//   'S' start, 'P' pause    empty         -> 1 byte, 1 = done
//   'U' data (to the controller): uint8 recipe id, six doubles (52-byte frame)
//   'U' data (from the controller): the output values in recipe order, no
//       recipe id; a "VECTOR6D" is six big-endian IEEE-754 doubles
// Text is Latin-1; type names compare case-sensitively.
//
// Receive framing: bytes from the socket go to the receive buffer and are
// taken out package by package from its head. A header whose size is below 3
// or whose type is no RTDE package type cannot start a package: its first
// byte is dropped. A plausible header waits until its whole package has
// arrived (TCP splits packages anywhere); a complete package of a type
// nobody waits for is dropped whole. The buffer is looked at before every
// wait for the socket, so a package that is already there is never held
// back, and every wait is bounded.
//
// A controller may reset the link at any moment: a flush or a wait that
// meets the reset emits the socket's disconnected() before it returns, which
// ends the connection here (onSocketDisconnected, with the socket's error as
// the close cause); every later step looks at the state or at an empty
// answer, and a write to the closed socket sends nothing.
//
// Every wait is the socket's own blocking wait (no event loop runs): the
// TCP connection, the request bytes and each answer get 1000 ms each; while
// the controller synchronises, `receive` waits for its next data package
// when none is buffered yet, so the caller's tick follows the controller.
class RTDE : public QObject
{
    Q_OBJECT

public:
    // The value of one recipe: `recipeId` is the input recipe id (0 = no
    // usable recipe; one byte on the wire), `values` the six numbers
    // (forces in N, then torques in N·m).
    struct URDataObject
    {
        int recipeId = 0;
        QVector<double> values;
    };

    // Connection states.
    static constexpr int __stateDisconnected = 0;
    static constexpr int __stateConnected = 1;
    static constexpr int __stateStarted = 2;
    static constexpr int __statePaused = 3;

    // Result codes of initialise, sendStart and sendPause.
    static constexpr int __resultOk = 0;
    static constexpr int __resultWrongBaudRate = 500;
    static constexpr int __resultUnsupportedVersion = 501;
    static constexpr int __resultProtocolRefused = 502;
    static constexpr int __resultBadAnswer = 503;
    static constexpr int __resultNotConnected = 504;
    static constexpr int __resultStartRefused = 505;
    static constexpr int __resultPauseRefused = 506;

    static constexpr int __RTDEPort = 30004;
    static constexpr int __requiredBaudRate = 115200;
    static constexpr int __waitMs = 1000;
    static constexpr int __readChunk = 4096;
    static constexpr int __headerSize = 3;

    static QString const __vector6dType;  // "VECTOR6D"
    static QString const __notFoundType;  // "NOT_FOUND"
    static QByteArray const __inputName;  // "external_force_torque"
    static QByteArray const __outputName; // "actual_TCP_force"

    // The driver server gives the any-address: the controller on this host.
    explicit RTDE(QHostAddress host = QHostAddress::Any, int port = __RTDEPort,
                  QObject* parent = nullptr);
    ~RTDE() override;

    RTDE(RTDE const&) = delete;
    RTDE& operator=(RTDE const&) = delete;

    // Connects, checks the controller version, negotiates protocol version
    // 1, sets up the recipes and starts; `data` becomes the input-setup
    // outcome once that step is reached. Ends started (0) or disconnected
    // (any other code).
    int initialise(int baudRate, URDataObject& data);
    int sendStart();
    int sendPause();
    // One input data package; only when started and `data.recipeId` is a
    // recorded "VECTOR6D" recipe. Does not wait.
    void send(URDataObject data);
    // The data packages that arrived, oldest first; each is the list of its
    // "VECTOR6D" values. Only when started and the output types are known.
    QList<QList<URDataObject>> receive();

    bool isConnected() const { return state != __stateDisconnected; }
    bool isStartedState() const { return state == __stateStarted; }
    int connectionState() const { return state; }

    void connectDevice();
    void disconnectDevice();
    // Why the last connection ended (the socket's error, the answer that did
    // not come, the set-up step that failed, "closed by the driver"); empty
    // before the first end. Set before disconnected() is emitted.
    QString closeCause() const { return cause; }

    // The receive framing on its own (see the class comment): takes the
    // payloads of complete packages of type `wanted` from the head of
    // `buffer`, oldest first, at most `limit`, dropping the packages of
    // other types and the bytes that cannot start a package; keeps a
    // package that has not fully arrived. Returns the number taken.
    static int takePackages(QByteArray& buffer, char wanted, QList<QByteArray>& payloads,
                            int limit);
    // The "VECTOR6D" values of one data payload, walking `outputTypes` in
    // order: other types are passed over without consuming bytes; the walk
    // stops where fewer than 48 bytes remain.
    static QList<URDataObject> decodeDataPayload(QByteArray const& payload,
                                                 QList<QString> const& outputTypes);
    static bool isPackageType(char type);

signals:
    void disconnected();
    void connected();

private slots:
    void onSocketDisconnected();

private:
    // Ends the connection as disconnectDevice does; `why` becomes the close
    // cause when the connection was not ended already.
    void closeLink(QString const& why);
    bool _sendAll(char type, QByteArray const& payload);
    bool _sendAll(char type, URDataObject const& data);
    QByteArray _sendAndReceive(char type, QByteArray const& payload);
    QByteArray _recv(char type);
    QList<QByteArray> _recvStream();
    // Moves up to one read of bytes from the socket into the buffer, waiting
    // up to `timeoutMs` only when the socket holds none; false when nothing
    // came.
    bool _readSocket(int timeoutMs);
    std::array<quint32, 4> getControllerVersion();
    bool negociateProtocolVersion();
    URDataObject sendInputSetup();
    void sendOutputSetup();
    int startOrPause(char type, int newState, int refusedCode);

    QHostAddress hostAddress;
    int port;
    int state = __stateDisconnected;
    QTcpSocket socket;
    QByteArray receiveBuffer;
    QMap<unsigned char, QString> recipeTypes;
    QList<QString> outputTypes;
    QString cause;
};
