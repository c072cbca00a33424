// Server's sockets: accepting the clients of the three ports, the stream
// lines and the event lines they get, dropping clients that went or do not
// read, and a command client's bytes: its bounded turns and the decoding
// passes that hand each command to runCommand (servercommands.cpp).

#include "server.h"

#include "commandprotocol.h"
#include "outputonlyclient.h"

#include <QDebug>
#include <QRegularExpression>

#include <sys/socket.h>

void Server::doSockets()
{
    QList<QTcpSocket*> const sockets = socketTypes.keys();
    QByteArray line;
    for (QTcpSocket* socket : sockets) {
        auto const found = socketTypes.constFind(socket);
        if (found == socketTypes.constEnd()) {
            continue;
        }
        SocketTypes const type = found.value();
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            // Its peer closed or reset the link: Qt found that in the event
            // loop, by a read or by a write of its buffer.
            QString const peer = socketPeers.value(socket);
            clientLines.info(QStringLiteral("lost %1 %2 %3")
                                 .arg(peer)
                                 .arg(portOf(type))
                                 .arg(int(socket->error())),
                             QStringLiteral("Lost the client %1 of port %2: %3")
                                 .arg(peer)
                                 .arg(portOf(type))
                                 .arg(socket->errorString()));
            dropSocket(socket);
            continue;
        }
        // The walk holds: a buffered write never ends a link inside itself
        // (Qt writes in the event loop), and a socket aborted here emits
        // disconnected() to no slot of this server and is deleted later.
        if (dropWhenNotReading(socket)) {
            continue;
        }
        if (type == SOCKET_STREAM_COMPENSATED && newDataAvailable) {
            if (line.isEmpty()) {
                line = streamLine.toUtf8();
            }
            socket->write(line);
        }
    }
}

bool Server::dropWhenNotReading(QTcpSocket* socket)
{
    if (socket->bytesToWrite() <= options.maxPendingBytes) {
        return false;
    }
    QString const peer = socket->peerAddress().toString();
    clientLines.info(QStringLiteral("not reading %1 %2")
                         .arg(peer)
                         .arg(portOf(socketTypes.value(socket, SOCKET_CLIENT))),
                     QStringLiteral("Dropping a client that does not read: ") + peer);
    // Reset, not closed: a close would queue its end behind the bytes the
    // client never takes.
    struct linger const reset = {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket->abort();
    dropSocket(socket);
    return true;
}

void Server::dropSocket(QTcpSocket* socket)
{
    bool const beingDecoded = decoding.contains(socket);
    queuedTurns.remove(socket);
    if (socketTypes.value(socket) == SOCKET_CLIENT) {
        disconnect(socket, &QTcpSocket::readyRead, this, &Server::onClientSocketReadData);
        clientBuffers.remove(socket);
    }
    socketTypes.remove(socket);
    socketPeers.remove(socket);
    // A pass that waits in a command runs inside the socket's readyRead():
    // deleted now (a nested event loop runs deferred deletions) the socket
    // would be gone under its own signal. Its pass deletes it when it ends.
    if (!beingDecoded) {
        socket->deleteLater();
    }
}

void Server::onClientSocketConnection()
{
    while (QTcpSocket* socket = clientServer->nextPendingConnection()) {
        QString const peer = PeerAllowList::plain(socket->peerAddress()).toString();
        QString line;
        QDebug(&line).nospace() << "Client Socket Connection " << socket;
        clientLines.info(QStringLiteral("client ") + peer, line);
        // Bounded from its admission on: not even its first read takes more
        // of its bytes than may wait.
        socket->setReadBufferSize(__maxBufferedBytes);
        track(socket, SOCKET_CLIENT);
        clientBuffers.insert(socket, QString());
        connect(socket, &QTcpSocket::readyRead, this, &Server::onClientSocketReadData);
    }
}

void Server::track(QTcpSocket* socket, SocketTypes type)
{
    socketTypes.insert(socket, type);
    socketPeers.insert(socket, PeerAllowList::plain(socket->peerAddress()).toString());
}

quint16 Server::portOf(SocketTypes type) const
{
    switch (type) {
    case SOCKET_CLIENT:
        return options.clientPort;
    case SOCKET_STREAM_COMPENSATED:
        return options.streamCompensatedPort;
    case SOCKET_EVENT:
        return options.eventPort;
    }
    return 0;
}

void Server::acceptListener(QTcpSocket* socket, SocketTypes type)
{
    track(socket, type);
    if (options.clientSendBufferBytes > 0) {
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                                options.clientSendBufferBytes);
    }
    // What a stream or event client sends means nothing: dropped, a bounded
    // piece per pass, so that a flood neither piles up nor holds up the stream.
    OutputOnlyClient::attach(socket);
}

