#include "rtdeclientbase.h"

#include "bigendian.h"
#include "rtdevaluefactory.h"

#include <QDebug>
#include <QElapsedTimer>
#include <cstring>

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
// Receive scan: bytes are read into `receiveBuffer` (reserved once, for two
// packages of the largest size, so that the stream never allocates) and
// taken out package by package from its front. In step with the stream:
//   - a header of a known type declaring at least the 3 header bytes starts
//     a package; one that declares more bytes than have arrived waits for
//     the rest (TCP splits packages anywhere);
//   - a header of an unknown type whose declared size is buffered is a
//     package of a kind this client does not read: it is logged and skipped
//     whole, so that nothing in its payload is taken for a header;
//   - anything else (a size below 3, an unknown type declaring more than is
//     buffered) cannot start a package: its first byte is dropped and the
//     scan is out of step.
// Out of step, a header starts a package only when its size is plausible
// for its type: a data package exactly its recipe's size, a text message at
// most two 255-byte texts and three bytes, an answer only of the awaited
// type with its answer's size. Until then bytes are dropped one at a time;
// an unknown type is logged when the size it declares fits the buffered
// bytes. A complete data package is decoded at once, wherever it is found;
// the awaited answer ends the scan; every other package is dropped whole.

namespace UR {

namespace {

// How many bytes of an answer its log line shows at most.
constexpr int kLogBytes = 2048;

// Printable ASCII as it is, every other byte as \xNN: controller bytes never
// reach the log raw. At most `limit` bytes are shown.
QString printable(const QByteArray& bytes, int limit)
{
    QString text;
    const int n = qMin(bytes.size(), limit);
    text.reserve(n);
    for (int i = 0; i < n; ++i) {
        const uchar c = static_cast<uchar>(bytes.at(i));
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += QLatin1Char(static_cast<char>(c));
        } else {
            text += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        }
    }
    if (bytes.size() > n) {
        text += QStringLiteral("...");
    }
    return text;
}

// The one decoding of a package header; `p` holds at least 3 bytes.
RTDEClientBase::PackageHeader headerAt(const char* p)
{
    return RTDEClientBase::PackageHeader{wire::readU16(p), wire::readU8(p + 2)};
}

QString peerText(const QTcpSocket& socket)
{
    return socket.peerAddress().toString() + QLatin1Char(':') + QString::number(socket.peerPort());
}

} // namespace

const int RTDEClientBase::__RTDEPort = 30004;
const int RTDEClientBase::__headerSize = 3;
const int RTDEClientBase::__maxPackageSize = 65535;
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
    : QObject(parent), _state(Disconnected), lastError(NoError), protocolVersion(version)
{
    // Room for two packages of the largest size: the receive path runs in
    // this buffer and never allocates in the stream.
    receiveBuffer.reserve(2 * (__maxPackageSize + 1));
    dataPayload.reserve(__maxPackageSize);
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
    return headerAt(bytes.constData());
}

namespace {

bool isKnownPackageType(quint8 type)
{
    switch (type) {
    case RTDEClientBase::VersionPackage:
    case RTDEClientBase::ControllerVersionPackage:
    case RTDEClientBase::MessagePackage:
    case RTDEClientBase::DataPackage:
    case RTDEClientBase::OutputSetupPackage:
    case RTDEClientBase::InputSetupPackage:
    case RTDEClientBase::StartPackage:
    case RTDEClientBase::PausePackage:
        return true;
    default:
        return false;
    }
}

} // namespace

