#include "communicationsocket.h"

#include "outputonlyclient.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>

CommunicationSocket::CommunicationSocket(quint16 port, PeerAllowList allowList,
                                         QHostAddress listenAddress)
    : listenPort(port), listenAddress(std::move(listenAddress)), allowList(std::move(allowList)),
      server(std::make_unique<QTcpServer>())
{
    connect(server.get(), &QTcpServer::newConnection, this,
            &CommunicationSocket::onSocketConnection);
}

CommunicationSocket::~CommunicationSocket()
{
    stopListening();
    disconnect(server.get(), &QTcpServer::newConnection, this,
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

void CommunicationSocket::writeQStringToSocket(QString const& text, QTcpSocket* socket)
{
    qInfo().noquote() << "CommunicationSocket::writeQStringToSocket message:" << text;
    if (!isClient(socket)) {
        qInfo().noquote() << "CommunicationSocket: port" << listenPort
                          << "message not written, the client is gone";
        return;
    }
    socket->write(text.toLocal8Bit());
    if (socket->bytesToWrite() > __maxPendingWriteBytes) {
        qInfo().noquote() << "CommunicationSocket: port" << listenPort << "dropped client"
                          << socket->peerAddress().toString() << "with" << socket->bytesToWrite()
                          << "bytes not taken";
        release(socket);
    }
}

void CommunicationSocket::broadcastToClients(QString const& text)
{
    QList<QTcpSocket*> const all = clientList; // a write may drop a client
    for (QTcpSocket* socket : all) {
        writeQStringToSocket(text, socket);
    }
}

void CommunicationSocket::onReadyRead()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender())) {
        OutputOnlyClient::drop(socket);
    }
}

void CommunicationSocket::clientRemoved(QTcpSocket*) {}

void CommunicationSocket::onSocketConnection()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        socket->setParent(this); // one owner: this object, not the TCP server
        if (!allowList.admit(*socket)) {
            socket->deleteLater();
            continue;
        }
        clientList.append(socket);
        connect(socket, &QTcpSocket::disconnected, this,
                &CommunicationSocket::onSocketDisconnection);
        connect(socket, &QTcpSocket::readyRead, this, &CommunicationSocket::onReadyRead);
    }
}

void CommunicationSocket::onSocketDisconnection()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender())) {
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
