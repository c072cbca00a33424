#include "service.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace controllersim {

namespace {

// Poll time that tells a link answered by the kernel from one held back
// because the listener's queue is full.
constexpr int kQueueProbeMs = 200;
// Links tried at most while filling a listener's queue.
constexpr int kMaxQueueFillers = 8;

} // namespace

Service::Service(QHostAddress address, quint16 port)
    : QObject(nullptr), listenAddress(address), listenPort(port)
{}

Service::~Service()
{
    // Runs in the service's thread (the stand-in deletes its services there).
    closeListeners();
    // Each link is disconnected from this object before abort, so the disconnected signal cannot
    // reach onClientGone during destruction; the links are this object's children (set in
    // onNewConnection) and are deleted along with it.
    for (auto& entry : clients) {
        entry.first->disconnect(this);
        entry.first->abort();
    }
    clients.clear();
}

void Service::shutdown()
{
    inServiceThread([this] {
        closeListeners();
        // The links are copied and the map cleared before any abort, so a disconnected signal
        // finds no entry and nothing is deleted twice; unlike dropClients, the links are deleted
        // here at once.
        std::vector<QTcpSocket*> open;
        for (auto& entry : clients) {
            open.push_back(entry.first);
        }
        clients.clear();
        for (QTcpSocket* client : open) {
            client->disconnect(this);
            client->abort();
            delete client;
        }
    });
}

bool Service::setMode(ConnectionMode newMode)
{
    return inServiceThread([this, newMode] {
        bool ok = false;
        // applyMode sets `ok` in every branch of its switch.
        applyMode(newMode, ok);
        return ok;
    });
}

ConnectionMode Service::mode() const
{
    return inServiceThread([this] { return currentMode; });
}

void Service::setReplyTiming(ReplyTiming newTiming)
{
    inServiceThread([this, newTiming] { timing = newTiming; });
}

int Service::acceptedCount() const
{
    return inServiceThread([this] { return accepted; });
}

int Service::openClientCount() const
{
    return inServiceThread([this] { return static_cast<int>(clients.size()); });
}

QByteArray Service::received() const
{
    return inServiceThread([this] { return receivedBytes; });
}

void Service::dropClients()
{
    inServiceThread([this] {
        // disconnectFromHost can emit disconnected at once when nothing is left to write, and
        // onClientGone would then erase from `clients` mid-loop; iterating a copy avoids that.
        std::vector<QTcpSocket*> open;
        for (auto& entry : clients) {
            open.push_back(entry.first);
        }
        for (QTcpSocket* client : open) {
            client->disconnectFromHost();
        }
    });
}

void Service::sendToClients(QByteArray const& bytes)
{
    inServiceThread([this, bytes] {
        for (auto& entry : clients) {
            entry.first->write(bytes);
        }
    });
}

void Service::applyMode(ConnectionMode newMode, bool& ok)
{
    // The old listener goes first so the port is free to bind again.
    closeListeners();
    currentMode = newMode;
    switch (newMode) {
    case ConnectionMode::Refusing:
        // Nothing listens, so the kernel refuses a connect straight away.
        ok = true;
        break;
    case ConnectionMode::NeverAccept:
        ok = listenBlocked();
        break;
    case ConnectionMode::Accepting:
    case ConnectionMode::AcceptAndClose:
    case ConnectionMode::AcceptSilent:
        server = new QTcpServer(this);
        connect(server, &QTcpServer::newConnection, this, &Service::onNewConnection);
        ok = server->listen(listenAddress, listenPort);
        break;
    }
    // On failure any half-built listener is closed and the mode falls back to Refusing, so mode()
    // reports only a mode that is actually in place.
    if (!ok) {
        closeListeners();
        currentMode = ConnectionMode::Refusing;
    }
}

void Service::closeListeners()
{
    if (server != nullptr) {
        server->close();
        delete server;
        server = nullptr;
    }
    for (int filler : queueFillers) {
        ::close(filler);
    }
    queueFillers.clear();
    if (blockedListener >= 0) {
        ::close(blockedListener);
        blockedListener = -1;
    }
}

