#pragma once

#include "repeatedlinelimiter.h"
#include "rtdedatapackage.h"
#include "rtdeframescanner.h"
#include "rtdeinputregistertype.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QtGlobal>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace UR {

// The error of the last failed RTDE operation; its text is in
// RTDEClientBase::__RTDEErrorString.
enum RTDEError : int
{
    NoError = 0,
    UnsupportedControllerVersion = 1,
    UnsupportedProtocol = 2,
    WrongAnswerError = 3,
    NotConnectedError = 4,
    ConnectionError = 5,
    NotStartedError = 6,
    NotPausedError = 7
};

// The RTDE protocol version, sent as uint16.
enum RTDEProtocolVersion : quint16
{
    RTDEProtocolVersion1 = 1
};

// The level of a text message, sent as one byte.
enum class RTDEWarningLevels : quint8
{
    Exception = 0,
    Error = 1,
    Warning = 2,
    Info = 3
};

// The controller's software version as its RTDE interface reports it.
class ControllerVersion
{
public:
    ControllerVersion(quint32 major = 0, quint32 minor = 0, quint32 patch = 0, quint32 build = 0)
        : major(major), minor(minor), patch(patch), build(build)
    {}
    virtual ~ControllerVersion() = default;
    ControllerVersion(const ControllerVersion&) = default;
    ControllerVersion& operator=(const ControllerVersion&) = default;

    quint32 major;
    quint32 minor;
    quint32 patch;
    quint32 build;
};

// Client of the robot controller's RTDE interface (TCP 30004): frames and
// unframes packages over one socket, negotiates the protocol version, asks
// for the controller version, starts and pauses the output stream, sends
// text messages, sets up input recipes and sends input data packages. The
// wire layout of every package is described in rtdeclientbase.cpp.
//
// Every request is synchronous and blocks the calling thread without running
// the event loop: up to 1000 ms for the write and up to 1000 ms for the
// answer, during which only the socket's own signals are delivered. Data
// packages that arrive meanwhile are decoded and announced (`newData`)
// inside the wait.
//
// The output recipe and the decoding of data packages belong to the
// subclass of the protocol version (RTDEClientProtocolV1).
class RTDEClientBase : public QObject, private RTDEFrameScanner::Sink
{
    Q_OBJECT

public:
    // The package type byte; every other code is invalid.
    enum PackageType : quint8
    {
        VersionPackage = 86,            // 'V' protocol version
        ControllerVersionPackage = 118, // 'v'
        MessagePackage = 77,            // 'M' text message
        DataPackage = 85,               // 'U'
        OutputSetupPackage = 79,        // 'O'
        InputSetupPackage = 73,         // 'I'
        StartPackage = 83,              // 'S'
        PausePackage = 80               // 'P'
    };

    enum State : int
    {
        Disconnected = 0,
        Connected = 1,
        Started = 2,
        Paused = 3
    };

    struct PackageHeader
    {
        quint16 size; // package size, header included
        quint8 type;
    };

    static const int __RTDEPort;
    static const std::map<RTDEError, QString> __RTDEErrorString;
    // Bytes of the size and type fields that open every package.
    static const int __headerSize;
    // A package is at most this long, header included.
    static const int __maxPackageSize;
    // Every wait (connect, write, answer) lasts at most this long.
    static const int __waitMs;

    RTDEClientBase(RTDEProtocolVersion version, QObject* parent);
    ~RTDEClientBase() override;

    // Connection and stream.
    //
    // Connects to port 30004 within 1000 ms and negotiates the protocol
    // version; true at once, with nothing sent, while already connected (in
    // any state). A connect still pending at the time-out is abandoned. The
    // receive buffer starts empty with every connection.
    bool connectToHost(QHostAddress address);
    // Asks the socket to close; the state becomes disconnected when the
    // socket reports it. Buffered bytes are dropped.
    void disconnectFromHost();
    bool isConnected() const;
    // Takes in what the kernel already holds for the socket, without
    // waiting, through the socket's readyRead handler: in state started the
    // data packages in it are decoded and announced (`newData`) before this
    // returns, as on their arrival. A link found closed is reported as
    // always (`disconnected`). For a caller about to judge the stream
    // silent after its thread was held.
    void fetchPendingInput();
    bool rtdeServerCanReceiveRequest() const;
    State state() const { return _state; }
    bool negotiateProtocolVersion(RTDEProtocolVersion version);
    ControllerVersion getControllerVersion();
    bool sendStart();
    bool sendPause();

    // Output side: the values of the output recipe, overwritten in place by
    // every data package.
    const RTDEDataPackage& getOutputData() const { return outputData; }

