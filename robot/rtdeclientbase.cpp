#include "rtdeclientbase.h"

#include "bigendian.h"
#include "pendinginput.h"

#include <QDebug>
#include <QElapsedTimer>

// RTDE wire format, client side. Every package, in both directions:
//
//   bytes 0-1   uint16 package size in bytes, header included (payload + 3)
//   byte  2     uint8 package type: 'V' 86, 'v' 118, 'M' 77, 'U' 85, 'O' 79,
//               'I' 73, 'S' 83, 'P' 80; every other code is invalid
//   bytes 3..   payload (size - 3 bytes)
//
// Integers are big-endian; a package is at most 65535 bytes long. Payloads:
//
//   type  client to controller              controller to client
//   V     uint16 protocol version            uint8, 1 = accepted
//   v     empty                              4 x uint32: major, minor, patch, build
//   O     output names joined by ","         type names joined by ",", one per
//         (UTF-8, no terminator)             name, in request order ("NOT_FOUND"
//                                            for an unknown name); text ends at
//                                            the first zero byte, if any
//   I     input names joined by ","          uint8 recipe id (0: none made), then
//                                            type names as for O ("IN_USE" for
//                                            an input another client writes)
//   S     empty                              uint8, 1 = started
//   P     empty                              uint8, 1 = paused
//   U     uint8 input recipe id, then the    the output values back to back, in
//         input values back to back          recipe order, no recipe id
//   M     uint8 message length, message,     not read
//         uint8 source length, source,
//         uint8 warning level
//
// The values inside U payloads are encoded by the values themselves
// (rtdevalue.cpp), through RTDEDataPackage::readPayload and writePayload.
//
// The receive scan, which takes packages out of the received bytes, is
// RTDEFrameScanner (rtdeframescanner.cpp); the input-recipe side (I and the
// client's U) is in rtdeclientinputrecipe.cpp.