// A listening socket with a backlog of 0 whose queue is then filled with
// links of our own that nobody accepts: the kernel drops every further
// connection request, so a client's connect stays unanswered until its own
// time-out (a refusal would come back at once instead).
bool Service::listenBlocked()
{
    // Only IPv4 is supported, since the socket address is built as sockaddr_in.
    if (listenAddress.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(listenPort);
    where.sin_addr.s_addr = htonl(listenAddress.toIPv4Address());

    blockedListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (blockedListener < 0) {
        return false;
    }
    // SO_REUSEADDR lets the port be bound again right after an earlier listener on it was closed.
    int const reuse = 1;
    (void)::setsockopt(blockedListener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(blockedListener, reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0 ||
        ::listen(blockedListener, 0) != 0) {
        return false;
    }
    // Each filler connects without blocking; one whose handshake completes within kQueueProbeMs
    // was queued by the kernel, and the first one that does not shows the queue is full.
    for (int i = 0; i < kMaxQueueFillers; ++i) {
        int const filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0) {
            return false;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect.
        if (::connect(filler, reinterpret_cast<sockaddr const*>(&where), sizeof where) != 0 &&
            errno != EINPROGRESS) {
            ::close(filler);
            return false;
        }
        pollfd probe{filler, POLLOUT, 0};
        int const ready = ::poll(&probe, 1, kQueueProbeMs);
        int error = 0;
        socklen_t length = sizeof error;
        (void)::getsockopt(filler, SOL_SOCKET, SO_ERROR, &error, &length);
        if (ready == 1 && (probe.revents & POLLOUT) != 0 && error == 0) {
            queueFillers.push_back(filler);
            continue;
        }
        // Not answered: the queue is full.
        ::close(filler);
        // Success needs at least one queued filler; if even the first one is not answered, the
        // listener is not working as expected.
        return !queueFillers.empty();
    }
    // If all kMaxQueueFillers links were queued, the queue was never shown to be full, so the mode
    // fails.
    return false;
}

void Service::onNewConnection()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (server != nullptr && server->hasPendingConnections()) {
        QTcpSocket* client = server->nextPendingConnection();
        // Links outlive the listener (a mode change closes only that).
        client->setParent(this);
        ++accepted;
        // Such a link counts as accepted but never enters `clients`; it deletes itself once its
        // close completes.
        if (currentMode == ConnectionMode::AcceptAndClose) {
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            client->disconnectFromHost();
            continue;
        }
        // operator[] creates the link's entry with an empty pending buffer.
        clients[client];
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onClientReadable(client); });
        connect(client, &QTcpSocket::disconnected, this, [this, client] { onClientGone(client); });
        if (currentMode == ConnectionMode::Accepting) {
            clientConnected(client);
        } else {
            // Silent: mark the link so that what it sends is only recorded.
            client->setProperty("controllersim.silent", true);
        }
    }
}

void Service::onClientReadable(QTcpSocket* client)
{
    // Bytes from links no longer tracked, for example after shutdown, are ignored.
    auto found = clients.find(client);
    if (found == clients.end()) {
        return;
    }
    QByteArray const data = client->readAll();
    // Every byte is recorded, including those from silent links.
    receivedBytes += data;
    if (client->property("controllersim.silent").toBool()) {
        return;
    }
    // The handler may close the link, which removes its entry: work on a copy.
    QByteArray pending = found->second + data;
    clientData(client, pending);
    // The lookup is repeated because closing the link inside clientData erases its entry and
    // invalidates `found`; bytes left for a closed link are dropped.
    found = clients.find(client);
    if (found != clients.end()) {
        found->second = pending;
    }
}

void Service::onClientGone(QTcpSocket* client)
{
    // The erase check keeps a link from being deleted twice when shutdown already cleared and
    // deleted it.
    if (clients.erase(client) > 0) {
        client->deleteLater();
    }
}

void Service::sendLater(QTcpSocket* client, QByteArray const& bytes, int delayMs)
{
    if (delayMs <= 0) {
        if (client->state() == QAbstractSocket::ConnectedState) {
            client->write(bytes);
        }
        return;
    }
    // The timer is the link's child: it dies with the link.
    auto* timer = new QTimer(client);
    timer->setSingleShot(true);
    // With the link as context object, the lambda never runs once the link is destroyed; the timer
    // deletes itself after firing.
    connect(timer, &QTimer::timeout, client, [client, bytes, timer] {
        if (client->state() == QAbstractSocket::ConnectedState) {
            client->write(bytes);
        }
        timer->deleteLater();
    });
    timer->start(delayMs);
}

void Service::sendReply(QTcpSocket* client, QByteArray const& bytes)
{
    // A split needs 0 < splitAt < size, otherwise the reply goes whole. Example: {0, 4, 150} with
    // "Failed to execute: stop\n" sends "Fail" at once and the remaining 20 bytes 150 ms later,
    // because the second delay is delayMs + splitGapMs counted from now.
    if (timing.splitAt > 0 && timing.splitAt < bytes.size()) {
        sendLater(client, bytes.left(timing.splitAt), timing.delayMs);
        sendLater(client, bytes.mid(timing.splitAt), timing.delayMs + timing.splitGapMs);
        return;
    }
    sendLater(client, bytes, timing.delayMs);
}

} // namespace controllersim
