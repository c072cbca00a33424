#include "programlink.h"

#include "peerend.h"
#include "peerlistener.h"
#include "robotprogramframecodec.h"

#include <QDebug>
#include <QSignalBlocker>
#include <QTcpSocket>

ProgramLink::ProgramLink(PeerListener* port, int silence_, QObject* parent,
                         int repeatedLineIntervalMs)
    : QObject(parent), listener(port), silenceMs(silence_), takenOverLines(repeatedLineIntervalMs),
      earlierLinkLines(repeatedLineIntervalMs)
{
    silence.setSingleShot(true);
    silence.setTimerType(Qt::PreciseTimer); // never before the program's watchdog
    silence.setInterval(silenceMs);
    connect(&silence, &QTimer::timeout, this, &ProgramLink::onSilent);
}

ProgramLink::~ProgramLink()
{
    // Closed without telling anyone: the user goes with this object or
    // before it.
    if (held != nullptr) {
        held->disconnect(this);
        if (parent() != nullptr) {
            held->disconnect(parent());
        }
        delete held;
        held = nullptr;
    }
}

void ProgramLink::connectionsArrived()
{
    holdPending();
    if (held == nullptr || isStale()) {
        takeNewest();
    }
}

void ProgramLink::onSilent()
{
    // With no connection waiting the link stays until one comes: a program
    // that ends on its own watchdog about now is not cut short.
    holdPending();
    if (!waiting.isEmpty()) {
        takeNewest();
    }
}

void ProgramLink::answerSent()
{
    silence.start();
}

int ProgramLink::closeEarlierLinks()
{
    // Connections the kernel has completed and the listener not taken yet
    // are earlier ones too: taken without the new-connection notification,
    // so that none becomes the link. Bounded: each round takes what the
    // listener holds at most.
    {
        QSignalBlocker const quiet(listener);
        for (int round = 0; round < 4 && listener->acceptWaiting() > 0; ++round) {
            holdPending();
        }
    }
    holdPending();
    int closed = 0;
    for (QTcpSocket* socket : waiting) {
        drop(socket);
        ++closed;
    }
    waiting.clear();
    if (held != nullptr) {
        drop(held);
        held = nullptr;
        ++closed;
    }
    silence.stop();
    if (closed > 0) {
        earlierLinkLines.info(
            QStringLiteral("earlier links closed"),
            QStringLiteral("Sending the robot program: %1 earlier program link(s) closed")
                .arg(closed));
    }
    return closed;
}

void ProgramLink::holdPending()
{
    // Taken at once whatever the link does: a connection left in the
    // listener would buffer everything its peer sends.
    while (listener->hasPendingConnections()) {
        QTcpSocket* socket = listener->nextPendingConnection();
        if (socket == nullptr) {
            break;
        }
        socket->setParent(this);
        socket->setReadBufferSize(RobotProgramFrameCodec::__requestSize);
        waiting.append(socket);
        if (waiting.size() > __maxWaitingLinks) {
            QTcpSocket* oldest = waiting.takeFirst();
            oldest->abort();
            oldest->deleteLater();
        }
    }
}

void ProgramLink::takeNewest()
{
    holdPending();
    QTcpSocket* chosen = nullptr;
    for (QTcpSocket* socket : waiting) {
        // Gone when its peer has closed or reset its end, whatever it sent
        // before: nobody would read the answer. A waiting connection whose
        // request fills its read bound reads no more, so its own state never
        // shows that end; the kernel's does.
        if (socket->state() != QAbstractSocket::ConnectedState || peerEndSeen(*socket)) {
            drop(socket);
            continue;
        }
        if (chosen != nullptr) {
            // An older program's link that waited: stale.
            drop(chosen);
        }
        chosen = socket;
    }
    waiting.clear();
    if (chosen == nullptr) {
        return;
    }
    chosen->setReadBufferSize(0);
    if (held != nullptr) {
        // Held, and unanswered for longer than any program waits.
        takenOverLines.info(QStringLiteral("taken over"),
                            QStringLiteral("Robot program link unanswered for %1 ms: closed, a "
                                           "newer connection takes it")
                                .arg(silenceMs));
        drop(held);
    }
    held = chosen;
    // The link is one small request and one small answer per servo period:
    // an answer goes out as it is written, never held back for coalescing.
    held->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    silence.start();
    emit linkTaken(held);
}

void ProgramLink::linkClosed()
{
    if (held != nullptr) {
        held->disconnect(this);
        if (parent() != nullptr) {
            held->disconnect(parent());
        }
        held->deleteLater();
        held = nullptr;
    }
    silence.stop();
    // Connections that came while the link was held wait: the newest live
    // one is the program that runs now.
    takeNewest();
}

void ProgramLink::drop(QTcpSocket* socket)
{
    socket->disconnect(this);
    if (parent() != nullptr) {
        socket->disconnect(parent());
    }
    socket->abort();
    socket->deleteLater();
}