    // Input side.
    QByteArray sendInputSetup(const std::vector<RTDEInputRegisterType>& registers);
    QStringList getVariablesTypeListFromInputSetupAnswer(const QByteArray& answer) const;
    // The input package of an answer: recipe id and one value per register,
    // in order. No answer, recipe id 0, or a type list whose length differs
    // from the registers' gives an empty package with id 0.
    RTDEDataPackage unpackSetupInputPackage(const QByteArray& answer,
                                            const std::vector<RTDEInputRegisterType>& registers);
    RTDEDataPackage configureInputRegisters(const std::vector<RTDEInputRegisterType>& registers);
    bool isInvalidRecipe(quint8 id) const { return id == 0; }
    bool isValidRTDEValueType(const QString& type) const;
    // At most `count` registers, in ascending order, among `probeCount` from
    // `first` on, that the controller answers with a type rather than
    // "NOT_FOUND" or "IN_USE". No answer gives an empty list; arguments
    // outside the registers of their kind give an empty list with nothing
    // sent.
    std::vector<RTDEInputRegisterType> getResolvedInputRegisters(RTDEInputRegisterType first,
                                                                 int count, int probeCount);
    std::vector<RTDEInputRegisterType> getResolvedInputDoubleRegisters(int count, int firstIndex);
    std::vector<RTDEInputRegisterType> getResolvedInputInt32Registers(int count, int firstIndex);
    std::vector<RTDEInputRegisterType> getResolvedInputBitBooleanRegisters(int count, int firstBit);
    // Sends one input data package, in state started only. A package without
    // a recipe id, or holding a value the controller did not grant
    // (INVALID, after "NOT_FOUND" or "IN_USE"), is refused with a log line.
    bool sendPackage(const RTDEDataPackage& package);

    // Text messages, in state started only. A message or source longer than
    // 255 bytes does not fit its length byte and is refused with a log line.
    bool sendMessage(const std::string& message, const std::string& source,
                     RTDEWarningLevels level);
    bool unpackTextMessage(const QByteArray&) { return true; }

    // Errors.
    RTDEError error() const { return lastError; }
    QString errorString() const;
    // The interval of the bounded lines (a failed request, a package of an
    // unknown type), 10 s unless set (tests shorten it).
    void setRepeatedLineInterval(std::chrono::milliseconds interval);

    // The receive path without a socket: appends the bytes to the receive
    // buffer and handles every complete package in it, as the socket's
    // readyRead handler does (data packages are decoded and announced,
    // everything else is dropped).
    void receiveBytes(const char* data, int size);
    // Bytes received and not yet taken out as packages.
    int bufferedByteCount() const { return receiveBuffer.size(); }

    // Framing helpers, shared with the subclasses so that every payload is
    // built and read here.
    static PackageHeader unpackHeader(const QByteArray& bytes);
    // One of the protocol's types; any other is logged ("RTDEClient:
    // Unknow package type <n>"), with `lines` only when it admits a line of
    // that type (and with its note of the lines left out).
    static bool isValidPackageType(quint8 type, RepeatedLineLimiter* lines = nullptr);
    // Variable names joined by ",", UTF-8, no terminator: the payload of an
    // output or input setup request.
    static QByteArray encodeVariableNames(const QStringList& names);
    // The type names of a setup answer from byte `offset` on: text up to the
    // first zero byte, split at "," keeping empty parts.
    static QStringList decodeTypeList(const QByteArray& answer, int offset);

signals:
    void disconnected();
    void connected();
    void newData();

protected:
    // Decodes one received data package into the output values and emits
    // newData; the result is not used by the receive scan.
    virtual bool unpackDataPackage(const QByteArray& payload) = 0;
    // The size of a data package of the output recipe that stands, header
    // included; -1 while none stands. The scan takes a data header found out
    // of step with the stream only when it declares this size.
    int dataPackageSize() const override { return -1; }

    bool send(PackageType type, const QByteArray& payload);
    // Takes in what the socket received and scans the buffer; returns the
    // payload of the first package of the awaited type, or an empty array.
    QByteArray recv(PackageType type);
    QByteArray sendAndReceive(PackageType type, const QByteArray& payload);

    bool unpackProtocolVersion(const QByteArray& answer) const;
    bool unpackStartPackage(const QByteArray& answer) const;
    bool unpackPausePackage(const QByteArray& answer) const;
    ControllerVersion unpackControllerVersion(const QByteArray& answer) const;

    QTcpSocket socket;
    // The receive scan and its buffer.
    RTDEFrameScanner scanner;
    // The scanner's buffer: bytes received and not yet taken out.
    QByteArray& receiveBuffer;
    State _state;
    RTDEDataPackage outputData;
    RTDEError lastError;
    quint16 protocolVersion;

private slots:
    void onConnected();
    void onDisconnected();
    void onReadyRead();

private:
    // A line of a request that failed (no connection, no answer, the link
    // closed, a package not written, a refusal), through `repeatedLines` by
    // its kind: the server makes its requests at each start of guiding,
    // which a front-end decides, so a controller that is down or refuses
    // would otherwise cost a line for every start.
    void failureLine(QString const& key, QString const& line);
    std::optional<RepeatedLineLimiter> repeatedLines{std::in_place};

    // Takes in what the socket received so far, into the reserved buffer.
    void takeInSocketBytes();
    // Empties the receive buffer, keeping its reserve.
    void dropReceivedBytes();
    // The scan itself; true with the payload in `answer` when a package of
    // the awaited type was taken out.
    bool scanReceiveBuffer(quint8 awaited, QByteArray& answer);
    // A data package the scan took out: decoded by the subclass.
    void takeDataPackage(const QByteArray& payload) override;
    void linkReadyRead();
    void unlinkReadyRead();
};

} // namespace UR
