#pragma once

#include "vectorxd.h"

#include <string>

namespace UR {

// A client of the robot controller's realtime interface (TCP 30003): it
// keeps the values of the latest state message and sends script command
// lines. Users see the client only through this interface; the factory
// (ur_realtime_client_factory.h) makes the one that fits a controller
// version. Values are returned as the controller sent them.
class RealTimeClientInterface
{
public:
    // Callbacks of a client, called in the client's thread. The text
    // pointers are valid during the call only.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void connected() = 0;
        virtual void dataUpdated() = 0;
        virtual void disconnected() = 0;
        virtual void socketError(const char* text) = 0;
        virtual void socketStateChange(const char* stateName) = 0;
    };

    // How the six values of a command line are written.
    enum ValueType
    {
        Pose = 0,       // p[...]: a pose
        JointVector = 1 // [...]: joint values
    };

    using Vector6 = fundamentals::VectorXd<double, 6>;
    using Vector3 = fundamentals::Vector3d<double>;

    virtual ~RealTimeClientInterface() = default;

    virtual std::string version() const = 0;
    // Connects and waits up to 2000 ms; true when connected.
    virtual bool connectToHost(const char* host, int port) = 0;
    virtual void disconnectFromHost() = 0;

    virtual double time() const = 0;
    virtual Vector6 qTarget() const = 0;
    virtual Vector6 qdTarget() const = 0;
    virtual Vector6 qddTarget() const = 0;
    virtual Vector6 currentsTarget() const = 0;
    virtual Vector6 momentsTarget() const = 0;
    virtual Vector6 qActual() const = 0;
    virtual Vector6 qdActual() const = 0;
    virtual Vector6 currentsActual() const = 0;
    virtual Vector6 currentsControl() const = 0;
    virtual Vector6 toolVectorActual() const = 0;
    virtual Vector6 tcpSpeedActual() const = 0;
    virtual Vector6 tcpForce() const = 0;
    virtual Vector6 toolVectorTarget() const = 0;
    virtual Vector6 tcpSpeedTarget() const = 0;
    virtual double digitalInputBits() const = 0;
    virtual Vector6 motorTemperatures() const = 0;
    virtual double controllerTimer() const = 0;
    virtual double robotMode() const = 0;
    virtual Vector6 jointModes() const = 0;
    virtual double safetyMode() const = 0;
    virtual Vector3 toolAccelerometerValues() const = 0;
    virtual double speedScaling() const = 0;
    virtual double linearMomentumNorm() const = 0;
    virtual double masterboardMainVoltage() const = 0;
    virtual double masterboardRobotVoltage() const = 0;
    virtual double masterboardRobotCurrents() const = 0;
    virtual Vector6 actualJointVoltages() const = 0;
    virtual double digitalOutputs() const = 0;
    virtual double programState() const = 0;

    virtual void addListener(Listener* listener) = 0;
    virtual void removeListener(Listener* listener) = 0;

    virtual void moveL(const Vector6& values, ValueType type) = 0;
    virtual void moveJ(const Vector6& values, ValueType type) = 0;
    virtual void setTcp(const Vector6& pose) = 0;

    // Starts a connection and returns at once; the listeners hear the
    // outcome (connected(), or an error and the state going back to
    // unconnected). Nothing is started while an attempt is under way, while
    // connected, or sooner than 1000 ms after the previous attempt began;
    // an attempt still unanswered after 2000 ms is abandoned. True when an
    // attempt was started. Meant for a caller's periodic tick, which
    // connectToHost would block for up to 2000 ms.
    virtual bool beginConnectToHost(const char* host, int port) = 0;
};

} // namespace UR
