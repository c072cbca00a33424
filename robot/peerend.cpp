/*
 * Asks the kernel, with a zero-timeout poll, whether a socket's peer has closed or reset the
 * connection, and, for closedByPeer, whether received bytes still wait unread.
 */
#include "peerend.h"

#include <QTcpSocket>

#include <poll.h>
#include <sys/ioctl.h>

namespace {

enum class PeerEnd
{
    Open,
    Seen,
    NoConnection, // no descriptor, or one the kernel does not know
};

PeerEnd peerEnd(QTcpSocket const& socket)
{
    int const descriptor = int(socket.socketDescriptor());
    if (descriptor < 0) {
        return PeerEnd::NoConnection;
    }
    pollfd p{descriptor, POLLRDHUP, 0};
    // A timeout of 0 returns at once; no event or a failed poll counts as open.
    if (::poll(&p, 1, 0) != 1) {
        return PeerEnd::Open;
    }
    if ((p.revents & POLLNVAL) != 0) {
        return PeerEnd::NoConnection;
    }
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? PeerEnd::Seen : PeerEnd::Open;
}

} // namespace

bool peerEndSeen(QTcpSocket const& socket)
{
    return peerEnd(socket) != PeerEnd::Open;
}

bool closedByPeer(QTcpSocket const& socket)
{
    if (socket.bytesAvailable() > 0) {
        return false;
    }
    switch (peerEnd(socket)) {
    case PeerEnd::Open:
        return false;
    case PeerEnd::NoConnection:
        return true;
    case PeerEnd::Seen:
        break;
    }
    int waiting = 0;
    // FIONREAD counts bytes waiting in the kernel; a failed ioctl answers false.
    return ::ioctl(int(socket.socketDescriptor()), FIONREAD, &waiting) == 0 && waiting == 0;
}
