/*
 * Sends each of two fixed, newline-terminated event lines to the connected clients through the
 * base's broadcast; listening, the client limit and the interval come from the constructor
 * arguments passed on to CommunicationSocket.
 */
#include "servermessagesender.h"

ServerMessageSender::ServerMessageSender(PeerAllowList allowList, QHostAddress listenAddress,
                                         quint16 port, int repeatedLineIntervalMs)
    : CommunicationSocket(port, std::move(allowList), __maxClients, std::move(listenAddress),
                          repeatedLineIntervalMs)
{}

void ServerMessageSender::onSendVeltraFailedZeroError()
{
    QString const event = QStringLiteral("ZERO ERROR VELTRA START\n");
    broadcastToClients(event, event);
}

void ServerMessageSender::onReleasedWithVeltraControlOff()
{
    QString const event = QStringLiteral("DOUBLECLICK RELEASED WITH VELTRA OFF\n");
    broadcastToClients(event, event);
}
