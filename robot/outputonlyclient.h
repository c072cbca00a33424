#pragma once

#include <QtGlobal>

class QTcpSocket;

// A client of a port that only sends (a status line, an event or wrench
// stream): what it writes means nothing. Its bytes are dropped as they come,
// at most __bytesPerPass in one pass of the event loop and without being
// copied, so that a client flooding the port neither makes the program
// allocate what it sends nor holds up the program's own timers; the kernel
// holds the rest back from the sender.
class OutputOnlyClient
{
public:
    static constexpr qint64 __bytesPerPass = 64 * 1024;

    // Bounds what the socket takes in one pass and drops it on readyRead().
    static void attach(QTcpSocket* socket);
    // Drops what arrived; the readyRead() handler of such a client (it bounds
    // the socket's read buffer too, for a socket not attached at its accept).
    static void drop(QTcpSocket* socket);
};
