#include "peerlistener.h"

#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

PeerListener::PeerListener(PeerAllowList allowList, int maxClients, QObject* parent)
    : QTcpServer(parent), peers(std::move(allowList)), cap(maxClients)
{
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(__acceptPauseMs);
    connect(&resumeTimer, &QTimer::timeout, this, &PeerListener::onResume);
}

PeerListener::~PeerListener()
{
    close();
}

bool PeerListener::listen(QHostAddress const& address, quint16 port)
{
    close();
    if (!QTcpServer::listen(address, port)) {
        return false;
    }
    // Qt's accepting stays off; this object accepts.
    pauseAccepting();
    notifier = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &PeerListener::onReadable);
    return true;
}

void PeerListener::close()
{
    notifier.reset();
    resumeTimer.stop();
    QTcpServer::close();
}

QTcpSocket* PeerListener::nextPendingConnection()
{
    QTcpSocket* const socket = QTcpServer::nextPendingConnection();
    pauseAccepting();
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

void PeerListener::onReadable()
{
    acceptWaiting();
}

int PeerListener::acceptWaiting()
{
    int taken = 0;
    while (taken < __acceptsPerTurn && notifier && notifier->isEnabled()) {
        int const descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            int const error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue; // that one is gone; the next may wait
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                notifier->setEnabled(false);
                errorLines.info(QStringLiteral("Port %1: accepting a connection failed (%2); "
                                               "accepting again in %3 ms")
                                    .arg(serverPort())
                                    .arg(QString::fromLocal8Bit(std::strerror(error)))
                                    .arg(__acceptPauseMs));
                resumeTimer.start();
            }
            return taken;
        }
        ++taken;
        if (admit(descriptor)) {
            emit newConnection();
        }
    }
    return taken;
}

bool PeerListener::admit(int descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(descriptor); // a socket that did not take it leaves it open
        return false;
    }
    if (!peers.admit(*socket, &refusedLines)) {
        delete socket;
        return false;
    }
    if (clientCount() >= cap) {
        fullLines.info(QStringLiteral("Closed connection from %1 on port %2: %3 clients are "
                                      "connected")
                           .arg(PeerAllowList::plain(socket->peerAddress()).toString())
                           .arg(socket->localPort())
                           .arg(cap));
        socket->abort();
        delete socket;
        return false;
    }
    admitted.append(socket);
    addPendingConnection(socket);
    return true;
}

void PeerListener::onResume()
{
    if (notifier) {
        notifier->setEnabled(true);
    }
}
