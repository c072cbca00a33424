#pragma once

class QTcpSocket;

// What the kernel knows of a connection's peer that a QTcpSocket may not
// have seen yet: a socket that reads nothing (its read buffer bound is
// full, or no event loop has run since) learns of the peer's FIN or RST only
// at its next read.

// True when the socket holds no connection any more, or its peer has closed
// its end or reset the connection (POLLRDHUP, POLLHUP or POLLERR), whether
// or not bytes the peer sent before still wait unread. Nobody is there to
// read what is written to such a socket.
bool peerEndSeen(QTcpSocket const& socket);

// True when peerEndSeen() and the kernel holds nothing the peer sent that
// the socket has not read, nor does the socket: it sees the end at its next
// read (the same turn of the event loop or the next). One whose bytes still
// wait, in the kernel or in the socket, is still being served.
bool closedByPeer(QTcpSocket const& socket);
