#include "peerlistener.h"

#include <QTcpSocket>

#include <fcntl.h>
#include <unistd.h>

PeerListener::PeerListener(PeerAllowList allowList, int maxClients, QObject* parent)
    : QTcpServer(parent), peers(std::move(allowList)), cap(maxClients)
{
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(__acceptPauseMs);
    connect(&resumeTimer, &QTimer::timeout, this, &PeerListener::onResume);
    connect(this, &QTcpServer::acceptError, this, &PeerListener::onAcceptError);
}

QTcpSocket* PeerListener::nextPendingConnection()
{
    QTcpSocket* const socket = QTcpServer::nextPendingConnection();
    if (isPausedAfterError()) {
        pauseAccepting();
    }
    return socket;
}

int PeerListener::clientCount()
{
    for (auto it = admitted.begin(); it != admitted.end();) {
        if (it->isNull() || (*it)->state() == QAbstractSocket::UnconnectedState) {
            it = admitted.erase(it);
        } else {
            ++it;
        }
    }
    return admitted.size();
}

void PeerListener::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (!peers.admit(*socket, &refusedLines)) {
        delete socket;
        return;
    }
    if (clientCount() >= cap) {
        fullLines.info(QStringLiteral("Closed connection from %1 on port %2: %3 clients are "
                                      "connected")
                           .arg(PeerAllowList::plain(socket->peerAddress()).toString())
                           .arg(socket->localPort())
                           .arg(cap));
        socket->abort();
        delete socket;
        return;
    }
    admitted.append(socket);
    addPendingConnection(socket);
}

void PeerListener::onAcceptError(QAbstractSocket::SocketError)
{
    pauseAccepting();
    errorLines.info(QStringLiteral("Port %1: accepting a connection failed (%2); accepting "
                                   "again in %3 ms")
                        .arg(serverPort())
                        .arg(errorString())
                        .arg(__acceptPauseMs));
    resumeTimer.start();
}

void PeerListener::onResume()
{
    if (!isListening()) {
        return;
    }
    // Qt's socket engine keeps the first error it met for the rest of its
    // life: after one failed accept, every later "nothing more to accept"
    // would be taken for an error again, and the port would pause after
    // each burst of connections. A fresh engine on a copy of the same
    // listening socket forgets it; the connections waiting in the kernel's
    // queue stay. (Closing drops connections not yet taken: only when there
    // are none.)
    if (!hasPendingConnections()) {
        int const copy = ::fcntl(int(socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            close();
            if (setSocketDescriptor(copy)) {
                return;
            }
            ::close(copy);
            errorLines.info(QStringLiteral("Port %1: listening again failed (%2)")
                                .arg(serverPort())
                                .arg(errorString()));
            return;
        }
    }
    resumeAccepting();
}
