#include "servermessagesender.h"

ServerMessageSender::ServerMessageSender(PeerAllowList allowList, QHostAddress listenAddress,
                                         quint16 port)
    : CommunicationSocket(port, std::move(allowList), __maxClients, std::move(listenAddress))
{}

void ServerMessageSender::onSendVeltraFailedZeroError()
{
    broadcastToClients(QStringLiteral("ZERO ERROR VELTRA START\n"));
}

void ServerMessageSender::onReleasedWithVeltraControlOff()
{
    broadcastToClients(QStringLiteral("DOUBLECLICK RELEASED WITH VELTRA OFF\n"));
}
