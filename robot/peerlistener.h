#pragma once

#include "loglinelimiter.h"
#include "peerallowlist.h"

#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

// A listening port of the server or of the sensor driver that keeps what
// its peers do from costing the program more than the port is worth:
//
// - Only peers of its allow-list get through; any other is closed at once
//   with the line "Refused connection from <peer> on port <port>".
// - At most `maxClients` admitted clients are connected at a time; one
//   more is closed at once with the line "Closed connection from <peer> on
//   port <port>: <n> clients are connected". The caps of a program's ports
//   stay far below its open-file limit, so that the links that move the arm
//   (program link, controller, sensor) always find a descriptor.
// - When accepting fails (no descriptor left, EMFILE/ENFILE, or any other
//   error that is not "try again"), the port stops accepting for
//   __acceptPauseMs and then tries again: Qt pauses a QTcpServer on such an
//   error and never resumes it by itself, and retrying at once would spin.
//   The waiting connections stay in the kernel's queue meanwhile.
//
// Each of these log lines is rate-limited per port (LogLineLimiter): a flood
// of peers never decides how much the program logs.
//
// Used like a QTcpServer: newConnection() and nextPendingConnection() give
// the admitted clients only (newConnection() may come with none pending when
// the peer was closed). A client counts from its admission until its socket
// is unconnected or deleted, whoever owns it by then.
class PeerListener : public QTcpServer
{
    Q_OBJECT

public:
    PeerListener(PeerAllowList allowList, int maxClients, QObject* parent = nullptr);

    // The base's turns accepting on again; during a pause it stays off.
    QTcpSocket* nextPendingConnection() override;

    // Admitted clients still connected.
    int clientCount();
    int maxClients() const { return cap; }
    PeerAllowList const& allowList() const { return peers; }
    // Accepting is paused after a failed accept.
    bool isPausedAfterError() const { return resumeTimer.isActive(); }

    static constexpr int __acceptPauseMs = 200;

protected:
    void incomingConnection(qintptr descriptor) override;

private slots:
    void onAcceptError(QAbstractSocket::SocketError error);
    void onResume();

private:
    PeerAllowList const peers;
    int const cap;
    QList<QPointer<QTcpSocket>> admitted;
    QTimer resumeTimer;
    LogLineLimiter refusedLines;
    LogLineLimiter fullLines;
    LogLineLimiter errorLines;
};
