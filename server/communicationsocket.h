#pragma once

#include "loglinelimiter.h"
#include "peerallowlist.h"
#include "peerlistener.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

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
class CommunicationSocket : public QObject
{
    Q_OBJECT

public:
    // Listens on `listenAddress` (every local address, IPv4 and IPv6, by
    // default) at `port` once startListening is called.
    CommunicationSocket(quint16 port, PeerAllowList allowList, int maxClients,
                        QHostAddress listenAddress = QHostAddress::Any);
    ~CommunicationSocket() override;

    CommunicationSocket(CommunicationSocket const&) = delete;
    CommunicationSocket& operator=(CommunicationSocket const&) = delete;

    // False when the port cannot be bound.
    bool startListening() const;
    // Closes the listening socket; connected clients stay connected.
    void stopListening() const;

    // Logs "CommunicationSocket::writeQStringToSocket message:" and the text
    // (cut to 200 characters, control characters but the final line feed as
    // dots; at most 10 such lines a second), then writes the text in the
    // local 8-bit encoding, no terminator added. A socket that is not one of
    // the connected clients gets nothing (with a log line). Not const: a
    // client that does not read may be dropped.
    void writeQStringToSocket(QString const& text, QTcpSocket* socket);
    // writeQStringToSocket to every client in order of connection.
    void broadcastToClients(QString const& text);

    quint16 port() const { return listenPort; }
    // The port actually listened on (the given one, or the one chosen for 0).
    quint16 serverPort() const;
    QList<QTcpSocket*> clients() const { return clientList; }
    bool isClient(QTcpSocket const* socket) const;

    // Bytes that may wait to be written to one client before it is dropped.
    static constexpr qint64 __maxPendingWriteBytes = 256 * 1024;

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

    quint16 const listenPort;
    QHostAddress const listenAddress;
    std::unique_ptr<PeerListener> const server;
    QList<QTcpSocket*> clientList;
    // Lines that peers cause, each kind rate-limited.
    LogLineLimiter writeLines;
    LogLineLimiter goneLines;
    LogLineLimiter droppedLines;
    LogLineLimiter lostLines;
};
