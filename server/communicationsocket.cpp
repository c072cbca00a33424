#include "communicationsocket.h"

#include "outputonlyclient.h"
#include "peertext.h"

#include <QDebug>
#include <QTcpSocket>

namespace {

// A message as its log line shows it: the text is mostly a peer's (a reply
// repeats the command), so it is cut and its control characters shown as
// dots (peerText); the line feed that ends a message is the server's own and
// is left out, so that the line ends on the message (and the note of the
// lines left out, if any, follows it on the same line).
QString messageForLog(QString const& text)
{
    QLatin1Char const lineFeed('\n');
    return peerText(text.endsWith(lineFeed) ? text.left(text.size() - 1) : text);
}

} // namespace

CommunicationSocket::CommunicationSocket(quint16 port, PeerAllowList allowList, int maxClients,
                                         QHostAddress listenAddress, int repeatedLineIntervalMs)
    : listenPort(port), listenAddress(std::move(listenAddress)),
      server(std::make_unique<PeerListener>(std::move(allowList), maxClients)),
      writeLines(repeatedLineIntervalMs), goneLines(repeatedLineIntervalMs),
      droppedLines(repeatedLineIntervalMs), lostLines(repeatedLineIntervalMs)
{
    connect(server.get(), &PeerListener::newConnection, this,
            &CommunicationSocket::onSocketConnection);
}

CommunicationSocket::~CommunicationSocket()
{
    stopListening();
    disconnect(server.get(), &PeerListener::newConnection, this,
               &CommunicationSocket::onSocketConnection);
    // The sockets are children of this object; they go with it, after being
    // cut off from it (closing them must not run its slots any more).
    for (QTcpSocket* socket : clientList) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
    }
}

bool CommunicationSocket::startListening() const
{
    return server->listen(listenAddress, listenPort);
}

void CommunicationSocket::stopListening() const
{
    server->close();
}

quint16 CommunicationSocket::serverPort() const
{
    return server->serverPort();
}

bool CommunicationSocket::isClient(QTcpSocket const* socket) const
{
    return socket != nullptr && clientList.contains(const_cast<QTcpSocket*>(socket));
}

void CommunicationSocket::logWriteLine(QString const& kind, QString const& text)
{
    QString const line =
        QStringLiteral("CommunicationSocket::writeQStringToSocket message: ") + messageForLog(text);
    if (broadcasting && broadcastLogged && *broadcastLogged) {
        // A later client of a broadcast whose line was written: its line
        // goes with that one.
        qInfo().noquote() << line;
        return;
    }
    bool const written = writeLines.info(kind, line);
    if (broadcasting && !broadcastLogged) {
        broadcastLogged = written;
    }
}

void CommunicationSocket::writeQStringToSocket(QString const& text, QTcpSocket* socket,
                                               QString const& kind)
{
    logWriteLine(kind, text);
    if (!isClient(socket)) {
        goneLines.info(
            QStringLiteral("gone"),
            QStringLiteral("CommunicationSocket: port %1 message not written, the client is "
                           "gone")
                .arg(listenPort));
        return;
    }
    socket->write(text.toLocal8Bit());
    if (socket->bytesToWrite() > __maxPendingWriteBytes) {
        QString const peer = socket->peerAddress().toString();
        droppedLines.info(peer,
                          QStringLiteral("CommunicationSocket: port %1 dropped client %2 with %3 "
                                         "bytes not taken")
                              .arg(listenPort)
                              .arg(peer)
                              .arg(socket->bytesToWrite()));
        release(socket);
    }
}

void CommunicationSocket::broadcastToClients(QString const& text, QString const& kind)
{
    QList<QTcpSocket*> const all = clientList; // a write may drop a client
    broadcasting = true;
    broadcastLogged.reset();
    for (QTcpSocket* socket : all) {
        writeQStringToSocket(text, socket, kind);
    }
    broadcasting = false;
}

void CommunicationSocket::onReadyRead()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender())) {
        OutputOnlyClient::drop(socket);
    }
}

void CommunicationSocket::clientAdded(QTcpSocket*) {}

void CommunicationSocket::clientRemoved(QTcpSocket*) {}

void CommunicationSocket::onSocketConnection()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        socket->setParent(this); // one owner: this object, not the TCP server
        clientList.append(socket);
        connect(socket, &QTcpSocket::disconnected, this,
                &CommunicationSocket::onSocketDisconnection);
        connect(socket, &QTcpSocket::readyRead, this, &CommunicationSocket::onReadyRead);
        clientAdded(socket);
    }
}

void CommunicationSocket::onSocketDisconnection()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender())) {
        // One kind of loss per cause (closed, reset, ...): the socket's
        // error, never the peer's address or port, which churn renews.
        QString const cause = QString::number(int(socket->error()));
        if (isClient(socket)) {
            lostLines.info(
                cause, QStringLiteral("CommunicationSocket: port %1 client closed by its peer (%2)")
                           .arg(listenPort)
                           .arg(socket->errorString()));
        }
        release(socket);
    }
}

void CommunicationSocket::release(QTcpSocket* socket)
{
    bool const listed = clientList.removeOne(socket);
    disconnect(socket, nullptr, this, nullptr);
    if (listed) {
        clientRemoved(socket);
    }
    socket->abort();
    socket->deleteLater();
}
