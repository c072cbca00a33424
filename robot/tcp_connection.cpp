#include "tcp_connection.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMetaType>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// The text of `bytes` up to their first NUL byte.
std::string textUpToNul(QByteArray const& bytes)
{
    int const end = bytes.indexOf('\0');
    return std::string(bytes.constData(), static_cast<std::size_t>(end < 0 ? bytes.size() : end));
}

// The debug text of a socket enumeration, such as
// QAbstractSocket::ConnectionRefusedError.
template <typename Enum>
QString enumText(Enum value)
{
    QString text;
    QDebug(&text).nospace() << value;
    return text;
}

void registerSocketMetaTypes()
{
    static bool const registered = [] {
        qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
        qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
        return true;
    }();
    (void)registered;
}

} // namespace

TcpConnection::TcpConnection(QObject* parent) : QTcpSocket(parent)
{
    reconnectTimer.setInterval(__reconnectIntervalMs);
    reconnectTimer.setSingleShot(false);
    connect(&reconnectTimer, &QTimer::timeout, this, &TcpConnection::onReconnect);
    attemptTimer.setSingleShot(true);
    connect(&attemptTimer, &QTimer::timeout, this, [this] { abandonAttempt(); });
    // Before any owner's slot: the link is set up before they use it.
    connect(this, &QAbstractSocket::connected, this, [this] { onAttemptConnected(); });
    connect(this, &QAbstractSocket::disconnected, this, &TcpConnection::onDisconnected);
    registerSocketMetaTypes();
    connect(this, &QAbstractSocket::errorOccurred, this, &TcpConnection::onError);
    connect(this, &QAbstractSocket::stateChanged, this, &TcpConnection::onStateChanged);
}

TcpConnection::~TcpConnection()
{
    disconnect(&reconnectTimer, &QTimer::timeout, this, &TcpConnection::onReconnect);
    autoReconnection = false;
    reconnectTimer.stop();
    attemptTimer.stop();
    reconnecting = false;
    close();
    // A close with unwritten data only starts closing; end the link here so
    // that its loss is still reported by this object.
    if (state() != QAbstractSocket::UnconnectedState) {
        abort();
    }
    disconnect(this, &QAbstractSocket::errorOccurred, this, &TcpConnection::onError);
    disconnect(this, &QAbstractSocket::stateChanged, this, &TcpConnection::onStateChanged);
    disconnect(this, &QAbstractSocket::disconnected, this, &TcpConnection::onDisconnected);
}

