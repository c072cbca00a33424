#include "clientlistener.h"

#include "peertext.h"
#include "serverversion.h"

#include <QDebug>
#include <QStringList>
#include <QTcpSocket>

#include <vector>

namespace {

QStringList words(QString const& text)
{
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

// The commands of the table and the arguments each acts on.
struct TableCommand
{
    char const* command;
    QStringList arguments;
};

std::vector<TableCommand> const& commandTable()
{
    static QStringList const onOff = {QStringLiteral("ON"), QStringLiteral("OFF")};
    static std::vector<TableCommand> const table = {
        {"GET VERSION", {}},
        {"GET STATE", {}},
        {"SET VELTRA", onOff},
        {"SET ZERO", {}},
        {"SET MODE",
         {QStringLiteral("FREE"), QStringLiteral("TRANSLATION"), QStringLiteral("SCARA"),
          QStringLiteral("PLAN"), QStringLiteral("DOMINANTAXIS")}},
        {"SET REORIENTATION", onOff},
        {"SET CONTACT", onOff},
    };
    return table;
}

} // namespace

ClientListener::ClientListener(PeerAllowList allowList, QHostAddress listenAddress, quint16 port,
                               int repeatedLineIntervalMs)
    : CommunicationSocket(port, std::move(allowList), __maxClients, std::move(listenAddress),
                          repeatedLineIntervalMs),
      commandLines(repeatedLineIntervalMs), overlongLines(repeatedLineIntervalMs)
{
    // A timer, not a queued call: the event loop polls its sockets (the
    // robot program's link, the sensor stream) before the next pass.
    turnTimer.setSingleShot(true);
    turnTimer.setTimerType(Qt::PreciseTimer);
    turnTimer.setInterval(__passIntervalMs);
    connect(&turnTimer, &QTimer::timeout, this, &ClientListener::runWaitingTurns);
}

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

QString ClientListener::commandKind(QString const& command, QString const& argument)
{
    for (TableCommand const& known : commandTable()) {
        if (command == QLatin1String(known.command)) {
            return known.arguments.contains(argument) ? command + QLatin1Char(' ') + argument
                                                      : command;
        }
    }
    return QString();
}

void ClientListener::sendSetZeroResultToClients(bool success)
{
    QString const verdict =
        success ? QStringLiteral("SET ZERO DONE\n") : QStringLiteral("SET ZERO FAILED\n");
    broadcastToClients(verdict, verdict);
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
    // One kind per state: the server's own names, and a change is told at
    // once.
    QString const reply = QStringLiteral("GET STATE ") + state;
    writeQStringToSocket(reply + QLatin1Char('\n'), requester, reply);
}

void ClientListener::onReadyRead()
{
    auto* const socket = qobject_cast<QTcpSocket*>(sender());
    if (isClient(socket)) {
        serve(socket);
    }
}

void ClientListener::clientAdded(QTcpSocket* socket)
{
    // Bounded before its first read: no more of its bytes are buffered than
    // it may have waiting.
    socket->setReadBufferSize(__maxBufferedBytes);
    inputs.emplace(socket, Input());
}

void ClientListener::clientRemoved(QTcpSocket* socket)
{
    inputs.erase(socket);
    if (pendingStateRequester == socket) {
        pendingStateRequester = nullptr;
    }
}

void ClientListener::serve(QTcpSocket* socket)
{
    auto const found = inputs.find(socket);
    if (found == inputs.end()) {
        return; // not a client (any more)
    }
    if (found->second.serving || found->second.turnQueued) {
        // A command of this client runs an event loop, or its next turn is
        // queued: that turn takes the new bytes up.
        return;
    }
    found->second.serving = true;
    QPointer<QTcpSocket> const alive = socket;
    // Looked up again after every command: one may run an event loop in
    // which this client goes away, and its input with it (the socket is
    // deleted later, and a new client may get its address).
    auto const input = [&]() -> Input* {
        if (alive == nullptr || !isClient(alive)) {
            return nullptr;
        }
        auto const here = inputs.find(socket);
        return here == inputs.end() ? nullptr : &here->second;
    };
    int ran = 0;
    int read = 0;
    while (ran < __maxCommandsPerTurn) {
        Input* const in = input();
        if (in == nullptr) {
            return;
        }
        if (in->commands.empty()) {
            if (read >= __maxReadBytesPerTurn || socket->bytesAvailable() <= 0) {
                break;
            }
            int const taken = frameMore(socket, *in, __maxReadBytesPerTurn - read);
            if (taken <= 0) {
                break;
            }
            read += taken;
            continue;
        }
        if (!takeFromPassBudget()) {
            break; // other clients had this pass: the next turn goes on
        }
        QByteArray const command = std::move(in->commands.front());
        in->commands.pop_front();
        ++ran;
        runCommand(socket, command);
    }
    // The turn's last command may have dropped the client too.
    Input* const in = input();
    if (in == nullptr) {
        return;
    }
    in->serving = false;
    if (!in->commands.empty() || socket->bytesAvailable() > 0) {
        queueTurn(socket);
    }
}

void ClientListener::queueTurn(QTcpSocket* socket)
{
    auto const found = inputs.find(socket);
    if (found == inputs.end() || found->second.turnQueued) {
        return;
    }
    found->second.turnQueued = true;
    waitingTurns.push_back(socket);
    if (!turnTimer.isActive()) {
        turnTimer.start();
    }
}

void ClientListener::runWaitingTurns()
{
    // The event loop has served what else was ready since the last pass: a
    // new pass. Clients take their turns in the order they wait; one that
    // still has work waits again behind the others, and those the pass has
    // no room for keep their places for the next one.
    passCommands = 0;
    while (!waitingTurns.empty() && passCommands < __maxCommandsPerPass) {
        QPointer<QTcpSocket> const socket = waitingTurns.front();
        waitingTurns.pop_front();
        if (socket == nullptr || !isClient(socket)) {
            continue;
        }
        auto const found = inputs.find(socket);
        if (found == inputs.end()) {
            continue;
        }
        found->second.turnQueued = false;
        serve(socket);
    }
    if (!waitingTurns.empty() && !turnTimer.isActive()) {
        turnTimer.start();
    }
}

bool ClientListener::takeFromPassBudget()
{
    if (passCommands >= __maxCommandsPerPass) {
        return false;
    }
    ++passCommands;
    return true;
}

int ClientListener::frameMore(QTcpSocket* socket, Input& input, int maxBytes)
{
    QByteArray const bytes = socket->read(maxBytes);
    CommandLineFramer::Read read = input.framer.take(bytes, socket->bytesAvailable() > 0);
    QString const peer = read.overlongLine ? socket->peerAddress().toString() : QString();
    if (read.overlongLine) {
        overlongLines.info(
            peer, QStringLiteral("ClientListener: line of more than %1 bytes from %2 dropped up "
                                 "to its line feed")
                      .arg(__maxLineLength)
                      .arg(peer));
    }
    for (QByteArray& command : read.commands) {
        input.commands.push_back(std::move(command));
    }
    return bytes.size();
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
    ++takenCommands;
    QString const text = commandText(bytes);
    QString const command = getMessageCommand(text);
    QString const argument = getMessageArgument(text);
    QString const kind = commandKind(command, argument);
    commandLines.info(kind,
                      QStringLiteral("ClientListener::onReadyRead message: ") + peerText(text));

    // The server's slot may run an event loop in which this client goes
    // away; it then gets no reply.
    QPointer<QTcpSocket> const sender = socket;
    auto reply = [&](QString const& answer) { writeQStringToSocket(answer, sender.data(), kind); };
    auto const done = [&text] { return text + QStringLiteral(" DONE\n"); };
    if (command == QLatin1String("GET VERSION")) {
        reply(text + QStringLiteral(" MVX-") + ServerVersion::text() + QLatin1Char('\n'));
    } else if (command == QLatin1String("GET STATE")) {
        pendingStateRequester = socket;
        emit getState();
        pendingStateRequester = nullptr; // an answer comes during the signal or never
    } else if (command == QLatin1String("SET VELTRA")) {
        emit setVeltra(argument);
        reply(done());
    } else if (command == QLatin1String("SET ZERO")) {
        emit setZero();
    } else if (command == QLatin1String("SET MODE")) {
        emit setMode(argument);
        reply(done());
    } else if (command == QLatin1String("SET REORIENTATION")) {
        emit setReorient(argument);
        reply(done());
    } else if (command == QLatin1String("SET CONTACT")) {
        emit setContact(argument);
        reply(done());
    }
}
