/*
 * Implements a blocking RTDE client over one TCP socket. initialise connects, checks the
 * controller version, negotiates protocol version 1, registers one input and one output recipe and
 * starts the stream; after that, send writes input data frames and receive decodes the buffered
 * output frames. Every outgoing frame passes through _sendAll, which adds the three-byte header.
 * Every answer comes out of receiveBuffer through takePackages, called by _recv for a single reply
 * or by _recvStream for data packages. The setup steps must run in order, because send and receive
 * rely on the recipeTypes and outputTypes that the setup answers fill.
 */
#include "rtde.h"

#include "bigendian.h"

#include <QElapsedTimer>

#include <climits>

QString const RTDE::__vector6dType = QStringLiteral("VECTOR6D");
QString const RTDE::__notFoundType = QStringLiteral("NOT_FOUND");
QByteArray const RTDE::__inputName = QByteArrayLiteral("external_force_torque");
QByteArray const RTDE::__outputName = QByteArrayLiteral("actual_TCP_force");

namespace {

// The type byte of each package kind; isPackageType accepts exactly these eight.
constexpr char kControllerVersion = 'v';
constexpr char kProtocolVersion = 'V';
constexpr char kInputSetup = 'I';
constexpr char kOutputSetup = 'O';
constexpr char kStart = 'S';
constexpr char kPause = 'P';
constexpr char kData = 'U';
constexpr char kMessage = 'M';

// Six doubles of eight bytes each.
constexpr int kVector6dBytes = 48;
// The largest value the 16-bit size field can hold; _sendAll refuses any payload whose frame would
// exceed it.
constexpr int kMaxFrameSize = 65535;
// Controller versions from which the writer works: 3.2.19171 and later.
constexpr quint32 kFirstMinorOf3 = 2;
constexpr quint32 kFirstThirdOf32 = 19171;

} // namespace

RTDE::RTDE(QHostAddress host, int port, QObject* parent)
    : QObject(parent), hostAddress(host), port(port)
{
    // Routes a reset or close seen by any blocking socket wait into closeLink, so the state
    // follows the socket.
    connect(&socket, &QTcpSocket::disconnected, this, &RTDE::onSocketDisconnected);
}

RTDE::~RTDE()
{
    // Emits disconnected with the driver's own cause when a connection was still open.
    disconnectDevice();
    // The socket outlives this object's own part: it must not call back.
    QObject::disconnect(&socket, nullptr, this, nullptr);
    socket.abort();
}

// ---------------------------------------------------------------------------
// Framing

bool RTDE::isPackageType(char type)
{
    switch (type) {
    case kControllerVersion:
    case kProtocolVersion:
    case kInputSetup:
    case kOutputSetup:
    case kStart:
    case kPause:
    case kData:
    case kMessage:
        return true;
    default:
        return false;
    }
}

int RTDE::takePackages(QByteArray& buffer, char wanted, QList<QByteArray>& payloads, int limit)
{
    // `skip` counts the bytes at the head already dealt with; they leave the
    // buffer in one go.
    int taken = 0;
    int skip = 0;
    // Example: a buffer holding only the three bytes 0x00 0x04 'V' has a plausible header of size
    // 4, which is more than the 3 bytes present; the loop breaks and those bytes stay for the next
    // read.
    while (taken < limit && buffer.size() - skip >= __headerSize) {
        char const* head = buffer.constData() + skip;
        // The size counts the whole frame including its header, so a value below 3 cannot be real.
        int const size = wire::readU16(head);
        char const type = head[2];
        // Moves one byte forward instead of trusting the size field, so a damaged header costs one
        // byte rather than a whole frame.
        if (size < __headerSize || !isPackageType(type)) {
            ++skip; // cannot start a package
            continue;
        }
        if (size > buffer.size() - skip) {
            break; // the rest has not arrived yet
        }
        // Complete packages of other types still advance skip and so are dropped; the limit counts
        // only the packages taken.
        if (type == wanted) {
            payloads.append(buffer.mid(skip + __headerSize, size - __headerSize));
            ++taken;
        }
        skip += size;
    }
    // Removes everything in one step at the end; the bytes of a partial package stay at the head.
    buffer.remove(0, skip);
    return taken;
}

