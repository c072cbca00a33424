#pragma once

#include "repeatedlinelimiter.h"

#include <QList>
#include <QObject>
#include <QTimer>

class PeerListener;
class QTcpSocket;

// Which connection to the robot-program port is the robot program's link.
// The listener (PeerListener) admits only the robot's peers and keeps its
// cap of __maxClients; this class takes every connection it admits at once
// and decides:
//
// - One connection is the link. One that comes while the link is held
//   waits, with no more than one request buffered (at most
//   __maxWaitingLinks wait; a newer one closes the oldest).
// - When the link closes, the newest waiting connection whose peer is still
//   there takes it (one whose peer closed or reset its end is gone, even
//   with its request unread: peerEndSeen()); the older ones belong to
//   earlier programs and are closed.
// - A link that has gone silenceMs without an answered request (the
//   program's own watchdog has ended any program behind it) gives way to
//   the newest waiting connection, or, with none waiting, to the next one
//   that comes. A program that ends on its watchdog about then is not cut
//   short while nothing else wants the link.
// - Before a robot program is sent, closeEarlierLinks() closes the link and
//   every waiting connection, and those the kernel has completed and the
//   listener not taken yet: only a connection made after the send is served.
//
// The parent is the link's user: it connects to the link's signals when
// linkTaken() announces it and serves its requests. A connection closed
// here is cut from this object and from the parent first, so that its end
// reaches neither; the user tells linkClosed() when the link's peer went and
// answerSent() after each answer that left.
//
// The sockets are children of this object. Single thread (the event loop's).
class ProgramLink : public QObject
{
    Q_OBJECT

public:
    // `repeatedLineIntervalMs`: the line of a silent link that a newer
    // connection takes, which a peer can make a few times a second, and the
    // line of the earlier links each send of the program closes, which a
    // front-end that turns hand guiding on and off repeats, are each written
    // the first time, then at most once in each such interval, with the
    // count of those left out.
    ProgramLink(PeerListener* listener, int silenceMs, QObject* parent = nullptr,
                int repeatedLineIntervalMs = 10000);
    ~ProgramLink() override;

    // The link, or null.
    QTcpSocket* link() const { return held; }
    // Connections that wait for the link.
    int waitingCount() const { return waiting.size(); }
    // The link has gone silenceMs without an answer: the next connection
    // takes it.
    bool isStale() const { return held != nullptr && !silence.isActive(); }

    // The listener announced connections: every pending one is taken; the
    // newest becomes the link when there is none or the held one is stale.
    void connectionsArrived();
    // The link's peer went: the newest waiting connection takes it.
    void linkClosed();
    // An answer has left on the link: its silence counts from now.
    void answerSent();
    // Closes the link and every waiting or pending connection; returns how
    // many were closed (a log line, bounded as above, tells when any were).
    int closeEarlierLinks();

    // Connections that wait at most.
    static constexpr int __maxWaitingLinks = 8;
    // Connections of the port at a time: the link, the ones that wait and
    // the newest, which takes the place of the oldest waiting one.
    static constexpr int __maxClients = 1 + __maxWaitingLinks + 1;

signals:
    // `socket` is the link now (a link held before was closed); the user
    // connects to it here. Bytes its peer sent while it waited may already
    // be buffered in it.
    void linkTaken(QTcpSocket* socket);

private:
    void onSilent();
    void holdPending();
    void takeNewest();
    void drop(QTcpSocket* socket);

    PeerListener* const listener;
    int const silenceMs;
    QTcpSocket* held = nullptr;
    // Admitted connections that came while the link was held, oldest first.
    QList<QTcpSocket*> waiting;
    // Runs from the link's start and from each answer that left: once it
    // has expired, the link is no running program's.
    QTimer silence;
    RepeatedLineLimiter takenOverLines;
    RepeatedLineLimiter earlierLinkLines;
};
