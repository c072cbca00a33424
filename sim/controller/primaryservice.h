#pragma once

#include "primaryencoder.h"
#include "service.h"

#include <QPointer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <vector>

class QTimer;

namespace controllersim {

// How the primary stand-in cuts its stream into writes.
enum class PrimaryDelivery
{
    Whole,      // each message in one write
    ByteByByte, // one byte per write, each write its own turn of the event loop
    TwoAndAHalf // writes of two and a half messages: messages straddle writes
};

// The controller's primary interface (TCP 30001), for any number of clients
// at once. Right after a client connects it gets a robot-state message with
// every sub-package, configuration data included; then every period all
// clients get the same again, with the time stamp advanced. Whatever a
// client sends (URScript text) is recorded, per client and byte for byte.
//
// Every field of the robot state is the test's to set. Faults are injected
// as raw bytes (see the encoder's WithLength forms and sub-package makers):
// they go out in stream order with the regular messages, through the same
// delivery mode.
class PrimaryService : public Service
{
    Q_OBJECT

public:
    static constexpr quint16 defaultPort = 30001;

    explicit PrimaryService(QHostAddress address, quint16 port = defaultPort);
    ~PrimaryService() override;

    PrimaryState state() const;
    void setState(PrimaryState const& state);
    // Changes the state in the service's thread, between two messages.
    void modifyState(std::function<void(PrimaryState&)> const& change);

    // Shorthands for the fields the programs rely on.
    void setRobotMode(std::uint8_t mode);
    void setProgramRunning(bool running);
    void setSpeedFraction(double fraction);
    void setSafetyMode(std::uint8_t mode);
    void setTcpPose(std::array<double, 6> const& pose);
    void setTcpOffset(std::array<double, 6> const& offset);
    void setDigitalWords(std::uint32_t inputs, std::uint32_t outputs);
    void setTeachButtonPressed(bool pressed);
    void setRobotType(std::int32_t type, std::int32_t subType);

    // Period of the robot-state messages; 0 stops them (the message at
    // connection still goes out). Default 100 ms.
    void setPeriodMs(int periodMs);
    void setDelivery(PrimaryDelivery delivery);

    // Sends to every open link, in stream order: a robot state now, a
    // program label message, or any bytes at all.
    void sendState();
    void sendProgramLabel(std::int32_t id, QByteArray const& label);
    void sendRaw(QByteArray const& bytes);

    // Bytes received from each client, in the order the clients connected.
    std::vector<QByteArray> scripts() const;
    // Called in the service's thread with each client's index (connection
    // order) and the bytes it sent, as they arrive.
    void setScriptObserver(std::function<void(int, QByteArray const&)> observer);
    // Robot-state messages made so far (each goes to every client).
    int statesSent() const;
    // Bytes the delivery mode still holds back, over all clients.
    int queuedBytes() const;

protected:
    void clientConnected(QTcpSocket* client) override;
    void clientData(QTcpSocket* client, QByteArray& pending) override;

private:
    struct Link
    {
        // The base may delete a link's socket without a signal (shutdown).
        QPointer<QTcpSocket> socket;
        int index = 0;     // connection order
        QByteArray queued; // not yet written
        bool pumping = false;
    };

    void onTick();
    void startTimer();
    QByteArray nextState();
    void queue(QTcpSocket* client, QByteArray const& bytes, int messageSize);
    void queueAll(QByteArray const& bytes);
    std::vector<QTcpSocket*> openLinks();
    void pump(QTcpSocket* client);

    PrimaryState current;
    PrimaryDelivery delivery = PrimaryDelivery::Whole;
    int periodMs = 100;
    QTimer* timer = nullptr;
    std::map<QTcpSocket*, Link> links;
    std::vector<QByteArray> received;
    std::function<void(int, QByteArray const&)> scriptObserver;
    int states = 0;
};

} // namespace controllersim