// The offset advances by 48 only for each VECTOR6D. Example: with types VECTOR6D, VECTOR6D and a
// 90-byte payload, the first vector is read from bytes 0 to 47, and the loop stops at the second
// because only 42 bytes remain.
QList<RTDE::URDataObject> RTDE::decodeDataPayload(QByteArray const& payload,
                                                  QList<QString> const& outputTypes)
{
    QList<URDataObject> values;
    int at = 0;
    for (QString const& type : outputTypes) {
        if (type != __vector6dType) {
            continue;
        }
        if (payload.size() - at < kVector6dBytes) {
            break;
        }
        // recipeId stays 0, since output data carries no recipe id in version 1.
        URDataObject value;
        value.values.resize(6);
        for (int k = 0; k < 6; ++k) {
            wire::readF64(payload.constData() + at + 8 * k, value.values[k]);
        }
        at += kVector6dBytes;
        values.append(value);
    }
    return values;
}

// Returns true when write queued the whole frame; it does not wait for the bytes to leave. An
// empty payload gives the frame 0x00 0x03 followed by the type byte.
bool RTDE::_sendAll(char type, QByteArray const& payload)
{
    // Keeps the frame within the uint16 size field, which allows at most 65532 payload bytes.
    if (payload.size() > kMaxFrameSize - __headerSize) {
        return false;
    }
    QByteArray frame;
    frame.reserve(payload.size() + __headerSize);
    wire::Writer out(frame);
    out.u16(static_cast<quint16>(payload.size() + __headerSize));
    out.u8(static_cast<quint8>(type));
    out.bytes(payload.constData(), payload.size());
    return socket.write(frame) == frame.size();
}

// Builds the 49-byte data payload, one recipe id byte and six doubles, only for an id that input
// setup recorded as VECTOR6D. An id never set up maps to an empty type and is refused.
bool RTDE::_sendAll(char type, URDataObject const& data)
{
    // The id travels as one byte, so only 1 to 255 fit; any values beyond the sixth are not sent.
    if (data.recipeId < 1 || data.recipeId > 255 || data.values.size() < 6) {
        return false;
    }
    auto const id = static_cast<unsigned char>(data.recipeId);
    if (recipeTypes.value(id) != __vector6dType) {
        return false;
    }
    QByteArray payload;
    payload.reserve(1 + kVector6dBytes);
    wire::Writer out(payload);
    out.u8(id);
    for (int k = 0; k < 6; ++k) {
        out.f64(data.values[k]);
    }
    return _sendAll(type, payload);
}

bool RTDE::_readSocket(int timeoutMs)
{
    // Bytes the socket already holds are read without waiting; only an empty socket waits.
    if (socket.bytesAvailable() <= 0 && !socket.waitForReadyRead(timeoutMs)) {
        return false;
    }
    // Reads at most __readChunk bytes per call; anything more stays in the socket for the next
    // call.
    receiveBuffer.append(socket.read(__readChunk));
    return true;
}

QByteArray RTDE::_sendAndReceive(char type, QByteArray const& payload)
{
    // A reset found while the request goes out ends the connection inside
    // the wait (onSocketDisconnected runs before it returns): no answer.
    if (!_sendAll(type, payload) || !socket.waitForBytesWritten(__waitMs)) {
        return QByteArray();
    }
    return _recv(type);
}

QByteArray RTDE::_recv(char type)
{
    // The answer must come within one wait's time: a controller that keeps
    // sending other packages cannot hold the caller for longer.
    QElapsedTimer clock;
    clock.start();
    QList<QByteArray> found;
    // A close during one of the waits ends the loop and returns an empty answer.
    while (state != __stateDisconnected) {
        if (takePackages(receiveBuffer, type, found, 1) == 1) {
            return found.first();
        }
        // Example: after 300 ms spent in earlier reads, the next wait gets at most 700 ms.
        int const remaining = __waitMs - static_cast<int>(clock.elapsed());
        // A missing answer ends the connection, so the caller sees both an empty result and the
        // disconnected state.
        if (remaining <= 0 || !_readSocket(remaining)) {
            closeLink(QStringLiteral("no answer to request '%1' within %2 ms")
                          .arg(QLatin1Char(type))
                          .arg(__waitMs));
            return QByteArray();
        }
    }
    return QByteArray();
}

