/*
 * Accepts a port's connections by hand: a read notifier on the QTcpServer's descriptor runs
 * acceptWaiting, which pulls a batch of descriptors with accept4 and passes each to admit. admit
 * checks a live peer, the allow-list and the cap in that order; an admitted socket waits in
 * pending until taken and stays in admitted until clientCount finds it gone.
 */
#include "peerlistener.h"

#include "peerend.h"

#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

PeerListener::PeerListener(PeerAllowList allowList, int maxClients, QObject* parent)
    : QObject(parent), peers(std::move(allowList)), cap(maxClients)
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
    if (!tcp.listen(address, port)) {
        return false;
    }
    // Qt's accepting stays off; this object accepts.
    tcp.pauseAccepting();
    // The notifier exists only after a successful listen; Read activity on a listening descriptor
    // means a connection waits.
    notifier = std::make_unique<QSocketNotifier>(tcp.socketDescriptor(), QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &PeerListener::onReadable);
    return true;
}

void PeerListener::close()
{
    notifier.reset();
    resumeTimer.stop();
    tcp.close();
    // As a QTcpServer does: the admitted clients nobody took go with the port.
    for (QPointer<QTcpSocket> const& socket : pending) {
        // Entries already deleted elsewhere are null here, and deleting null does nothing.
        delete socket.data();
    }
    pending.clear();
}

bool PeerListener::hasPendingConnections() const
{
    for (QPointer<QTcpSocket> const& socket : pending) {
        if (!socket.isNull()) {
            return true;
        }
    }
    return false;
}

QTcpSocket* PeerListener::nextPendingConnection()
{
    while (!pending.isEmpty()) {
        if (QTcpSocket* const socket = pending.takeFirst()) {
            return socket;
        }
    }
    return nullptr;
}

int PeerListener::clientCount()
{
    for (auto it = admitted.begin(); it != admitted.end();) {
        // Counting prunes as it goes, so a place frees once a client is found closed, deleted or
        // ended by its peer.
        if (it->isNull() || (*it)->state() == QAbstractSocket::UnconnectedState ||
            closedByPeer(**it)) {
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
    // The notifier checks end the batch when a newConnection handler closes the port or an error
    // pauses it.
    while (taken < __acceptsPerTurn && notifier && notifier->isEnabled()) {
        int const descriptor =
            ::accept4(int(tcp.socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            int const error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue; // that one is gone; the next may wait
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                // Disabling keeps a still-readable port from waking the loop again and again; the
                // limiter key carries errno, so each error is thinned on its own.
                notifier->setEnabled(false);
                repeatedLines->info(QStringLiteral("accept failed %1").arg(error),
                                    QStringLiteral("Port %1: accepting a connection failed (%2); "
                                                   "accepting again in %3 ms")
                                        .arg(serverPort())
                                        .arg(QString::fromLocal8Bit(std::strerror(error)))
                                        .arg(__acceptPauseMs));
                resumeTimer.start();
            }
            // EAGAIN or EWOULDBLOCK: the kernel's queue is empty, nothing to pause.
            return taken;
        }
        ++taken;
        // Refused and closed connections count too, so a flood of foreign peers still ends the
        // batch at __acceptsPerTurn.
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
    if (socket->peerAddress().isNull()) {
        // Reset before it was taken (the system no longer knows its peer):
        // nobody to refuse or to serve.
        repeatedLines->info(QStringLiteral("gone"),
                            QStringLiteral("Port %1: a connection closed by its peer before it "
                                           "was accepted")
                                .arg(serverPort()));
        socket->abort();
        delete socket;
        return false;
    }
    // The allow-list aborts a refused socket; deleting it stays here.
    if (!peers.admit(*socket, &*refusedLines)) {
        delete socket;
        return false;
    }
    // Counted before appending: with cap 2 and two live clients, a third is closed.
    if (clientCount() >= cap) {
        QString const peer = PeerAllowList::plain(socket->peerAddress()).toString();
        repeatedLines->info(QStringLiteral("full ") + peer,
                            QStringLiteral("Closed connection from %1 on port %2: %3 clients are "
                                           "connected")
                                .arg(peer)
                                .arg(socket->localPort())
                                .arg(cap));
        socket->abort();
        delete socket;
        return false;
    }
    // One socket, two lists: takers empty pending, while admitted keeps it counted afterwards.
    admitted.append(socket);
    pending.append(socket);
    return true;
}

void PeerListener::setRepeatedLineInterval(std::chrono::milliseconds interval)
{
    // emplace replaces both limiters, so their counts start again.
    refusedLines.emplace(interval.count());
    repeatedLines.emplace(interval.count());
}

void PeerListener::onResume()
{
    if (notifier) {
        notifier->setEnabled(true);
    }
}
