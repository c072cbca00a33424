#pragma once

#include "communicationsocket.h"

// The event socket of the front-end (TCP 63357): two fixed event lines to
// every connected client. What clients send is read and dropped. Each event's
// write lines are bounded as the base's, one kind per event.
class ServerMessageSender : public CommunicationSocket
{
    Q_OBJECT

public:
    explicit ServerMessageSender(PeerAllowList allowList,
                                 QHostAddress listenAddress = QHostAddress::Any,
                                 quint16 port = __messageListenerPort,
                                 int repeatedLineIntervalMs = __repeatedLineIntervalMs);

    static constexpr quint16 __messageListenerPort = 63357;
    // Event clients connected at a time.
    static constexpr int __maxClients = 32;

public slots:
    // "ZERO ERROR VELTRA START\n": the wrench did not become acceptable in
    // time after a start.
    void onSendVeltraFailedZeroError();
    // "DOUBLECLICK RELEASED WITH VELTRA OFF\n": the free-drive button was
    // released after a double click that never brought hand guiding up.
    void onReleasedWithVeltraControlOff();
};
