#pragma once

#include "peerallowlist.h"
#include "repeatedlinelimiter.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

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
// - It accepts by itself, at most __acceptsPerTurn connections each time
//   the event loop finds the port readable, so that a flood of connections
//   never holds the loop away from the program's timers and links.
// - When accepting fails (no descriptor left, EMFILE/ENFILE, or any other
//   error that is not "nothing waits"), the port stops accepting for
//   __acceptPauseMs and then tries again, instead of retrying at once; the
//   waiting connections stay in the kernel's queue meanwhile. (Qt's own
//   accepting pauses a QTcpServer on such an error and never resumes it,
//   and reports every later "nothing waits" as the same error.)
//
// - A connection whose peer has gone (reset) before it was accepted is
//   closed; it is no refusal (its peer's address is gone with it), and
//   leaves at most the line "Port <port>: a connection closed by its peer
//   before it was accepted".
//
// A flood of peers never decides how much the program logs: its lines are
// written the first time, then once an interval (10 s) with the count of
// those left out (RepeatedLineLimiter), each kind on its own: a refusal per
// peer and port, a client beyond the cap per peer, a failed accept per
// error, a connection gone before it was accepted. A new foreign peer is
// told at once; the refusals of a scan from more addresses than the
// limiter holds share its overflow entry, bounded like any other.
//
// The listening socket is a QTcpServer that this object owns and shows to
// nobody: Qt's own ways of accepting (waitForNewConnection, resumeAccepting,
// incomingConnection, ...) would take connections around the allow-list and
// the cap. Every connection of the port comes through admit().
//
// Used like a QTcpServer: newConnection() and nextPendingConnection() give
// the admitted clients only; a pending client not taken is deleted by
// close(). A client counts from its admission until its socket is
// unconnected or deleted, whoever owns it by then, or its peer has closed
// the connection and left nothing to read (the socket sees its end at its
// next read; it holds no place meanwhile).
class PeerListener : public QObject
{
    Q_OBJECT

public:
    PeerListener(PeerAllowList allowList, int maxClients, QObject* parent = nullptr);
    ~PeerListener() override;

    bool listen(QHostAddress const& address = QHostAddress::Any, quint16 port = 0);
    void close();
    bool isListening() const { return tcp.isListening(); }
    quint16 serverPort() const { return tcp.serverPort(); }
    QHostAddress serverAddress() const { return tcp.serverAddress(); }
    QString errorString() const { return tcp.errorString(); }

    // The admitted clients not taken yet, oldest first.
    bool hasPendingConnections() const;
    QTcpSocket* nextPendingConnection();

    // Admitted clients still connected.
    int clientCount();
    int maxClients() const { return cap; }
    PeerAllowList const& allowList() const { return peers; }
    // Takes the connections the kernel holds for this port now, as a
    // readable port does (at most __acceptsPerTurn; each admitted one
    // announced by newConnection()), without waiting for the event loop;
    // returns how many it took from the kernel, admitted or not.
    int acceptWaiting();

    // Accepting is paused after a failed accept.
    bool isPausedAfterError() const { return resumeTimer.isActive(); }

    // The interval of the lines that repeat, 10 s unless set (tests shorten
    // it); setting it starts their counts again.
    void setRepeatedLineInterval(std::chrono::milliseconds interval);

    static constexpr int __acceptPauseMs = 200;
    static constexpr int __acceptsPerTurn = 16;

signals:
    // An admitted client waits in nextPendingConnection().
    void newConnection();

private slots:
    void onReadable();
    void onResume();

private:
    // Admits or closes one accepted connection; true when admitted.
    bool admit(int descriptor);

    PeerAllowList const peers;
    int const cap;
    // Binds and listens only: its own accepting stays paused, and it has no
    // parent, so that no caller finds it among this object's children.
    QTcpServer tcp;
    QList<QPointer<QTcpSocket>> pending;
    QList<QPointer<QTcpSocket>> admitted;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer resumeTimer;
    // The refusals on their own: a scan of foreign peers does not crowd the
    // allowed peers' lines into the overflow entry.
    std::optional<RepeatedLineLimiter> refusedLines{std::in_place};
    std::optional<RepeatedLineLimiter> repeatedLines{std::in_place};
};
