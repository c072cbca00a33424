#pragma once

#include "ur_realtime_client_interface.h"

#include <QObject>

namespace UR {

// Tells whether a realtime client is connected: the flag follows the
// client's connected() and disconnected() callbacks; false at first.
class RealTimeClientListener : public QObject, public RealTimeClientInterface::Listener
{
    Q_OBJECT

public:
    explicit RealTimeClientListener(QObject* parent = nullptr) : QObject(parent) {}

    void connected() override { connectedFlag = true; }
    void dataUpdated() override {}
    void disconnected() override { connectedFlag = false; }
    void socketError(const char*) override {}
    void socketStateChange(const char*) override {}

    bool isRealtimeClientConnected() const { return connectedFlag; }

private:
    bool connectedFlag = false;
};

} // namespace UR
