// MoviraServer's answers to the front end: hand guiding on and off, the
// state, and the status line its status clients read. The mode, contact and
// re-orientation requests are in moviraservermodes.cpp, zeroing in
// moviraserverzeroing.cpp.

#include "moviraserver.h"

#include "outputonlyclient.h"
#include "peertext.h"

#include <QTcpSocket>

// ---------------------------------------------------------------------------
// Requests

void MoviraServer::onSetVeltra(QString const& request)
{
    if (initStage != NO_ERROR) {
        return;
    }
    if (request == QLatin1String("ON")) {
        if (state == READY) {
            setState(ON_START_RTDE);
        }
        return;
    }
    // Not ready yet (a sensor lost a tick ago, say): the readiness tests
    // decide, not "OFF".
    if (state == ON_INIT) {
        return;
    }
    // The request is a peer's text: the line's kind leaves it out.
    setState(
        ON_READY,
        QStringLiteral("hand guiding turned off (\"%1\" from a front-end or the free-drive button)")
            .arg(peerText(request)));
}

void MoviraServer::onGetState()
{
    emit replyMoviraState(QString::fromStdString(stateNames[std::size_t(state)]));
}

void MoviraServer::onSendVeltraFailedZeroError()
{
    if (reorientationOn) {
        setReorientationOff();
    }
}

void MoviraServer::onPrimaryClientDisconnected()
{
    errors.setBit(PRIMARY_CLIENT_ERROR);
    setState(ON_INIT, QStringLiteral("the primary link is down"));
}

// ---------------------------------------------------------------------------
// Status line

QByteArray MoviraServer::statusLine() const
{
    return QStringLiteral("{\"INIT_STAGE\": %1, \"STATE\": %2, \"CONTACT\": %3, \"MODE\": %4, "
                          "\"REORIENTATION\": %5, \"VISIBLE\": %6")
               .arg(int(initStage))
               .arg(state)
               .arg(contactOn ? 1 : 0)
               .arg(mode)
               .arg(reorientationOn ? 1 : 0)
               .arg(visible ? 1 : 0)
               .toUtf8() +
           "}\n";
}

void MoviraServer::writeStatusToSocket(QTcpSocket* socket)
{
    socket->write(statusLine());
}

void MoviraServer::onSocketStatusConnection()
{
    while (statusServer->hasPendingConnections()) {
        QTcpSocket* client = statusServer->nextPendingConnection();
        client->setParent(this);
        statusClients.append(client);
        // The status line is output only: what a client sends is dropped,
        // a bounded piece per pass, rather than piled up or copied.
        OutputOnlyClient::attach(client);
        writeStatusToSocket(client);
    }
}
