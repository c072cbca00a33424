#pragma once

#include "commandlineframer.h"
#include "communicationsocket.h"
#include "repeatedlinelimiter.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <deque>
#include <map>

class QTcpSocket;

// The command socket of the front-end (TCP 63355). A client sends text
// commands; each is turned into a signal for the server and answered.
//
// Framing: see CommandLineFramer (a line feed ends a command; a read with
// none while nothing is kept is one command by itself; a line longer than
// __maxLineLength is dropped up to its line feed, with a log line).
//
// One command: the bytes up to the first NUL, decoded as UTF-8, upper-cased,
// line feeds removed (carriage returns stay). Split at every single space:
// words 1 and 2 are the command, word 3 the argument, further words are
// ignored. "Text" below is the whole upper-cased command.
//
//   "GET VERSION"       reply text + " MVX-1.2.0\n"
//   "GET STATE"         getState(); the server answers through sendMoviraState:
//                       "GET STATE <state>\n"
//   "SET VELTRA"        setVeltra(argument); reply text + " DONE\n"
//   "SET ZERO"          setZero(); the verdict goes later to every client
//   "SET MODE"          setMode(argument); reply text + " DONE\n"
//   "SET REORIENTATION" setReorient(argument); reply text + " DONE\n"
//   "SET CONTACT"       setContact(argument); reply text + " DONE\n"
//
// Anything else gets no reply. Signals are meant for direct connections: the
// server's slot runs before the reply is written; a client that goes away
// meanwhile gets no reply.
//
// Flow. One turn of the event loop runs at most __maxCommandsPerTurn
// commands of one client, read from at most __maxReadBytesPerTurn of its
// bytes, and at most __maxCommandsPerPass commands of all clients together;
// what remains is taken up on a later turn (the listener queues that turn
// itself), in the order sent, clients taking turns, so that a client that floods the port
// never holds up the robot program's link, the sensor stream or the tick.
// A client's bytes not yet taken wait in its socket, at most
// __maxBufferedBytes of them from its admission on; beyond that TCP holds the
// sender back.
//
// Log. Each command is logged as "ClientListener::onReadyRead message:"
// and its text cut to 200 characters (peerText), and its reply as the
// base's write line. A line that repeats is written the first time, then at
// most once every `repeatedLineIntervalMs` with the count of those left out
// (RepeatedLineLimiter), each kind on its own: a command of the table with
// one of its own arguments (commandKind: "SET MODE FREE", "GET STATE"), and
// its reply; other text shares one kind; an over-long line is bounded per
// peer address. So what peers send never decides how large the log grows,
// and a new command is still told at once.
class ClientListener : public CommunicationSocket
{
    Q_OBJECT

public:
    explicit ClientListener(PeerAllowList allowList, QHostAddress listenAddress = QHostAddress::Any,
                            quint16 port = __clientListenerPort,
                            int repeatedLineIntervalMs = __repeatedLineIntervalMs);
    ~ClientListener() override;

    static QString getMessageCommand(QString const& text);
    static QString getMessageArgument(QString const& text);
    // The text of one command: its bytes up to the first NUL as UTF-8, upper
    // case, line feeds removed.
    static QString commandText(QByteArray const& bytes);
    // The kind of a command for the bound of its log lines: the command of
    // the table, with its argument when that is one the command knows; the
    // empty text for anything else. Never more of the text than that.
    static QString commandKind(QString const& command, QString const& argument);

    // Commands run since construction (every framed command, answered or
    // not), for diagnostics and tests.
    quint64 commandsTaken() const { return takenCommands; }
    // Clients whose input is kept: one for each connected client.
    std::size_t inputsKept() const { return inputs.size(); }

    static constexpr quint16 __clientListenerPort = 63355;
    // Command clients connected at a time (front-ends and tools).
    static constexpr int __maxClients = 32;
    // Longest line kept across reads.
    static constexpr int __maxLineLength = CommandLineFramer::__maxLineLength;
    // Work of one client in one turn of the event loop.
    static constexpr int __maxCommandsPerTurn = 8;
    // Work of all clients together in one pass of the event loop: many
    // clients flooding at once hold the loop no longer than two do.
    static constexpr int __maxCommandsPerPass = 16;
    // Clients that wait get their next pass this long after the last.
    static constexpr int __passIntervalMs = 1;
    static constexpr int __maxReadBytesPerTurn = 4096;
    // Bytes of one client buffered before they are taken.
    static constexpr qint64 __maxBufferedBytes = 64 * 1024;

signals:
    void setVeltra(QString state);
    void setContact(QString state);
    void setMode(QString mode);
    void setReorient(QString state);
    void setZero();
    void getState();

public slots:
    // "SET ZERO DONE\n" or "SET ZERO FAILED\n" to every client.
    void sendSetZeroResultToClients(bool success);
    // "GET STATE <state>\n" to the client whose "GET STATE" is being
    // answered; nothing (a log line) when none is.
    void sendMoviraState(QString state);

protected slots:
    void onReadyRead() override;

protected:
    void clientAdded(QTcpSocket* socket) override;
    void clientRemoved(QTcpSocket* socket) override;

private:
    // What one client sent and the listener has not run yet.
    struct Input
    {
        CommandLineFramer framer;
        std::deque<QByteArray> commands; // framed, not run yet, in the order sent
        bool serving = false;            // a turn of this client runs
        bool turnQueued = false;         // a later turn is queued
    };

    // One turn of a client: runs its framed commands and frames more of its
    // bytes, within the bounds; queues the next turn when work remains.
    void serve(QTcpSocket* socket);
    void queueTurn(QTcpSocket* socket);
    // Turns of the clients that wait, oldest first; a new pass.
    void runWaitingTurns();
    // True when one more command may run in this pass.
    bool takeFromPassBudget();
    // Frames up to `maxBytes` of the client's buffered bytes; the bytes taken.
    int frameMore(QTcpSocket* socket, Input& input, int maxBytes);
    void runCommand(QTcpSocket* socket, QByteArray const& bytes);

    std::map<QTcpSocket*, Input> inputs;
    QPointer<QTcpSocket> pendingStateRequester;
    quint64 takenCommands = 0;
    int passCommands = 0;
    std::deque<QPointer<QTcpSocket>> waitingTurns;
    QTimer turnTimer;
    RepeatedLineLimiter commandLines;
    RepeatedLineLimiter overlongLines;
};
