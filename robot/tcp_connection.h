#pragma once

#include "iconnection.h"
#include "quitrequest.h"
#include "repeatedlinelimiter.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

// Waits in a nested event loop until `sender` emits `signal` (or one of
// `more`) or `timeout` has passed; a time-out of zero or less waits without
// limit. Returns true when the time-out ended the wait, false when a signal
// did. A wait that the program's quit ended, or that began after it
// (fundamentals::QuitRequest), reports a time-out too: what was waited for
// did not come, and the caller abandons what it was doing.
template <typename Sender, typename Signal, typename... More>
bool qWaitForSignalWhileProcessingEvents(Sender const* sender, Signal signal,
                                         std::chrono::milliseconds timeout, More... more)
{
    QEventLoop loop;
    auto const ownEnd = [&loop] { loop.exit(fundamentals::QuitRequest::ownEnd); };
    QObject::connect(sender, signal, &loop, ownEnd);
    (QObject::connect(sender, more, &loop, ownEnd), ...);
    if (timeout.count() <= 0) {
        return !fundamentals::QuitRequest::runNestedLoop(loop);
    }
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early, cutting a wait short.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, ownEnd);
    timer.start(timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count()));
    if (!fundamentals::QuitRequest::runNestedLoop(loop)) {
        return true;
    }
    return !timer.isActive();
}

// TCP client link to one of the robot controller's services: a blocking
// connect with a time-out that sets the keep-alive options, optional
// reconnection every 5000 ms after a loss or a failed connect, blocking reads
// and writes with a time-out, variants that wait in a nested event loop, and
// an information log line for every connection event. Log lines end in the
// peer's host, ":" and port.
//
// connectSocket, read and write block the calling thread without running
// its event loop; the asynchronous variants run a nested event loop, so
// slots (this object's included) may run before they return.
//
// The periodic reconnection does not block: each attempt starts connecting
// and returns; the event loop completes it (keep-alive options, "Reconnection
// succeeds to" line, retries stopped, then the socket's connected() for the
// owners), and an attempt still pending after `timeout` is abandoned. So a
// link that is down never stalls the thread that serves the robot; only the
// explicit connectSocket waits.
//
// An outage does not decide how much the link logs: the socket's error and
// state lines are bounded per link and per kind (the error, the state) by a
// RepeatedLineLimiter, written the first time and then once an interval
// (10 s) with the count of those left out, and a reconnection attempt that
// follows a failed one writes only its failure's line (the states it passes
// through are the same every time). So a service that stays down costs one
// line an interval; a new cause (refused, then unanswered, then another
// error) is told at once, and so is the reconnection when it comes. The
// loss ("QTcpSocket onDisconnected") and the reconnection ("Reconnection
// succeeds to") are bounded the same way, each a kind of its own: a service
// that accepts and then closes, over and over, costs one line of each an
// interval. So do the lines of an explicit connectSocket
// ("TcpConnection::connect(", "Connect success to socket to", "Unable du
// connect to socket"), each a kind of its own, for a caller that retries,
// and the time-out, write-failure and lost-link lines of reads and writes,
// each a kind per operation, for a controller that accepts and then stays
// silent or closes while requests keep coming.
class TcpConnection : public QTcpSocket, public virtual IConnection
{
    Q_OBJECT

public:
    explicit TcpConnection(QObject* parent = nullptr);
    ~TcpConnection() override;

    // Drops a current link, connects to host:port and waits up to `timeout`.
    bool connectSocket(std::string const& host, int port);

    // Only stores the flag: it is read when a loss is reported.
    void setAutoReconnection(bool on) override;

    // All bytes available (now, or the first to arrive within `timeout`),
    // up to the first NUL byte. `out` is unchanged when nothing came.
    bool read(std::string& out);
    bool asynchronousRead(std::string& out);

    // One line up to and including its "\n" (up to a NUL byte within it),
    // gathered from as many arrivals as it takes within `timeout`; bytes
    // after the line stay buffered. On a time-out `out` holds the part of a
    // line that did arrive (empty when none) and the result is false.
    bool asynchronousReadLine(std::string& out);

    // Sends the text up to its first NUL byte and waits until it is written.
    bool write(std::string const& text);
    bool asynchronousWrite(std::string const& text);
    // Queues the text (up to its first NUL) and returns without waiting:
    // false only when the socket refuses it.
    bool writeWithoutWaiting(std::string const& text);

    // Throws away every received byte not yet read: those buffered here and
    // those already waiting in the system's socket. Does not wait.
    void discardPendingInput();

    std::chrono::milliseconds timeout{500};

    static constexpr int __reconnectIntervalMs = 5000;

    // The time between reconnection attempts, __reconnectIntervalMs unless
    // set (tests shorten it). Setting it while retries run restarts their
    // period.
    void setReconnectionInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds reconnectionInterval() const;

    // The interval of the bounded error and state lines, 10 s unless set
    // (tests shorten it); setting it starts their counts again.
    void setRepeatedLineInterval(std::chrono::milliseconds interval);

    // Writes `line` when a line of its kind (of this host and port) may be
    // written now, with the count of those left out. The link's owner bounds
    // the lines it writes on every connection here too.
    void logRepeatable(QString const& kind, QString const& line);

signals:
    void noConnection();

private slots:
    void onError(QAbstractSocket::SocketError socketError);
    void onStateChanged(QAbstractSocket::SocketState socketState);
    void onDisconnected();
    void onReconnect();

private:
    void setupSocketDescriptor();
    // Reports the link lost ("QTcpSocket onDisconnected", bounded as a line
    // of `kind`) and retries or signals noConnection().
    void reportLoss(QString const& kind);
    void startConnecting();
    // Runs first on every connected(): completes a reconnection attempt.
    void onAttemptConnected();
    void abandonAttempt();
    bool waitConnected();
    int blockingWaitMs() const;

    // Hands text up to its first NUL to the socket; a refusal is logged.
    enum class Queued
    {
        Failed,
        Nothing,
        Bytes
    };
    Queued queueText(std::string const& text);
    // The line for a link that is down when a read or write waited on it.
    void logLostDuring(char const* what);

    std::string host = "127.0.0.1";
    int port = 0;
    QTimer reconnectTimer;
    // Bounds one reconnection attempt to `timeout`.
    QTimer attemptTimer;
    bool reconnecting = false;
    bool autoReconnection = false;
    // Counts the losses reported, so that a connect whose link was already
    // reported lost while it waited does not report it a second time.
    std::uint32_t lossesReported = 0;

    // "<text> <value> <host> : <port>" ("<text> <host> : <port>" without a
    // value), as the link's lines read.
    QString lineOf(char const* text, QString const& value = QString()) const;
    std::optional<RepeatedLineLimiter> repeatedLines{std::in_place};
    // The last connect attempt failed (and no link came since): the next
    // reconnection attempt is told by its failure alone.
    bool lastAttemptFailed = false;
    // An unanswered attempt is being given up: its state line is that
    // failure's, a cause of its own.
    bool abandoning = false;
};
