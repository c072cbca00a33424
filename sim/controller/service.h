#pragma once

#include "threadcall.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <map>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace controllersim {

// How a service meets a client that connects.
enum class ConnectionMode
{
    Accepting,      // listens, accepts and speaks its protocol
    Refusing,       // nothing listens: a connect is refused at once
    AcceptAndClose, // accepts, then closes the link at once without a word
    AcceptSilent,   // accepts and never sends anything; what it gets is read and ignored
    NeverAccept     // a listener whose queue is full: a connect is never answered and times out
};

// When the replies of a service go out. Applies to replies only, not to the
// greeting or other unasked data.
struct ReplyTiming
{
    int delayMs = 0;    // wait before a reply is sent
    int splitAt = 0;    // above 0: the first splitAt bytes go out, the rest ...
    int splitGapMs = 0; // ... this much later
};

// One TCP service of the controller stand-in on its own address and port.
// It lives in the stand-in's thread, so it keeps serving while a client
// blocks the test's thread; every public operation may be called from any
// thread and runs in the service's thread while the caller waits for it.
class Service : public QObject
{
    Q_OBJECT

public:
    Service(QHostAddress address, quint16 port);
    ~Service() override;

    QHostAddress address() const { return listenAddress; }
    quint16 port() const { return listenPort; }

    // Switches how clients are met; true when the mode could be set up (the
    // address and port could be bound). Open links stay as they are.
    bool setMode(ConnectionMode mode);
    ConnectionMode mode() const;

    void setReplyTiming(ReplyTiming timing);

    // Links accepted since the service was made, and links open now.
    int acceptedCount() const;
    int openClientCount() const;
    // Closes every open link.
    void dropClients();
    // Sends bytes unasked, at once, to every open link.
    void sendToClients(QByteArray const& bytes);
    // Every byte received from any client so far.
    QByteArray received() const;

    // Stops listening and closes every link; called before the thread ends.
    void shutdown();

protected:
    // Runs when a client connected in mode Accepting.
    virtual void clientConnected(QTcpSocket* client) = 0;
    // Runs when bytes came from a client in mode Accepting: `pending` holds
    // what this client sent and the service has not consumed yet; the
    // service removes what it consumed.
    virtual void clientData(QTcpSocket* client, QByteArray& pending) = 0;

    // Sends bytes `delayMs` from now (at once for 0); bytes of a link that is
    // gone by then are dropped.
    void sendLater(QTcpSocket* client, QByteArray const& bytes, int delayMs);
    // Sends a reply as the reply timing says.
    void sendReply(QTcpSocket* client, QByteArray const& bytes);

    // Runs `f` in the service's thread and returns its result.
    template <typename F>
    auto inServiceThread(F f) const -> decltype(f())
    {
        return callInThreadOf(this, std::move(f));
    }

private:
    void applyMode(ConnectionMode newMode, bool& ok);
    void onNewConnection();
    void onClientReadable(QTcpSocket* client);
    void onClientGone(QTcpSocket* client);
    void closeListeners();
    bool listenBlocked();

    QHostAddress listenAddress;
    quint16 listenPort;
    ConnectionMode currentMode = ConnectionMode::Refusing;
    ReplyTiming timing;
    QTcpServer* server = nullptr;
    // NeverAccept: the listening socket, and the links that fill its queue.
    int blockedListener = -1;
    std::vector<int> queueFillers;
    std::map<QTcpSocket*, QByteArray> clients;
    int accepted = 0;
    QByteArray receivedBytes;
};

} // namespace controllersim
