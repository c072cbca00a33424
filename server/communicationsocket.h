#pragma once

#include "loglinelimiter.h"
#include "peerallowlist.h"
#include "peerlistener.h"
#include "repeatedlinelimiter.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QTcpSocket;

// A plain-text TCP socket of the server's front-end: one TCP server, the
// list of connected clients in order of connection, and writes of text to
// one client or to all. ClientListener (commands) and ServerMessageSender
// (events) derive from it.
//
// Only peers of the allow-list are kept, at most `maxClients` at a time;
// any other is closed at once with a log line (PeerListener, which also
// pauses accepting briefly when no descriptor is left). The object owns the client sockets (they
// are taken from the TCP server and made its children); a client that goes away is removed from the
// list and deleted later, never twice. A client that does not read what it
// is sent is dropped once more than __maxPendingWriteBytes wait to be
// written to it, so that it cannot grow the server's memory without bound.
//
// Log. The lines a repeating client or a churn of clients causes (each
// message written, each client gone or dropped) are written the first time,
// then at most once every `repeatedLineIntervalMs` with the count of those
// left out (RepeatedLineLimiter): a message per kind, a loss per cause, a
// dropped client per peer address, so that a new kind, cause or peer is
// told at once.
class CommunicationSocket : public QObject
{
    Q_OBJECT

public:
    // Listens on `listenAddress` (every local address, IPv4 and IPv6, by
    // default) at `port` once startListening is called.
    CommunicationSocket(quint16 port, PeerAllowList allowList, int maxClients,
                        QHostAddress listenAddress = QHostAddress::Any,
                        int repeatedLineIntervalMs = __repeatedLineIntervalMs);
    ~CommunicationSocket() override;

    CommunicationSocket(CommunicationSocket const&) = delete;
    CommunicationSocket& operator=(CommunicationSocket const&) = delete;

    // False when the port cannot be bound.
    bool startListening() const;
    // Closes the listening socket; connected clients stay connected.
    void stopListening() const;

    // Logs "CommunicationSocket::writeQStringToSocket message:" and the text
    // (its final line feed left out, cut to 200 characters, control
    // characters as dots), then writes the text in the local 8-bit encoding, no terminator
    // added. A socket that is not one of the connected clients gets nothing
    // (with a log line). Not const: a client that does not read may be
    // dropped. `kind` names the message for the bound of its log line: the
    // caller's own name from a fixed set (a command, an event), never text
    // a peer sent; messages given none share one kind.
    void writeQStringToSocket(QString const& text, QTcpSocket* socket,
                              QString const& kind = QString());
    // writeQStringToSocket to every client in order of connection. The
    // broadcast is one message for the log's bound: a line for each client
    // when it is written, none when it is left out.
    void broadcastToClients(QString const& text, QString const& kind = QString());

    quint16 port() const { return listenPort; }
    // The port actually listened on (the given one, or the one chosen for 0).
    quint16 serverPort() const;
    QList<QTcpSocket*> clients() const { return clientList; }
    bool isClient(QTcpSocket const* socket) const;

    // Bytes that may wait to be written to one client before it is dropped.
    static constexpr qint64 __maxPendingWriteBytes = 256 * 1024;
    // A line that repeats is written at most once in this interval (ms).
    static constexpr int __repeatedLineIntervalMs = 10000;

protected slots:
    // Bytes from a client; the sender() is its socket. Here they are read
    // and dropped (a client that writes must not fill the server's memory).
    virtual void onReadyRead();

protected:
    // Runs when a client joins the list, before anything it sent is read.
    virtual void clientAdded(QTcpSocket* socket);
    // Runs when a client leaves the list (it went away or was dropped),
    // before its socket is scheduled for deletion.
    virtual void clientRemoved(QTcpSocket* socket);

private slots:
    void onSocketConnection();
    void onSocketDisconnection();

private:
    // Takes the socket out of the list, closes it and deletes it later.
    void release(QTcpSocket* socket);
    // The write line of a message of `kind`: decided once for a whole
    // broadcast (`broadcastLogged` set once its first client's write has
    // asked), each further client's line then goes with the first one's or,
    // left out, is counted.
    void logWriteLine(QString const& kind, QString const& text);

    quint16 const listenPort;
    QHostAddress const listenAddress;
    std::unique_ptr<PeerListener> const server;
    QList<QTcpSocket*> clientList;
    // Lines that peers cause, each bounded as above.
    RepeatedLineLimiter writeLines;
    RepeatedLineLimiter goneLines;
    RepeatedLineLimiter droppedLines;
    RepeatedLineLimiter lostLines;
    // A broadcast runs: whether its write line was admitted (unset until its
    // first client's write has asked).
    bool broadcasting = false;
    std::optional<bool> broadcastLogged;
};
