#pragma once

#include "ur_realtime_client_interface.h"

#include "repeatedlinelimiter.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <optional>
#include <vector>

class QTcpSocket;
class QTimer;

namespace UR {

// The common part of the realtime clients: the TCP socket, the receive
// buffer, the listeners and their callbacks, the default accessors and the
// script command lines. A concrete client decodes its message layout in
// `updateData` (see ur_realtime_client_3_2.h for the layouts).
//
// The receive buffer starts empty on every connection attempt, so that no
// byte of an earlier link is read as the start of a message, and it is
// emptied when a message declares a length that no message of the layout
// can have (the stream is then out of step; see decodeMessages).
//
// Defaults of the accessors a concrete client does not decode: NaN for a
// single value, 1.7976931348623157e308 for each element of a vector.
class RealTimeClientBase : public QObject, public virtual RealTimeClientInterface
{
    Q_OBJECT

public:
    static constexpr int __connectTimeoutMs = 2000;
    static constexpr int __connectHoldOffMs = 1000;
    // The longest message taken as a message: a few times the longest
    // layout. A longer declared length means the stream is out of step.
    static constexpr int __maxMessageLength = 4096;

    RealTimeClientBase();
    // Listeners are not called; the connection is closed.
    ~RealTimeClientBase() override;

    RealTimeClientBase(RealTimeClientBase const&) = delete;
    RealTimeClientBase& operator=(RealTimeClientBase const&) = delete;

    // Aborts any current connection, connects to host (a name or a dotted
    // address, UTF-8) and port and waits up to 2000 ms.
    bool connectToHost(const char* host, int port) override;
    bool beginConnectToHost(const char* host, int port) override;
    void disconnectFromHost() override;

    // How often the line of a connection out of step (a controller that
    // sends a foreign layout on every connection) is written at most: 10 s
    // unless set (tests shorten it).
    void setRepeatedLineInterval(std::chrono::milliseconds interval);

    double time() const override;
    Vector6 qTarget() const override;
    Vector6 qdTarget() const override;
    Vector6 qddTarget() const override;
    Vector6 currentsTarget() const override;
    Vector6 momentsTarget() const override;
    Vector6 qActual() const override;
    Vector6 qdActual() const override;
    Vector6 currentsActual() const override;
    Vector6 currentsControl() const override;
    Vector6 toolVectorActual() const override;
    Vector6 tcpSpeedActual() const override;
    Vector6 tcpForce() const override;
    Vector6 toolVectorTarget() const override;
    Vector6 tcpSpeedTarget() const override;
    double digitalInputBits() const override;
    Vector6 motorTemperatures() const override;
    double controllerTimer() const override;
    double robotMode() const override;
    Vector6 jointModes() const override;
    double safetyMode() const override;
    Vector3 toolAccelerometerValues() const override;
    double speedScaling() const override;
    double linearMomentumNorm() const override;
    double masterboardMainVoltage() const override;
    double masterboardRobotVoltage() const override;
    double masterboardRobotCurrents() const override;
    Vector6 actualJointVoltages() const override;
    double digitalOutputs() const override;
    double programState() const override;

    // The same listener may be added twice and is then called twice;
    // removeListener removes its first occurrence.
    void addListener(Listener* listener) override;
    void removeListener(Listener* listener) override;

    // "movel", "movej" and "set_tcp" command lines; a type other than Pose
    // or JointVector sends nothing, and nothing is sent without a connection.
    void moveL(const Vector6& values, ValueType type) override;
    void moveJ(const Vector6& values, ValueType type) override;
    void setTcp(const Vector6& pose) override;

    // Decodes the complete messages at the head of `buffer` and removes
    // them; called after every read.
    virtual void updateData(QByteArray& buffer) = 0;

    // The command line of a command, as it is sent: empty for an unknown
    // type.
    static QByteArray commandLine(const char* name, const Vector6& values, int type);
    // The name of a socket state in the state callback.
    static const char* stateName(int state);

    int bufferedByteCount() const { return buffer.size(); }
    // How often an implausible length emptied a buffer: 64 bits, as a
    // controller that sends a shorter layout clears each of its messages
    // (62.5 a second would overflow an int within 400 days).
    qint64 outOfStepCount() const { return outOfStepClears; }

protected:
    // The decoding steps shared by every layout: while the buffer holds at
    // least `decodeFrom` bytes, the message at its head (a signed 32-bit
    // big-endian length that counts itself, then the slots as big-endian
    // doubles) gives its first `slotCount` slots and leaves the buffer. A
    // message that has not fully arrived waits for the rest. A length below
    // the layout's own (4 + 8 x slotCount), zero or negative included, or
    // above __maxMessageLength empties the buffer. Returns the messages
    // decoded.
    int decodeMessages(QByteArray& buffer, double* target, int slotCount, int decodeFrom);
    static Vector6 sixSlots(const double* values, int first);

private slots:
    void socketConnected();
    void onReadyRead();
    void socketDisconnected();
    void socketError(QAbstractSocket::SocketError error);
    void socketStateChanged(QAbstractSocket::SocketState state);
    void connectAttemptExpired();

private:
    void startConnection(const char* host, int port);
    void sendCommand(const char* name, const Vector6& values, int type);
    template <typename Call>
    void notify(Call call);

    // The out-of-step line, once per connection and at most once an interval
    // over all of them, with the count of those left out.
    std::optional<RepeatedLineLimiter> outOfStepLines{std::in_place};

    QTcpSocket* socket;
    QByteArray buffer;
    std::vector<Listener*> listeners;
    QTimer* connectTimer;
    QElapsedTimer lastBackgroundAttempt;
    bool outOfStepLogged = false;
    qint64 outOfStepClears = 0;
};

} // namespace UR