namespace UR {

namespace {

QString peerText(const QTcpSocket& socket)
{
    return socket.peerAddress().toString() + QLatin1Char(':') + QString::number(socket.peerPort());
}

} // namespace

const int RTDEClientBase::__RTDEPort = 30004;
const int RTDEClientBase::__headerSize = RTDEFrameScanner::kHeaderSize;
const int RTDEClientBase::__maxPackageSize = RTDEFrameScanner::kMaxPackageSize;
const int RTDEClientBase::__waitMs = 1000;

const std::map<RTDEError, QString> RTDEClientBase::__RTDEErrorString = {
    {NoError, QStringLiteral("No Error")},
    {UnsupportedControllerVersion, QStringLiteral("Unsupported Controller Version")},
    {UnsupportedProtocol, QStringLiteral("Unsupported Protocol")},
    {WrongAnswerError, QStringLiteral("Wrong Answer Error")},
    {NotConnectedError, QStringLiteral("Not Connected Error")},
    {ConnectionError, QStringLiteral("Connection Error")},
    {NotStartedError, QStringLiteral("Not Started Error")},
    {NotPausedError, QStringLiteral("Not Paused Error")},
};

RTDEClientBase::RTDEClientBase(RTDEProtocolVersion version, QObject* parent)
    : QObject(parent), scanner(*this), receiveBuffer(scanner.buffer()), _state(Disconnected),
      lastError(NoError), protocolVersion(version)
{
    connect(&socket, &QTcpSocket::connected, this, &RTDEClientBase::onConnected);
    connect(&socket, &QTcpSocket::disconnected, this, &RTDEClientBase::onDisconnected);
}

RTDEClientBase::~RTDEClientBase()
{
    // The socket outlives the other members: it must not call back into a
    // half-destroyed client when it closes.
    QObject::disconnect(&socket, nullptr, this, nullptr);
    socket.abort();
}

// ---------------------------------------------------------------------------
// Framing

RTDEClientBase::PackageHeader RTDEClientBase::unpackHeader(const QByteArray& bytes)
{
    if (bytes.size() < __headerSize) {
        return PackageHeader{0, 0};
    }
    const RTDEFrameScanner::Header header = RTDEFrameScanner::headerAt(bytes.constData());
    return PackageHeader{header.size, header.type};
}

bool RTDEClientBase::isValidPackageType(quint8 type, RepeatedLineLimiter* lines)
{
    if (RTDEFrameScanner::isKnownType(type)) {
        return true;
    }
    QString const code = QString::number(type);
    QString const line = QStringLiteral("RTDEClient: Unknow package type ") + code;
    if (lines == nullptr) {
        qInfo().noquote() << line;
    } else {
        lines->info(code, line);
    }
    return false;
}

void RTDEClientBase::setRepeatedLineInterval(std::chrono::milliseconds interval)
{
    repeatedLines.emplace(interval.count());
    scanner.setRepeatedLineInterval(interval);
}

void RTDEClientBase::failureLine(QString const& key, QString const& line)
{
    repeatedLines->info(key, line);
}

QByteArray RTDEClientBase::encodeVariableNames(const QStringList& names)
{
    return names.join(QLatin1Char(',')).toUtf8();
}

QStringList RTDEClientBase::decodeTypeList(const QByteArray& answer, int offset)
{
    QByteArray text = answer.mid(offset);
    const int end = text.indexOf('\0');
    if (end >= 0) {
        text.truncate(end);
    }
    return QString::fromUtf8(text).split(QLatin1Char(','), Qt::KeepEmptyParts);
}

bool RTDEClientBase::send(PackageType type, const QByteArray& payload)
{
    if (payload.size() > __maxPackageSize - __headerSize) {
        failureLine(QStringLiteral("too long"),
                    QStringLiteral("RTDEClient: package of %1 bytes is too long, not sent")
                        .arg(payload.size() + __headerSize));
        return false;
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        return false;
    }
    QByteArray package;
    package.reserve(__headerSize + payload.size());
    wire::Writer out(package);
    out.u16(static_cast<quint16>(payload.size() + __headerSize));
    out.u8(type);
    out.bytes(payload.constData(), payload.size());
    if (socket.write(package) != package.size()) {
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesToWrite() > 0) {
        const int left = __waitMs - static_cast<int>(clock.elapsed());
        if (left <= 0 || !socket.waitForBytesWritten(left)) {
            break;
        }
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        // A reset met by the write aborts the socket inside the wait, and
        // leaves nothing to write.
        failureLine(QStringLiteral("closed writing %1").arg(int(type)),
                    QStringLiteral("RTDEClient: link closed by its peer while a package of type "
                                   "%1 was written")
                        .arg(int(type)));
        return false;
    }
    if (socket.bytesToWrite() > 0) {
        failureLine(QStringLiteral("not written"),
                    QStringLiteral("RTDEClient: package not written within %1 ms to %2")
                        .arg(__waitMs)
                        .arg(peerText(socket)));
        return false;
    }
    return true;
}

void RTDEClientBase::takeInSocketBytes()
{
    // Read straight into the reserved buffer: no array per arrival. Only a
    // burst beyond the reserve makes it grow (once).
    while (socket.isOpen() && socket.bytesAvailable() > 0) {
        const qint64 available = socket.bytesAvailable();
        const int at = receiveBuffer.size();
        const int room = receiveBuffer.capacity() - at;
        const int chunk =
            static_cast<int>(qMin<qint64>(available, room > 0 ? room : qint64(__maxPackageSize)));
        receiveBuffer.resize(at + chunk);
        const qint64 got = socket.read(receiveBuffer.data() + at, chunk);
        receiveBuffer.resize(at + static_cast<int>(qMax<qint64>(got, 0)));
        if (got <= 0) {
            break;
        }
    }
}

void RTDEClientBase::dropReceivedBytes()
{
    scanner.clear();
}

bool RTDEClientBase::scanReceiveBuffer(quint8 awaited, QByteArray& answer)
{
    return scanner.scan(awaited, answer);
}

void RTDEClientBase::takeDataPackage(const QByteArray& payload)
{
    unpackDataPackage(payload);
}

QByteArray RTDEClientBase::recv(PackageType type)
{
    takeInSocketBytes();
    QByteArray answer;
    scanReceiveBuffer(type, answer);
    return answer;
}

void RTDEClientBase::receiveBytes(const char* data, int size)
{
    if (data != nullptr && size > 0) {
        receiveBuffer.append(data, size);
    }
    QByteArray ignored;
    scanReceiveBuffer(DataPackage, ignored);
}

QByteArray RTDEClientBase::sendAndReceive(PackageType type, const QByteArray& payload)
{
    // Whatever arrived before the request is handled first, so that a stale
    // answer is not taken for the new one.
    recv(DataPackage);
    if (!send(type, payload)) {
        return QByteArray();
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray answer;
    for (;;) {
        takeInSocketBytes();
        if (scanReceiveBuffer(type, answer)) {
            return answer;
        }
        const int left = __waitMs - static_cast<int>(clock.elapsed());
        if (left <= 0 || socket.state() != QAbstractSocket::ConnectedState) {
            break;
        }
        if (!socket.waitForReadyRead(left)) {
            // Bytes may have come with the end of the link.
            takeInSocketBytes();
            if (scanReceiveBuffer(type, answer)) {
                return answer;
            }
            break;
        }
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        // A reset ends the wait at once, and the socket with it.
        failureLine(QStringLiteral("closed awaiting %1").arg(int(type)),
                    QStringLiteral("RTDEClient: link closed by its peer while the answer of "
                                   "type %1 was awaited")
                        .arg(int(type)));
        return QByteArray();
    }
    failureLine(QStringLiteral("no answer %1").arg(int(type)),
                QStringLiteral("RTDEClient: no answer of type %1 within %2 ms")
                    .arg(int(type))
                    .arg(__waitMs));
    return QByteArray();
}

bool RTDEClientBase::unpackProtocolVersion(const QByteArray& answer) const
{
    return answer.size() == 1 && answer.at(0) == 1;
}

bool RTDEClientBase::unpackStartPackage(const QByteArray& answer) const
{
    return answer.size() == 1 && answer.at(0) == 1;
}

bool RTDEClientBase::unpackPausePackage(const QByteArray& answer) const
{
    return answer.size() == 1 && answer.at(0) == 1;
}

ControllerVersion RTDEClientBase::unpackControllerVersion(const QByteArray& answer) const
{
    if (answer.size() != 16) {
        return ControllerVersion();
    }
    wire::Reader r(answer);
    const quint32 major = r.u32();
    const quint32 minor = r.u32();
    const quint32 patch = r.u32();
    const quint32 build = r.u32();
    return ControllerVersion(major, minor, patch, build);
}

// ---------------------------------------------------------------------------
// Connection and stream

bool RTDEClientBase::connectToHost(QHostAddress address)
{
    if (_state != Disconnected) {
        return true;
    }
    lastError = NoError;
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        socket.abort();
    }
    dropReceivedBytes();
    socket.connectToHost(address, static_cast<quint16>(__RTDEPort), QIODevice::ReadWrite);
    if (!socket.waitForConnected(__waitMs)) {
        // A connect still pending would otherwise complete later, with no
        // version negotiated.
        socket.abort();
        dropReceivedBytes();
        _state = Disconnected;
        lastError = ConnectionError;
        failureLine(QStringLiteral("no connection"),
                    QStringLiteral("RTDEClient: no connection within %1 ms to %2:%3")
                        .arg(__waitMs)
                        .arg(address.toString())
                        .arg(__RTDEPort));
        return false;
    }
    if (_state == Disconnected) {
        onConnected();
    }
    if (!negotiateProtocolVersion(static_cast<RTDEProtocolVersion>(protocolVersion))) {
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState) {
            socket.abort();
        }
        return false;
    }
    emit connected();
    return true;
}

