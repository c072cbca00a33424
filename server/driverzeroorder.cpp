/*
 * Sends the zeroing order over a socket that is driven only by signals. send() builds a fresh
 * socket and queues its connect, onConnected writes the order, and onBytesWritten counts bytes
 * until all of them are out. One single-shot timer guards first the connect and then the write.
 * cancel() and end() both clear the socket pointer before they detach and delete the socket, so
 * its later signals no longer reach this object; only end() emits finished.
 */
#include "driverzeroorder.h"

#include <QDebug>
#include <QTcpSocket>

#include <cstring>

namespace {

// The order's length without its terminating NUL: sizeof counts the literal's trailing zero, so 8
// - 1 = 7 bytes go out.
constexpr qint64 kOrderSize = qint64(sizeof DriverZeroOrder::__order - 1);

} // namespace

DriverZeroOrder::DriverZeroOrder(QObject* parent, int repeatedLineIntervalMs)
    : QObject(parent), wait(this), failLines(repeatedLineIntervalMs)
{
    wait.setSingleShot(true);
    wait.setTimerType(Qt::PreciseTimer);
    connect(&wait, &QTimer::timeout, this, &DriverZeroOrder::onWaitPassed);
}

DriverZeroOrder::~DriverZeroOrder()
{
    cancel();
}

void DriverZeroOrder::send(QString const& host, quint16 port)
{
    cancel();
    target = QStringLiteral("%1:%2").arg(host).arg(port);
    written = 0;
    socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, &DriverZeroOrder::onConnected);
    connect(socket, &QTcpSocket::bytesWritten, this, &DriverZeroOrder::onBytesWritten);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        fail(QString::number(int(error)), socket->errorString());
    });
    wait.start(__connectWaitMs);
    // From the event loop, so that even an error the connect meets at once
    // comes after send() has returned.
    QTcpSocket* const link = socket;
    QTimer::singleShot(0, link, [link, host, port] {
        link->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    });
}

void DriverZeroOrder::cancel()
{
    wait.stop();
    if (socket != nullptr) {
        QTcpSocket* const link = socket;
        socket = nullptr;
        // Detached before abort(), so that abort raises nothing into fail() and no finished
        // follows a cancel.
        link->disconnect(this);
        link->abort();
        link->deleteLater();
    }
}

void DriverZeroOrder::onConnected()
{
    wait.start(__writeWaitMs);
    socket->write(__order, kOrderSize);
}

void DriverZeroOrder::onBytesWritten(qint64 bytes)
{
    // Partial writes add up, and the order is done only when the sum reaches kOrderSize; for
    // example, writes of 4 and then 3 bytes end it on the second.
    written += bytes;
    if (written >= kOrderSize) {
        end(true);
    }
}

void DriverZeroOrder::onWaitPassed()
{
    // Both waits use the same timer, so the socket's state tells which of them passed.
    bool const connected = socket != nullptr && socket->state() == QAbstractSocket::ConnectedState;
    if (connected) {
        fail(QStringLiteral("write wait"),
             QStringLiteral("the order was not written within %1 ms").arg(__writeWaitMs));
    } else {
        fail(QStringLiteral("connect wait"),
             QStringLiteral("no connection within %1 ms").arg(__connectWaitMs));
    }
}

void DriverZeroOrder::fail(QString const& cause, QString const& why)
{
    failLines.info(cause, QStringLiteral("Unable to send the zeroing order to the sensor driver at "
                                         "%1: %2")
                              .arg(target, why));
    end(false);
}

void DriverZeroOrder::end(bool sent)
{
    wait.stop();
    if (socket == nullptr) {
        return;
    }
    QTcpSocket* const link = socket;
    socket = nullptr;
    link->disconnect(this);
    // The order is written; the driver's reply is not waited for.
    link->disconnectFromHost();
    link->deleteLater();
    emit finished(sent);
}