int TcpConnection::blockingWaitMs() const
{
    auto const ms = timeout.count();
    if (ms <= 0) {
        return 0;
    }
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void TcpConnection::startConnecting()
{
    connectToHost(QString::fromStdString(host), static_cast<quint16>(port), QIODevice::ReadWrite,
                  QAbstractSocket::AnyIPProtocol);
}

bool TcpConnection::waitConnected()
{
    // Slots run from the connected() signal inside the wait may already have
    // dropped the link again (a failed greeting check, say): only the state
    // after the wait counts.
    bool const connectedInTime = waitForConnected(blockingWaitMs());
    return connectedInTime && state() == QAbstractSocket::ConnectedState;
}

bool TcpConnection::connectSocket(std::string const& newHost, int newPort)
{
    host = newHost;
    port = newPort;
    // A caller that retries a service that is down, or that accepts and
    // closes, makes these three lines every time: each is a kind of its own.
    logRepeatable(QStringLiteral("connect"), QStringLiteral("TcpConnection::connect( %1 : %2 )")
                                                 .arg(QString::fromStdString(host))
                                                 .arg(port));
    // A reconnection attempt still pending is ended with the link.
    attemptTimer.stop();
    reconnecting = false;
    abort();
    std::uint32_t const lossesBefore = lossesReported;
    startConnecting();
    if (waitConnected()) {
        // A retry still pending from an earlier loss would abort this link.
        reconnectTimer.stop();
        setupSocketDescriptor();
        lastAttemptFailed = false;
        logRepeatable(QStringLiteral("connect success"), lineOf("Connect success to socket to"));
        return true;
    }
    if (lossesReported == lossesBefore) {
        // A link never made: a cause of its own, so that the loss of a link
        // made after it is told at once.
        reportLoss(QStringLiteral("connect failed"));
    }
    lastAttemptFailed = true;
    logRepeatable(QStringLiteral("connect unable"), lineOf("Unable du connect to socket"));
    return false;
}

void TcpConnection::setAutoReconnection(bool on)
{
    autoReconnection = on;
}

void TcpConnection::setupSocketDescriptor()
{
    int const fd = static_cast<int>(socketDescriptor());
    int const keepAlive = 1;
    int const idleSeconds = 2;
    int const probes = 2;
    int const intervalSeconds = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
}

void TcpConnection::onDisconnected()
{
    reportLoss(QStringLiteral("disconnected"));
}

void TcpConnection::reportLoss(QString const& kind)
{
    logRepeatable(kind, lineOf("QTcpSocket onDisconnected"));
    ++lossesReported;
    // A new outage: its first attempt is told in full.
    lastAttemptFailed = false;
    if (!autoReconnection) {
        emit noConnection();
    } else if (!reconnectTimer.isActive()) {
        reconnectTimer.start();
    }
}

void TcpConnection::onReconnect()
{
    // The timer can still fire while a link is up (inside a nested event loop
    // run during a connect); such a link must be left alone.
    if (state() == QAbstractSocket::ConnectedState) {
        return;
    }
    abort(); // an attempt still pending too
    reconnecting = true;
    startConnecting();
    int const limit = blockingWaitMs();
    if (limit > 0) {
        attemptTimer.start(limit);
    }
}

void TcpConnection::onAttemptConnected()
{
    if (!reconnecting) {
        return; // connectSocket's own wait completes its connect
    }
    reconnecting = false;
    attemptTimer.stop();
    reconnectTimer.stop();
    setupSocketDescriptor();
    lastAttemptFailed = false;
    logRepeatable(QStringLiteral("reconnected"), lineOf("Reconnection succeeds to"));
}

void TcpConnection::abandonAttempt()
{
    if (!reconnecting) {
        return;
    }
    reconnecting = false;
    lastAttemptFailed = true;
    // The abort's state line is the failure's line of an unanswered attempt.
    if (state() == QAbstractSocket::HostLookupState ||
        state() == QAbstractSocket::ConnectingState) {
        abandoning = true;
        abort();
        abandoning = false;
    }
}

void TcpConnection::setReconnectionInterval(std::chrono::milliseconds interval)
{
    auto const ms = interval.count();
    reconnectTimer.setInterval(ms < 1 ? 1 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

std::chrono::milliseconds TcpConnection::reconnectionInterval() const
{
    return std::chrono::milliseconds(reconnectTimer.interval());
}

void TcpConnection::setRepeatedLineInterval(std::chrono::milliseconds interval)
{
    repeatedLines.emplace(interval.count());
}

QString TcpConnection::lineOf(char const* text, QString const& value) const
{
    QString const what = value.isEmpty() ? QString::fromLatin1(text)
                                         : QStringLiteral("%1 %2").arg(QLatin1String(text), value);
    return QStringLiteral("%1 %2 : %3").arg(what, QString::fromStdString(host)).arg(port);
}

void TcpConnection::logRepeatable(QString const& kind, QString const& line)
{
    // A connect to another service starts bounds of its own.
    QString const key =
        QStringLiteral("%1:%2 %3").arg(QString::fromStdString(host)).arg(port).arg(kind);
    repeatedLines->info(key, line);
}

void TcpConnection::onError(QAbstractSocket::SocketError socketError)
{
    if (reconnecting) {
        lastAttemptFailed = true;
    }
    QString const error = enumText(socketError);
    logRepeatable(QStringLiteral("error ") + error, lineOf("QTcpSocket error :", error));
}

void TcpConnection::onStateChanged(QAbstractSocket::SocketState socketState)
{
    // A reconnection attempt after a failed one passes through the same
    // states every time: its failure's line tells it (a link that comes is
    // told at once).
    if (reconnecting && lastAttemptFailed && socketState != QAbstractSocket::ConnectedState) {
        return;
    }
    QString const state = enumText(socketState);
    logRepeatable((abandoning ? QStringLiteral("unanswered ") : QStringLiteral("state ")) + state,
                  lineOf("QTcpSocket onStateChanged", state));
}

bool TcpConnection::read(std::string& out)
{
    if (bytesAvailable() <= 0 && !waitForReadyRead(blockingWaitMs())) {
        logRepeatable(QStringLiteral("read time out"), lineOf("Synchronous read time out on"));
        return false;
    }
    out = textUpToNul(readAll());
    return true;
}

bool TcpConnection::asynchronousRead(std::string& out)
{
    // Data buffered before the call is an answer already: waiting for the
    // next readyRead would report a time-out and leave it for the next read.
    // The wait ends with the link too: a peer that reset it sends nothing
    // more.
    if (bytesAvailable() <= 0 &&
        qWaitForSignalWhileProcessingEvents(this, &QIODevice::readyRead, timeout,
                                            &QAbstractSocket::disconnected)) {
        logRepeatable(QStringLiteral("asynchronous read time out"),
                      lineOf("Asynchronous read time out on"));
        return false;
    }
    if (bytesAvailable() <= 0 && state() != QAbstractSocket::ConnectedState) {
        logLostDuring("read");
        return false;
    }
    out = textUpToNul(readAll());
    return true;
}

bool TcpConnection::asynchronousReadLine(std::string& out)
{
    bool const unlimited = timeout.count() <= 0;
    QElapsedTimer clock;
    clock.start();
    while (!canReadLine() && state() == QAbstractSocket::ConnectedState) {
        auto const left = timeout - std::chrono::milliseconds(clock.elapsed());
        if (!unlimited && left.count() <= 0) {
            break;
        }
        // The wait ends with the link too: a peer that reset it sends
        // nothing more.
        if (qWaitForSignalWhileProcessingEvents(this, &QIODevice::readyRead,
                                                unlimited ? std::chrono::milliseconds(0) : left,
                                                &QAbstractSocket::disconnected)) {
            break;
        }
    }
    if (canReadLine()) {
        out = textUpToNul(readLine());
        return true;
    }
    out = textUpToNul(readAll());
    if (state() != QAbstractSocket::ConnectedState) {
        logLostDuring("line read");
        return false;
    }
    logRepeatable(QStringLiteral("asynchronous line read time out"),
                  lineOf("Asynchronous read time out on"));
    return false;
}

TcpConnection::Queued TcpConnection::queueText(std::string const& text)
{
    char const* bytes = text.c_str();
    qint64 const written = QTcpSocket::write(bytes);
    if (written == -1) {
        logRepeatable(QStringLiteral("write failed"),
                      lineOf("Socket write failed :", QString::fromUtf8(bytes)));
        return Queued::Failed;
    }
    return written == 0 ? Queued::Nothing : Queued::Bytes;
}

bool TcpConnection::write(std::string const& text)
{
    Queued const queued = queueText(text);
    if (queued != Queued::Bytes) {
        return queued == Queued::Nothing;
    }
    bool const written = waitForBytesWritten(blockingWaitMs());
    // A reset met by the write aborts the socket inside the wait.
    if (state() != QAbstractSocket::ConnectedState) {
        logLostDuring("write");
        return false;
    }
    if (!written) {
        logRepeatable(QStringLiteral("write time out"), lineOf("Synchronous write time out"));
        return false;
    }
    return true;
}

bool TcpConnection::asynchronousWrite(std::string const& text)
{
    Queued const queued = queueText(text);
    if (queued != Queued::Bytes) {
        return queued == Queued::Nothing;
    }
    if (qWaitForSignalWhileProcessingEvents(this, &QIODevice::bytesWritten, timeout,
                                            &QAbstractSocket::disconnected)) {
        logRepeatable(QStringLiteral("asynchronous write time out"),
                      lineOf("Asynchronous write time out"));
        return false;
    }
    if (state() != QAbstractSocket::ConnectedState) {
        logLostDuring("write");
        return false;
    }
    return true;
}

void TcpConnection::logLostDuring(char const* what)
{
    QString const operation = QString::fromLatin1(what);
    logRepeatable(QStringLiteral("lost during ") + operation,
                  lineOf("Link down (closed by its peer, or never made) during a",
                         operation + QStringLiteral(" on")));
}

bool TcpConnection::writeWithoutWaiting(std::string const& text)
{
    return queueText(text) != Queued::Failed;
}

void TcpConnection::discardPendingInput()
{
    // Bounded: a peer that keeps sending cannot hold the caller here.
    for (int round = 0; round < 64; ++round) {
        if (bytesAvailable() > 0) {
            (void)readAll();
        }
        if (state() != QAbstractSocket::ConnectedState) {
            return;
        }
        pollfd waiting{static_cast<int>(socketDescriptor()), POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) {
            return;
        }
        // Readable now, so this takes the bytes in without waiting (or sees
        // the peer's close, which is then reported as a loss).
        if (!waitForReadyRead(0)) {
            return;
        }
    }
}
