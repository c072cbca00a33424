/*
 * Caps the read buffer of a socket whose client only sends, and throws away whatever arrives there
 * on each readyRead.
 */
#include "outputonlyclient.h"

#include <QTcpSocket>

void OutputOnlyClient::attach(QTcpSocket* socket)
{
    socket->setReadBufferSize(__bytesPerPass);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { drop(socket); });
}

void OutputOnlyClient::drop(QTcpSocket* socket)
{
    if (socket->readBufferSize() != __bytesPerPass) {
        socket->setReadBufferSize(__bytesPerPass);
    }
    socket->skip(socket->bytesAvailable());
}