bool RTDEClientBase::isValidPackageType(quint8 type)
{
    if (isKnownPackageType(type)) {
        return true;
    }
    qInfo().noquote() << "RTDEClient: Unknow package type" << QString::number(type);
    return false;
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
        qInfo().noquote() << "RTDEClient: package of" << payload.size() + __headerSize
                          << "bytes is too long, not sent";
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
    if (socket.bytesToWrite() > 0) {
        qInfo().noquote() << "RTDEClient: package not written within" << __waitMs << "ms to"
                          << peerText(socket);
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
        const int chunk = static_cast<int>(
            qMin<qint64>(available, room > 0 ? room : qint64(__maxPackageSize)));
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
    // Not clear(): that would give the reserve back.
    receiveBuffer.resize(0);
    resynchronising = false;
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

bool RTDEClientBase::plausibleHeader(const PackageHeader& header, quint8 awaited) const
{
    const int size = header.size;
    switch (header.type) {
    case DataPackage:
        return size == dataPackageSize();
    case MessagePackage:
        // Message and source of at most 255 bytes each, their two length
        // bytes and the level.
        return size >= __headerSize + 3 && size <= __headerSize + 3 + 2 * 255;
    case VersionPackage:
    case StartPackage:
    case PausePackage:
        return header.type == awaited && size == __headerSize + 1;
    case ControllerVersionPackage:
        return header.type == awaited && size == __headerSize + 16;
    case OutputSetupPackage:
        return header.type == awaited && size > __headerSize;
    case InputSetupPackage:
        return header.type == awaited && size > __headerSize + 1;
    default:
        return false;
    }
}

bool RTDEClientBase::scanReceiveBuffer(quint8 awaited, QByteArray& answer)
{
    // `skip` counts the bytes at the front found not to start a package;
    // they leave the buffer in one go. Before a data package is announced
    // the buffer is brought up to date, since a receiver of newData may make
    // a request that scans it again.
    int skip = 0;
    while (receiveBuffer.size() - skip >= __headerSize) {
        const PackageHeader header = headerAt(receiveBuffer.constData() + skip);
        const int size = header.size;
        const quint8 type = header.type;
        const bool fits = size <= receiveBuffer.size() - skip;
        const bool known = isKnownPackageType(type);
        if (!known && fits) {
            // Reported only when its declared size fits the buffered bytes;
            // one that declares more is dropped without a line.
            isValidPackageType(type);
        }
        if (!resynchronising && !known && fits && size >= __headerSize) {
            // In step with the stream: a package of a type this client does
            // not know, skipped whole, so that nothing in its payload is
            // taken for a header.
            skip += size;
            continue;
        }
        const bool takeable = resynchronising ? known && plausibleHeader(header, awaited)
                                              : known && size >= __headerSize;
        if (!takeable) {
            // Out of step: from here on only a header whose size is
            // plausible for its type starts a package.
            resynchronising = true;
            ++skip;
            continue;
        }
        if (!fits) {
            break; // the rest has not arrived yet
        }
        resynchronising = false;
        const char* payload = receiveBuffer.constData() + skip + __headerSize;
        const int payloadSize = size - __headerSize;
        if (type == DataPackage) {
            dataPayload.resize(payloadSize);
            if (payloadSize > 0) {
                std::memcpy(dataPayload.data(), payload, static_cast<size_t>(payloadSize));
            }
            receiveBuffer.remove(0, skip + size);
            skip = 0;
            unpackDataPackage(dataPayload);
            continue;
        }
        if (type == awaited) {
            answer = QByteArray(payload, payloadSize);
            receiveBuffer.remove(0, skip + size);
            return true;
        }
        skip += size; // a package nobody waits for
    }
    receiveBuffer.remove(0, skip);
    return false;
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
    qInfo().noquote() << "RTDEClient: no answer of type" << QString::number(type) << "within"
                      << __waitMs << "ms";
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
        qInfo().noquote() << "RTDEClient: no connection within" << __waitMs << "ms to"
                          << address.toString() + QLatin1Char(':') + QString::number(__RTDEPort);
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
        qInfo().noquote() << "RTDEClient: protocol version" << QString::number(version)
                          << "not accepted by" << peerText(socket);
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
        qInfo().noquote() << "RTDEClient: text message refused, message of" << message.size()
                          << "and source of" << source.size() << "bytes, at most 255 each";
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

// ---------------------------------------------------------------------------
// Input side

QByteArray RTDEClientBase::sendInputSetup(const std::vector<RTDEInputRegisterType>& registers)
{
    QStringList names;
    for (RTDEInputRegisterType r : registers) {
        names.append(RTDEInputRegistersMap.at(r));
    }
    const QByteArray payload = encodeVariableNames(names);
    qInfo().nospace().noquote() << "RTDE payload: " << printable(payload, payload.size());
    const QByteArray answer = sendAndReceive(InputSetupPackage, payload);
    qInfo().nospace().noquote() << "RTDE result: " << printable(answer, kLogBytes);
    return answer;
}

QStringList RTDEClientBase::getVariablesTypeListFromInputSetupAnswer(const QByteArray& answer) const
{
    return decodeTypeList(answer, 1);
}

RTDEDataPackage
RTDEClientBase::unpackSetupInputPackage(const QByteArray& answer,
                                        const std::vector<RTDEInputRegisterType>& registers)
{
    RTDEDataPackage package;
    if (answer.size() < 2) {
        return package;
    }
    package.id = static_cast<quint8>(answer.at(0));
    if (isInvalidRecipe(package.id)) {
        return package;
    }
    const QStringList types = getVariablesTypeListFromInputSetupAnswer(answer);
    if (static_cast<size_t>(types.size()) != registers.size()) {
        // Values are paired with registers by position: a list of another
        // length cannot be paired.
        qInfo().noquote() << "RTDEClient: input setup answered" << types.size() << "types for"
                          << registers.size() << "variables";
        return RTDEDataPackage();
    }
    RTDEValueFactory* factory = RTDEValueFactory::getInstance();
    for (int i = 0; i < types.size(); ++i) {
        package.append(factory->create(
            types.at(i), RTDEInputRegistersMap.at(registers[static_cast<size_t>(i)])));
    }
    return package;
}

RTDEDataPackage
RTDEClientBase::configureInputRegisters(const std::vector<RTDEInputRegisterType>& registers)
{
    return unpackSetupInputPackage(sendInputSetup(registers), registers);
}

bool RTDEClientBase::isValidRTDEValueType(const QString& type) const
{
    return type != QLatin1String("NOT_FOUND") && type != QLatin1String("IN_USE");
}

std::vector<RTDEInputRegisterType>
RTDEClientBase::getResolvedInputRegisters(RTDEInputRegisterType first, int count, int probeCount)
{
    std::vector<RTDEInputRegisterType> result;
    // Candidates stop at the last input variable of the table.
    const int last = static_cast<int>(RTDEInputRegistersMap.rbegin()->first);
    std::vector<RTDEInputRegisterType> candidates;
    for (int k = 0; k < probeCount && static_cast<int>(first) + k <= last; ++k) {
        candidates.push_back(static_cast<RTDEInputRegisterType>(static_cast<int>(first) + k));
    }
    if (candidates.empty()) {
        qInfo().noquote() << "RTDEClient: register probe with no candidates, nothing sent";
        return result;
    }
    const QByteArray answer = sendInputSetup(candidates);
    if (answer.size() < 2) {
        return result; // no answer: nothing is known to be free
    }
    const QStringList types = getVariablesTypeListFromInputSetupAnswer(answer);
    const auto wanted = static_cast<unsigned int>(count);
    const size_t n = qMin(candidates.size(), static_cast<size_t>(types.size()));
    for (size_t i = 0; i < n && result.size() < wanted; ++i) {
        if (isValidRTDEValueType(types.at(static_cast<int>(i)))) {
            result.push_back(candidates[i]);
        }
    }
    return result;
}

namespace {

constexpr int kFirstBitRegister = 64;
constexpr int kBitRegisterEnd = 128;
constexpr int kWordRegisterCount = 48;

} // namespace

std::vector<RTDEInputRegisterType> RTDEClientBase::getResolvedInputDoubleRegisters(int count,
                                                                                   int firstIndex)
{
    if (!rtdeServerCanReceiveRequest()) {
        return {};
    }
    if (firstIndex < 0 || firstIndex >= kWordRegisterCount) {
        qInfo().noquote() << "RTDEClient: no input double register" << firstIndex;
        return {};
    }
    const auto first = static_cast<int>(RTDEInputRegisterType::input_double_register_0);
    return getResolvedInputRegisters(static_cast<RTDEInputRegisterType>(first + firstIndex), count,
                                     kWordRegisterCount - firstIndex);
}

std::vector<RTDEInputRegisterType> RTDEClientBase::getResolvedInputInt32Registers(int count,
                                                                                  int firstIndex)
{
    if (!rtdeServerCanReceiveRequest()) {
        return {};
    }
    if (firstIndex < 0 || firstIndex >= kWordRegisterCount) {
        qInfo().noquote() << "RTDEClient: no input int register" << firstIndex;
        return {};
    }
    const auto first = static_cast<int>(RTDEInputRegisterType::input_int_register_0);
    return getResolvedInputRegisters(static_cast<RTDEInputRegisterType>(first + firstIndex), count,
                                     kWordRegisterCount - firstIndex);
}

std::vector<RTDEInputRegisterType> RTDEClientBase::getResolvedInputBitBooleanRegisters(int count,
                                                                                       int firstBit)
{
    if (firstBit < kFirstBitRegister || firstBit >= kBitRegisterEnd) {
        qInfo().noquote() << "RTDEClient: no input bit register" << firstBit;
        return {};
    }
    const auto first = static_cast<int>(RTDEInputRegisterType::input_bit_register_64);
    return getResolvedInputRegisters(
        static_cast<RTDEInputRegisterType>(first + firstBit - kFirstBitRegister), count,
        kBitRegisterEnd - firstBit);
}

bool RTDEClientBase::sendPackage(const RTDEDataPackage& package)
{
    if (_state != Started) {
        return false;
    }
    if (!package.isValid()) {
        qInfo().noquote() << "RTDEClient: input package without recipe, not sent";
        return false;
    }
    for (auto const& value : package.values()) {
        if (!value || value->isInvalid()) {
            // Its variable was not granted ("NOT_FOUND", "IN_USE"): the
            // payload would not match the recipe.
            qInfo().noquote() << "RTDEClient: input package of recipe"
                              << QString::number(package.recipeId())
                              << "holds an invalid value, not sent";
            return false;
        }
    }
    QByteArray payload;
    payload.append(static_cast<char>(package.recipeId()));
    package.writePayload(payload);
    return send(DataPackage, payload);
}

QString RTDEClientBase::errorString() const
{
    return __RTDEErrorString.at(lastError);
}

} // namespace UR