void RTDEClientBase::disconnectFromHost()
{
    unlinkReadyRead();
    if (_state != Disconnected) {
        socket.disconnectFromHost();
    }
    dropReceivedBytes();
}

bool RTDEClientBase::isConnected() const
{
    return _state != Disconnected;
}

void RTDEClientBase::fetchPendingInput()
{
    ::fetchPendingInput(socket);
}

bool RTDEClientBase::rtdeServerCanReceiveRequest() const
{
    return _state == Connected || _state == Paused;
}

bool RTDEClientBase::negotiateProtocolVersion(RTDEProtocolVersion version)
{
    QByteArray payload;
    wire::Writer(payload).u16(static_cast<quint16>(version));
    const QByteArray answer = sendAndReceive(VersionPackage, payload);
    if (!unpackProtocolVersion(answer)) {
        lastError = UnsupportedProtocol;
        failureLine(QStringLiteral("version refused"),
                    QStringLiteral("RTDEClient: protocol version %1 not accepted by %2")
                        .arg(int(version))
                        .arg(peerText(socket)));
        return false;
    }
    return true;
}

ControllerVersion RTDEClientBase::getControllerVersion()
{
    if (_state == Disconnected) {
        lastError = NotConnectedError;
        return ControllerVersion();
    }
    return unpackControllerVersion(sendAndReceive(ControllerVersionPackage, QByteArray()));
}

