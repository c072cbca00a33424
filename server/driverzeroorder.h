#pragma once

#include "repeatedlinelimiter.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QTcpSocket;

// The sensor driver's zeroing order: the seven bytes "SET ZRO", without
// terminator, on a connection of its own to the driver's command port,
// which is then closed without the driver's reply being read.
//
// It never blocks the thread (the server's 8 ms robot-program link runs
// beside it): the connection may take up to __connectWaitMs and the write up
// to __writeWaitMs, each watched by a timer. finished(true) once the bytes
// are written; finished(false), with a log line, when the connection is
// refused, breaks off or a wait passes. finished never comes from within
// send(). A send() while one is under way drops that one: it gets no
// finished.
class DriverZeroOrder : public QObject
{
    Q_OBJECT

public:
    explicit DriverZeroOrder(QObject* parent = nullptr, int repeatedLineIntervalMs = 10000);
    ~DriverZeroOrder() override;

    void send(QString const& host, quint16 port);
    // Drops the order under way without finished.
    void cancel();
    bool isPending() const { return socket != nullptr; }

    static constexpr int __connectWaitMs = 1000;
    static constexpr int __writeWaitMs = 1000;
    static constexpr char const __order[] = "SET ZRO";

signals:
    void finished(bool sent);

private:
    void onConnected();
    void onBytesWritten(qint64 bytes);
    void onWaitPassed();
    // `cause` names the kind of failure (the socket's error, the wait that
    // passed) for the bound of its line.
    void fail(QString const& cause, QString const& why);
    void end(bool sent);

    QPointer<QTcpSocket> socket;
    QTimer wait;
    QString target;
    qint64 written = 0;
    RepeatedLineLimiter failLines;
};
