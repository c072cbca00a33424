/*
 * Holds the socket, the receive buffer and the listeners that every realtime client shares. A
 * readyRead appends the bytes to the buffer and hands them to the concrete client's updateData.
 * Listeners are then told dataUpdated. Connecting either blocks up to 2000 ms or runs in the
 * background, bounded by a single-shot timer and a 1000 ms hold-off between attempts. Script
 * command lines are built as text and written only while connected. The accessors answer NaN or
 * DBL_MAX until a subclass decodes them.
 */
#include "ur_realtime_client_base.h"

#include "bigendian.h"

#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <limits>

namespace UR {

namespace {

// The signed 32-bit length at the head of each message, counting itself.
constexpr int kLengthFieldSize = 4;
constexpr int kSlotSize = 8;

// The default of a single value that is not decoded.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
// The default of each vector element that is not decoded, so a vector never holds NaN by default.
constexpr double kNoElement = std::numeric_limits<double>::max();

RealTimeClientInterface::Vector6 noVector()
{
    return RealTimeClientInterface::Vector6(kNoElement, kNoElement, kNoElement, kNoElement,
                                            kNoElement, kNoElement);
}

} // namespace

// The socket has no parent, so the destructor removes it itself; the timer is a child of this
// object.
RealTimeClientBase::RealTimeClientBase() : socket(new QTcpSocket()), connectTimer(new QTimer(this))
{
    connect(socket, &QTcpSocket::readyRead, this, &RealTimeClientBase::onReadyRead);
    connect(socket, &QTcpSocket::connected, this, &RealTimeClientBase::socketConnected);
    connect(socket, &QTcpSocket::disconnected, this, &RealTimeClientBase::socketDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &RealTimeClientBase::socketError);
    connect(socket, &QTcpSocket::stateChanged, this, &RealTimeClientBase::socketStateChanged);
    connectTimer->setSingleShot(true);
    connect(connectTimer, &QTimer::timeout, this, &RealTimeClientBase::connectAttemptExpired);
}

RealTimeClientBase::~RealTimeClientBase()
{
    // Blocking signals keeps the disconnected and stateChanged signals raised by abort from
    // reaching listeners during destruction.
    socket->blockSignals(true);
    socket->abort();
    socket->deleteLater();
    listeners.clear();
    buffer.clear();
}

// ---------------------------------------------------------------------------
// Connection

void RealTimeClientBase::startConnection(const char* host, int port)
{
    // Each attempt starts clean: a pending timeout is stopped, old bytes are dropped so they are
    // never read as a message head, and one out-of-step line is allowed again.
    connectTimer->stop();
    socket->abort();
    buffer.clear();
    outOfStepLogged = false;
    socket->connectToHost(QString::fromUtf8(host), static_cast<quint16>(port), QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

bool RealTimeClientBase::connectToHost(const char* host, int port)
{
    startConnection(host, port);
    // Blocks up to 2000 ms and returns false on timeout or error.
    return socket->waitForConnected(__connectTimeoutMs);
}

bool RealTimeClientBase::beginConnectToHost(const char* host, int port)
{
    // A background attempt only starts from the unconnected state, and not within 1000 ms of the
    // last one. For example, after an attempt at t=0 a call at t=600 ms returns false, and one at
    // t=1000 ms goes ahead.
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        return false; // under way, connected or closing
    }
    if (lastBackgroundAttempt.isValid() && lastBackgroundAttempt.elapsed() < __connectHoldOffMs) {
        return false;
    }
    // The hold-off clock starts before connecting, so a failed attempt also counts.
    lastBackgroundAttempt.start();
    startConnection(host, port);
    // Bounds the background attempt; on expiry connectAttemptExpired reports the timeout and
    // aborts.
    connectTimer->start(__connectTimeoutMs);
    return true;
}

void RealTimeClientBase::connectAttemptExpired()
{
    // A connection made just as the timer fired is kept.
    if (socket->state() == QAbstractSocket::ConnectedState) {
        return;
    }
    notify([](Listener* l) { l->socketError("Connection attempt timed out"); });
    // Aborting returns the socket to the unconnected state, so a later beginConnectToHost can try
    // again.
    socket->abort();
}

void RealTimeClientBase::setRepeatedLineInterval(std::chrono::milliseconds interval)
{
    // emplace destroys the current limiter and builds a new one from the interval's milliseconds,
    // so its counts restart.
    outOfStepLines.emplace(interval.count());
}

void RealTimeClientBase::disconnectFromHost()
{
    connectTimer->stop();
    // Stopping the timer keeps a requested disconnect from being reported as a timed-out attempt.
    socket->disconnectFromHost();
}

// ---------------------------------------------------------------------------
// Callbacks

template <typename Call>
void RealTimeClientBase::notify(Call call)
{
    // A listener may add or remove listeners from its callback.
    std::vector<Listener*> const current = listeners;
    // The loop runs over a copy: a listener removed during the round is still called in it, and
    // one added is first called in the next round.
    for (Listener* listener : current) {
        call(listener);
    }
}

void RealTimeClientBase::addListener(Listener* listener)
{
    // Duplicates are not checked, so a listener added twice is called twice.
    listeners.push_back(listener);
}

void RealTimeClientBase::removeListener(Listener* listener)
{
    // Only the first occurrence is erased.
    auto const found = std::find(listeners.begin(), listeners.end(), listener);
    if (found != listeners.end()) {
        listeners.erase(found);
    }
}

void RealTimeClientBase::socketConnected()
{
    // No timeout is reported after a successful connection.
    connectTimer->stop();
    notify([](Listener* l) { l->connected(); });
}

void RealTimeClientBase::onReadyRead()
{
    // The concrete client decodes and removes every complete message. Listeners hear dataUpdated
    // after every read, even one that completed no message.
    buffer.append(socket->readAll());
    updateData(buffer);
    notify([](Listener* l) { l->dataUpdated(); });
}

void RealTimeClientBase::socketDisconnected()
{
    notify([](Listener* l) { l->disconnected(); });
}

void RealTimeClientBase::socketError(QAbstractSocket::SocketError)
{
    // The lambda captures text by reference, so the pointer stays valid only while each callback
    // runs.
    QByteArray const text = socket->errorString().toLocal8Bit();
    notify([&text](Listener* l) { l->socketError(text.constData()); });
}

void RealTimeClientBase::socketStateChanged(QAbstractSocket::SocketState state)
{
    // The name is a string literal, so it outlives the callbacks.
    const char* name = stateName(static_cast<int>(state));
    notify([name](Listener* l) { l->socketStateChange(name); });
}

const char* RealTimeClientBase::stateName(int state)
{
    // Any value outside QAbstractSocket's states gives "Unknown".
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        return "Unconnected";
    case QAbstractSocket::HostLookupState:
        return "HostLookup";
    case QAbstractSocket::ConnectingState:
        return "Connecting";
    case QAbstractSocket::ConnectedState:
        return "Connected";
    case QAbstractSocket::BoundState:
        return "Bound";
    case QAbstractSocket::ListeningState:
        return "Listening";
    case QAbstractSocket::ClosingState:
        return "Closing";
    default:
        return "Unknown";
    }
}

// ---------------------------------------------------------------------------
// Messages

int RealTimeClientBase::decodeMessages(QByteArray& bytes, double* target, int slotCount,
                                       int decodeFrom)
{
    // For 132 slots this is 4 + 8 x 132 = 1060 bytes; for 101 slots it is 812.
    int const layoutLength = kLengthFieldSize + kSlotSize * slotCount;
    int decoded = 0;
    // The loop reads the 4-byte length at the head, so a decodeFrom of at least 4 keeps that read
    // inside the buffer.
    while (bytes.size() >= decodeFrom) {
        qint32 const length = wire::readI32(bytes.constData());
        // With a 1060-byte layout, a length of 500, 0 or -1 is rejected, as is 5000 (above 4096).
        // A length of 1100 is accepted, and its extra 40 bytes are skipped.
        if (length < layoutLength || length > __maxMessageLength) {
            // One line per connection. The limiter further thins these lines across connections
            // that are all out of step.
            if (!outOfStepLogged) {
                outOfStepLines->info(
                    QStringLiteral("out of step"),
                    QStringLiteral("Realtime message of implausible length %1 (layout %2 "
                                   "bytes): receive buffer cleared; further ones on this "
                                   "connection are not logged")
                        .arg(length)
                        .arg(layoutLength));
                outOfStepLogged = true;
            }
            // No message boundary can be trusted, so the whole buffer goes, not just the head
            // message.
            bytes.clear();
            ++outOfStepClears;
            break;
        }
        // For example, a declared length of 1100 with 1060 bytes buffered waits for the next read.
        if (length > bytes.size()) {
            break; // the rest of the message has not arrived yet
        }
        char const* at = bytes.constData() + kLengthFieldSize;
        // Only the first slotCount slots are decoded into target; bytes beyond them in a longer
        // message are dropped with it below.
        for (int k = 0; k < slotCount; ++k) {
            wire::readF64(at + kSlotSize * k, target[k]);
        }
        // Removing the declared length, not the layout length, puts the next message at the head.
        bytes.remove(0, length);
        ++decoded;
    }
    return decoded;
}

RealTimeClientInterface::Vector6 RealTimeClientBase::sixSlots(const double* values, int first)
{
    // The six consecutive slots from `first`; for example, 31 gives slots 31-36, qActual in both
    // layouts.
    return Vector6::fromArray(values + first);
}

// ---------------------------------------------------------------------------
// Command lines

QByteArray RealTimeClientBase::commandLine(const char* name, const Vector6& values, int type)
{
    QString pattern;
    // A pose gets the "p" prefix before its bracket list; a joint vector is a plain list.
    if (type == Pose) {
        pattern = QStringLiteral("%1(p[%2, %3, %4, %5, %6, %7])\n");
    } else if (type == JointVector) {
        pattern = QStringLiteral("%1([%2, %3, %4, %5, %6, %7])\n");
    } else {
        return QByteArray();
    }
    // The name fills %1. Each later arg fills the lowest placeholder left, so values[0] to
    // values[5] go into %2 to %7 in order.
    QString text = pattern.arg(QLatin1String(name));
    for (unsigned k = 0; k < 6; ++k) {
        // Format 'g' with precision -1 means Qt's default of 6 significant digits. For example,
        // movej with {0, 1.5, 2, 3, 4, 1.2345678} gives "movej([0, 1.5, 2, 3, 4, 1.23457])\n".
        text = text.arg(values[k], 0, 'g', -1);
    }
    return text.toLocal8Bit();
}

void RealTimeClientBase::sendCommand(const char* name, const Vector6& values, int type)
{
    QByteArray const line = commandLine(name, values, type);
    // An unknown type or a socket that is not connected drops the command silently.
    if (line.isEmpty() || socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // The line is queued on the socket; nothing waits for it to be sent.
    socket->write(line);
}

void RealTimeClientBase::moveL(const Vector6& values, ValueType type)
{
    sendCommand("movel", values, type);
}

void RealTimeClientBase::moveJ(const Vector6& values, ValueType type)
{
    sendCommand("movej", values, type);
}

void RealTimeClientBase::setTcp(const Vector6& pose)
{
    // The TCP is always sent as a pose.
    sendCommand("set_tcp", pose, Pose);
}

// ---------------------------------------------------------------------------
// Default accessors

double RealTimeClientBase::time() const
{
    // The defaults below are what a client answers for slots its layout does not decode.
    return kNoValue;
}
RealTimeClientInterface::Vector6 RealTimeClientBase::qTarget() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::qdTarget() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::qddTarget() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::currentsTarget() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::momentsTarget() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::qActual() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::qdActual() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::currentsActual() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::currentsControl() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::toolVectorActual() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::tcpSpeedActual() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::tcpForce() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::toolVectorTarget() const
{
    return noVector();
}
RealTimeClientInterface::Vector6 RealTimeClientBase::tcpSpeedTarget() const
{
    return noVector();
}
double RealTimeClientBase::digitalInputBits() const
{
    return kNoValue;
}
RealTimeClientInterface::Vector6 RealTimeClientBase::motorTemperatures() const
{
    return noVector();
}
double RealTimeClientBase::controllerTimer() const
{
    return kNoValue;
}
double RealTimeClientBase::robotMode() const
{
    return kNoValue;
}
RealTimeClientInterface::Vector6 RealTimeClientBase::jointModes() const
{
    return noVector();
}
double RealTimeClientBase::safetyMode() const
{
    // The base default is NaN; the "3.2" client instead starts at 11 before any message.
    return kNoValue;
}
RealTimeClientInterface::Vector3 RealTimeClientBase::toolAccelerometerValues() const
{
    // Each element gets the vector default, as in noVector.
    return Vector3(kNoElement, kNoElement, kNoElement);
}
double RealTimeClientBase::speedScaling() const
{
    return kNoValue;
}
double RealTimeClientBase::linearMomentumNorm() const
{
    return kNoValue;
}
double RealTimeClientBase::masterboardMainVoltage() const
{
    return kNoValue;
}
double RealTimeClientBase::masterboardRobotVoltage() const
{
    return kNoValue;
}
double RealTimeClientBase::masterboardRobotCurrents() const
{
    return kNoValue;
}
RealTimeClientInterface::Vector6 RealTimeClientBase::actualJointVoltages() const
{
    return noVector();
}
double RealTimeClientBase::digitalOutputs() const
{
    return kNoValue;
}
double RealTimeClientBase::programState() const
{
    // The last default accessor; programState is decoded only by layouts that reach slot 131.
    return kNoValue;
}

} // namespace UR
