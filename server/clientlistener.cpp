#include "clientlistener.h"

#include "serverversion.h"

#include <QDebug>
#include <QStringList>
#include <QTcpSocket>

namespace {

QStringList words(QString const& text)
{
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

} // namespace

ClientListener::ClientListener(PeerAllowList allowList, QHostAddress listenAddress, quint16 port)
    : CommunicationSocket(port, std::move(allowList), __maxClients, std::move(listenAddress))
{}

ClientListener::~ClientListener() = default;

QString ClientListener::getMessageCommand(QString const& text)
{
    QStringList const parts = words(text);
    return parts.size() >= 2 ? parts[0] + QLatin1Char(' ') + parts[1] : QString();
}

QString ClientListener::getMessageArgument(QString const& text)
{
    QStringList const parts = words(text);
    return parts.size() >= 3 ? parts[2] : QString();
}

void ClientListener::sendSetZeroResultToClients(bool success)
{
    broadcastToClients(success ? QStringLiteral("SET ZERO DONE\n")
                               : QStringLiteral("SET ZERO FAILED\n"));
}

void ClientListener::sendMoviraState(QString state)
{
    QTcpSocket* const requester = pendingStateRequester;
    pendingStateRequester = nullptr;
    if (requester == nullptr) {
        qInfo().noquote() << "ClientListener: state" << state
                          << "not sent, no GET STATE is pending";
        return;
    }
    writeQStringToSocket(QStringLiteral("GET STATE ") + state + QLatin1Char('\n'), requester);
}

void ClientListener::onReadyRead()
{
    QPointer<QTcpSocket> const socket = qobject_cast<QTcpSocket*>(sender());
    // The server's slots may run nested event loops, during which Qt does
    // not announce this socket's arrivals again: take them up here.
    while (socket != nullptr && isClient(socket) && socket->bytesAvailable() > 0) {
        takeRead(socket, socket->readAll());
    }
}

void ClientListener::clientRemoved(QTcpSocket* socket)
{
    lines.erase(socket);
    if (pendingStateRequester == socket) {
        pendingStateRequester = nullptr;
    }
}

void ClientListener::takeRead(QTcpSocket* socket, QByteArray const& bytes)
{
    // Settle the framing first: the commands may run event loops in which
    // this client goes away, and its framer with it.
    CommandLineFramer::Read const read = lines[socket].take(bytes);
    if (read.overlongLine) {
        qInfo().noquote() << "ClientListener: line of more than" << __maxLineLength << "bytes from"
                          << socket->peerAddress().toString() << "dropped up to its line feed";
    }
    QPointer<QTcpSocket> const alive = socket;
    for (QByteArray const& command : read.commands) {
        if (alive == nullptr || !isClient(alive)) {
            return;
        }
        runCommand(alive, command);
    }
}

QString ClientListener::commandText(QByteArray const& bytes)
{
    int const nul = bytes.indexOf('\0');
    QString text = QString::fromUtf8(nul >= 0 ? bytes.left(nul) : bytes).toUpper();
    text.remove(QLatin1Char('\n'));
    return text;
}

void ClientListener::runCommand(QTcpSocket* socket, QByteArray const& bytes)
{
    QString const text = commandText(bytes);
    QString const command = getMessageCommand(text);
    QString const argument = getMessageArgument(text);
    qInfo().noquote() << "ClientListener::onReadyRead message:" << text;

    // The server's slot may run an event loop in which this client goes
    // away; it then gets no reply.
    QPointer<QTcpSocket> const sender = socket;
    auto reply = [&](QString const& answer) { writeQStringToSocket(answer, sender.data()); };
    QString const done = text + QStringLiteral(" DONE\n");
    if (command == QLatin1String("GET VERSION")) {
        reply(text + QStringLiteral(" MVX-") + ServerVersion::text() + QLatin1Char('\n'));
    } else if (command == QLatin1String("GET STATE")) {
        pendingStateRequester = socket;
        emit getState();
        pendingStateRequester = nullptr; // an answer comes during the signal or never
    } else if (command == QLatin1String("SET VELTRA")) {
        emit setVeltra(argument);
        reply(done);
    } else if (command == QLatin1String("SET ZERO")) {
        emit setZero();
    } else if (command == QLatin1String("SET MODE")) {
        emit setMode(argument);
        reply(done);
    } else if (command == QLatin1String("SET REORIENTATION")) {
        emit setReorient(argument);
        reply(done);
    } else if (command == QLatin1String("SET CONTACT")) {
        emit setContact(argument);
        reply(done);
    }
}