void Server::onStreamCompensatedSocketConnection()
{
    while (QTcpSocket* socket = streamCompensatedServer->nextPendingConnection()) {
        acceptListener(socket, SOCKET_STREAM_COMPENSATED);
    }
}

void Server::onEventSocketConnection()
{
    while (QTcpSocket* socket = eventServer->nextPendingConnection()) {
        acceptListener(socket, SOCKET_EVENT);
    }
}

void Server::broadcastEvent(EventTypes code)
{
    QByteArray const line = QByteArray::number(int(code)) + '\n';
    // Also from inside the RTDE writer's waits (its disconnected()): the
    // writes are buffered and end no link inside themselves.
    QList<QTcpSocket*> const sockets = socketTypes.keys();
    for (QTcpSocket* socket : sockets) {
        if (socketTypes.value(socket, SOCKET_CLIENT) == SOCKET_EVENT &&
            socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(line);
        }
    }
}

void Server::onSensorConnected()
{
    broadcastEvent(EVENT_SENSOR_CONNECTED);
}

void Server::onSensorDisconnected()
{
    broadcastEvent(EVENT_SENSOR_DISCONNECTED);
}

void Server::onRTDEConnected()
{
    broadcastEvent(EVENT_RTDE_CONNECTED);
}

void Server::onRTDEDisconnected()
{
    // Also from inside a wait or a flush of the writer that met the
    // controller's reset: only the line and the event lines (buffered
    // writes) follow.
    // Keyed by the cause's kind: the numbers in a cause (the version a
    // controller reported, a time-out) are not causes of their own.
    QString const cause = rtde.closeCause();
    QString kind = cause;
    kind.replace(QRegularExpression(QStringLiteral("[0-9]+")), QStringLiteral("#"));
    rtdeLines.info(kind, QStringLiteral("RTDE link to the controller closed: ") + cause);
    broadcastEvent(EVENT_RTDE_DISCONNECTED);
}

// ------------------------------------------------------ the command clients

void Server::onClientSocketReadData()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    auto const type = socketTypes.constFind(socket);
    if (type == socketTypes.constEnd() || type.value() != SOCKET_CLIENT) {
        return;
    }
    serveClient(socket);
}

void Server::serveClient(QTcpSocket* rawSocket)
{
    if (decoding.contains(rawSocket) || queuedTurns.contains(rawSocket)) {
        // A pass of this client waits in a command, or its next turn is
        // queued: the new bytes wait for a later pass.
        return;
    }
    QPointer<QTcpSocket> const socket(rawSocket);
    // A pass may wait in a command, and the client may go meanwhile.
    auto const serving = [&] { return !socket.isNull() && socketTypes.contains(rawSocket); };
    for (int taken = 0; taken < __maxReadBytesPerTurn && serving() && socket->bytesAvailable() > 0;
         taken += __maxReadBytesPerPass) {
        clientBuffers[rawSocket].append(
            commandprotocol::normaliseReceived(socket->read(__maxReadBytesPerPass)));
        decodeMessage(rawSocket);
    }
    if (serving() && socket->bytesAvailable() > 0) {
        queueClientTurn(rawSocket);
    }
}

void Server::queueClientTurn(QTcpSocket* socket)
{
    if (queuedTurns.contains(socket)) {
        return;
    }
    queuedTurns.insert(socket);
    QPointer<QTcpSocket> const later(socket);
    QMetaObject::invokeMethod(
        this,
        [this, later] {
            if (later.isNull()) {
                return;
            }
            queuedTurns.remove(later.data());
            auto const type = socketTypes.constFind(later.data());
            if (type != socketTypes.constEnd() && type.value() == SOCKET_CLIENT) {
                serveClient(later.data());
            }
        },
        Qt::QueuedConnection);
}

void Server::decodeMessage(QTcpSocket* rawSocket)
{
    decoding.insert(rawSocket);
    QPointer<QTcpSocket> const socket(rawSocket);
    // The buffer and the socket are looked up again after every command: a
    // command may wait, and a tick meanwhile may drop the client.
    auto const alive = [&] { return !socket.isNull() && clientBuffers.contains(rawSocket); };

    int index = 0;
    commandprotocol::Command command;
    while (alive() && commandprotocol::nextCommand(clientBuffers[rawSocket], index, command)) {
        QByteArray const reply = runCommand(int(command));
        if (!alive()) {
            break;
        }
        if (!reply.isEmpty()) {
            socket->write(reply);
            if (dropWhenNotReading(rawSocket)) {
                break;
            }
        }
    }
    if (alive()) {
        commandprotocol::trimBuffer(clientBuffers[rawSocket]);
    }
    decoding.remove(rawSocket);
    if (!socket.isNull() && !socketTypes.contains(rawSocket)) {
        socket->deleteLater(); // dropped during the pass
    }
}
