#pragma once

#include "commandlineframer.h"
#include "communicationsocket.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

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
class ClientListener : public CommunicationSocket
{
    Q_OBJECT

public:
    explicit ClientListener(PeerAllowList allowList, QHostAddress listenAddress = QHostAddress::Any,
                            quint16 port = __clientListenerPort);
    ~ClientListener() override;

    static QString getMessageCommand(QString const& text);
    static QString getMessageArgument(QString const& text);
    // The text of one command: its bytes up to the first NUL as UTF-8, upper
    // case, line feeds removed.
    static QString commandText(QByteArray const& bytes);

    static constexpr quint16 __clientListenerPort = 63355;
    // Command clients connected at a time (front-ends and tools).
    static constexpr int __maxClients = 32;
    // Longest line kept across reads.
    static constexpr int __maxLineLength = CommandLineFramer::__maxLineLength;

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
    void clientRemoved(QTcpSocket* socket) override;

private:
    // One read of a client: splits it into commands and runs them.
    void takeRead(QTcpSocket* socket, QByteArray const& bytes);
    void runCommand(QTcpSocket* socket, QByteArray const& bytes);

    std::map<QTcpSocket*, CommandLineFramer> lines;
    QPointer<QTcpSocket> pendingStateRequester;
};
