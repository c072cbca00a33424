#include "pendinginput.h"

#include <QTcpSocket>

#include <poll.h>

void fetchPendingInput(QTcpSocket& socket)
{
    if (socket.state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // Asked of the kernel first: a wait that finds nothing would record a
    // time-out as the socket's error.
    pollfd readable{int(socket.socketDescriptor()), POLLIN, 0};
    if (::poll(&readable, 1, 0) != 1 || (readable.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
    }
    // Readable now, so the wait reads without waiting (bytes, or the end of
    // the connection) and returns.
    socket.waitForReadyRead(0);
}