// Returns every complete data package that is already buffered. Only when none is ready does it
// wait, at most __waitMs, for a single read. A read that brings only part of a package returns an
// empty list without closing.
QList<QByteArray> RTDE::_recvStream()
{
    QList<QByteArray> payloads;
    if (state == __stateDisconnected) {
        return payloads;
    }
    // What has arrived already is handed over without waiting.
    if (socket.bytesAvailable() > 0) {
        receiveBuffer.append(socket.read(__readChunk));
    }
    // Complete packages of other types found here are dropped.
    takePackages(receiveBuffer, kData, payloads, INT_MAX);
    if (!payloads.isEmpty()) {
        return payloads;
    }
    if (!_readSocket(__waitMs)) {
        closeLink(QStringLiteral("no data package within %1 ms").arg(__waitMs));
        return payloads;
    }
    takePackages(receiveBuffer, kData, payloads, INT_MAX);
    return payloads;
}

// ---------------------------------------------------------------------------
// Connection

void RTDE::connectDevice()
{
    // Calling this while already connected does nothing.
    if (socket.state() == QAbstractSocket::ConnectedState) {
        return;
    }
    socket.abort(); // a link still closing or connecting starts over
    socket.connectToHost(hostAddress, static_cast<quint16>(port), QIODevice::ReadWrite);
    // After a connect that timed out, the state stays disconnected and no signal fires; initialise
    // checks isConnected.
    if (socket.waitForConnected(__waitMs)) {
        // Bytes of an earlier link would be read as the start of this one.
        receiveBuffer.clear();
        state = __stateConnected;
        emit connected();
    }
}

void RTDE::disconnectDevice()
{
    closeLink(QStringLiteral("closed by the driver"));
}

void RTDE::closeLink(QString const& why)
{
    // The state goes first: the socket's own disconnected() may call back
    // into here, and the signal is emitted once, with the first cause.
    int const was = state;
    state = __stateDisconnected;
    if (was != __stateDisconnected) {
        cause = why;
    }
    // disconnectFromHost may emit disconnected at once and re-enter through onSocketDisconnected;
    // that call finds the state already disconnected, so it neither changes the cause nor emits
    // again.
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        socket.disconnectFromHost();
    }
    if (was != __stateDisconnected) {
        emit disconnected();
    }
}

void RTDE::onSocketDisconnected()
{
    // Also from inside a wait or a flush of this object's own that met the
    // controller's reset or close.
    closeLink(socket.errorString());
}

// ---------------------------------------------------------------------------
// Set-up

std::array<quint32, 4> RTDE::getControllerVersion()
{
    QByteArray const answer = _sendAndReceive(kControllerVersion, QByteArray());
    std::array<quint32, 4> version{0, 0, 0, 0};
    if (answer.size() == 16) {
        for (int k = 0; k < 4; ++k) {
            version[static_cast<size_t>(k)] = wire::readU32(answer.constData() + 4 * k);
        }
    }
    return version;
}

bool RTDE::negociateProtocolVersion()
{
    QByteArray payload;
    // The payload is the protocol version 1 as two big-endian bytes.
    wire::Writer(payload).u16(1);
    QByteArray const answer = _sendAndReceive(kProtocolVersion, payload);
    // Accepted only on a single answer byte equal to 1.
    return answer.size() == 1 && answer.at(0) == 1;
}

// The type is recorded for the returned id even when it is NOT_FOUND, but the caller then gets id
// 0, which send ignores.
RTDE::URDataObject RTDE::sendInputSetup()
{
    QByteArray const answer = _sendAndReceive(kInputSetup, __inputName);
    if (answer.size() < 2) {
        return URDataObject{};
    }
    auto const id = static_cast<unsigned char>(answer.at(0));
    QByteArray typeText = answer.mid(1);
    // Type text may end with a NUL; only the text before it counts.
    int const end = typeText.indexOf('\0');
    if (end >= 0) {
        typeText.truncate(end);
    }
    QString const type = QString::fromLatin1(typeText);
    recipeTypes[id] = type;
    if (type == __notFoundType) {
        return URDataObject{};
    }
    // The values start as six zeros for the caller to fill.
    return URDataObject{id, QVector<double>(6, 0.0)};
}