bool RTDEClientBase::sendStart()
{
    if (_state == Disconnected) {
        lastError = NotConnectedError;
        return false;
    }
    lastError = NoError;
    const QByteArray answer = sendAndReceive(StartPackage, QByteArray());
    if (answer.isEmpty()) {
        lastError = WrongAnswerError;
    } else if (unpackStartPackage(answer)) {
        _state = Started;
        linkReadyRead();
        // Data that came behind the answer is announced now, not at the
        // next arrival.
        QByteArray ignored;
        scanReceiveBuffer(DataPackage, ignored);
    } else {
        lastError = NotStartedError;
    }
    return lastError == NoError;
}

bool RTDEClientBase::sendPause()
{
    if (_state == Disconnected) {
        lastError = NotConnectedError;
        return false;
    }
    lastError = NoError;
    // Unlinked first: the readyRead handler would take the answer.
    unlinkReadyRead();
    const QByteArray answer = sendAndReceive(PausePackage, QByteArray());
    if (answer.size() == 1) {
        if (unpackPausePackage(answer)) {
            _state = Paused;
        } else {
            lastError = NotPausedError;
        }
    } else {
        lastError = WrongAnswerError;
    }
    return lastError == NoError;
}

void RTDEClientBase::onConnected()
{
    // The option needs the socket descriptor, which exists only now.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _state = Connected;
    emit connected();
}

void RTDEClientBase::onDisconnected()
{
    unlinkReadyRead();
    _state = Disconnected;
    dropReceivedBytes();
    emit disconnected();
}

void RTDEClientBase::onReadyRead()
{
    recv(DataPackage);
}

void RTDEClientBase::linkReadyRead()
{
    connect(&socket, &QTcpSocket::readyRead, this, &RTDEClientBase::onReadyRead,
            Qt::UniqueConnection);
}

void RTDEClientBase::unlinkReadyRead()
{
    disconnect(&socket, &QTcpSocket::readyRead, this, &RTDEClientBase::onReadyRead);
}

// ---------------------------------------------------------------------------
// Text messages

bool RTDEClientBase::sendMessage(const std::string& message, const std::string& source,
                                 RTDEWarningLevels level)
{
    if (_state != Started) {
        return false;
    }
    if (message.size() > 255 || source.size() > 255) {
        failureLine(QStringLiteral("message refused"),
                    QStringLiteral("RTDEClient: text message refused, message of %1 and source "
                                   "of %2 bytes, at most 255 each")
                        .arg(message.size())
                        .arg(source.size()));
        return false;
    }
    QByteArray payload;
    payload.reserve(static_cast<int>(message.size() + source.size() + 3));
    payload.append(static_cast<char>(message.size()));
    payload.append(message.data(), static_cast<int>(message.size()));
    payload.append(static_cast<char>(source.size()));
    payload.append(source.data(), static_cast<int>(source.size()));
    payload.append(static_cast<char>(level));
    return send(MessagePackage, payload);
}

QString RTDEClientBase::errorString() const
{
    return __RTDEErrorString.at(lastError);
}

} // namespace UR