void RTDE::sendOutputSetup()
{
    // Cleared first, so a failed answer leaves receive returning nothing.
    outputTypes.clear();
    QByteArray answer = _sendAndReceive(kOutputSetup, __outputName);
    if (answer.isEmpty()) {
        return;
    }
    int const end = answer.indexOf('\0');
    if (end >= 0) {
        answer.truncate(end);
    }
    // Example: "VECTOR6D" gives one type, while "VECTOR6D,DOUBLE" gives two, of which only the
    // first is decoded.
    outputTypes = QString::fromLatin1(answer).split(QLatin1Char(','));
}

// Each failure after the connection step ends the link through closeLink, with a cause naming that
// step.
int RTDE::initialise(int baudRate, URDataObject& data)
{
    // The baud rate is used for nothing else here; only 115200 passes.
    if (baudRate != __requiredBaudRate) {
        return __resultWrongBaudRate;
    }
    connectDevice();
    if (!isConnected()) {
        disconnectDevice();
        return __resultNotConnected;
    }
    std::array<quint32, 4> const version = getControllerVersion();
    quint32 const major = version[0];
    quint32 const minor = version[1];
    quint32 const third = version[2];
    // Example: 2.x, 3.1.x and 3.2.19170 fail; 3.2.19171, 3.3.0 and any major version of 4 or above
    // pass.
    if (major <= 2 || (major == 3 && (minor < kFirstMinorOf3 ||
                                      (minor == kFirstMinorOf3 && third < kFirstThirdOf32)))) {
        closeLink(QStringLiteral("controller version %1.%2.%3 not supported")
                      .arg(major)
                      .arg(minor)
                      .arg(third));
        return __resultUnsupportedVersion;
    }
    if (!negociateProtocolVersion()) {
        closeLink(QStringLiteral("protocol version 1 refused"));
        return __resultProtocolRefused;
    }
    data = sendInputSetup();
    sendOutputSetup();
    int const code = sendStart();
    // The state, not the code alone, decides success; a start that did not end in the started
    // state is closed below with a cause chosen from the code.
    if (state == __stateStarted) {
        return code;
    }
    closeLink(code == __resultStartRefused
                  ? QStringLiteral("start refused")
                  : QStringLiteral("no valid answer to the start request"));
    return code;
}

// Shared by start and pause: an empty request and a one-byte answer. The state changes only on an
// answer of 1.
int RTDE::startOrPause(char type, int newState, int refusedCode)
{
    if (state == __stateDisconnected) {
        return __resultNotConnected;
    }
    QByteArray const answer = _sendAndReceive(type, QByteArray());
    // Also covers the empty answer of a link that closed during the wait.
    if (answer.size() != 1) {
        return __resultBadAnswer;
    }
    if (answer.at(0) != 1) {
        return refusedCode;
    }
    state = newState;
    return __resultOk;
}

int RTDE::sendStart()
{
    return startOrPause(kStart, __stateStarted, __resultStartRefused);
}

int RTDE::sendPause()
{
    return startOrPause(kPause, __statePaused, __resultPauseRefused);
}

// ---------------------------------------------------------------------------
// Data

void RTDE::send(URDataObject data)
{
    // A recipeId of 0 marks an input setup that failed.
    if (state != __stateStarted || data.recipeId == 0) {
        return;
    }
    if (_sendAll(kData, data)) {
        // Hands the frame to the system now, without waiting. A reset the
        // write meets ends the connection inside flush(); nothing follows.
        socket.flush();
    }
}

QList<QList<RTDE::URDataObject>> RTDE::receive()
{
    QList<QList<URDataObject>> packages;
    // Without output types no payload could be decoded.
    if (state != __stateStarted || outputTypes.isEmpty()) {
        return packages;
    }
    // Each data package becomes one inner list, so a caller that fell behind gets several lists at
    // once, oldest first.
    for (QByteArray const& payload : _recvStream()) {
        packages.append(decodeDataPayload(payload, outputTypes));
    }
    return packages;
}
