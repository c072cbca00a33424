#pragma once

#include "screw.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QtGlobal>

#include <array>
#include <vector>

// The server's reader of the sensor driver's wrench stream (TCP 63351), one
// model class per sensor model (ForceSensorKR110, ForceSensorKR220), which
// differ only in how the six streamed numbers map onto the wrench axes.
//
// Stream format (the driver writes it, see the driver's server): frames of
// six decimal numbers in parentheses, separated by blank, comma, blank, with
// nothing between frames, for example
//   (1.250000 , -0.500000 , 12.000000 , 0.010000 , 0.000000 , -0.123000)
// Each number is an optional "-", one or more digits, ".", one or more
// digits: no "+", no exponent, no comma as decimal point; a frame with any
// other number or separator is no frame. Numbers are read with "." as the
// decimal point whatever the process locale. This file's implementation is
// the one place that decodes the format.
//
// Each read takes every byte the socket holds (up to a NUL byte, if any),
// joined behind the tail kept from the read before, and delivers the last
// complete frame in it: older frames of the same read are dropped. What
// follows the last complete frame, from its last "(" on, is kept as the tail
// for the next read, so that a frame split across reads is delivered once,
// when its end arrives; a tail longer than __maxTailBytes cannot be the start
// of a frame the driver writes and is dropped.
class ForceSensorInterface : public QObject
{
    Q_OBJECT

public:
    // The driver's stream port.
    static constexpr quint16 __streamPort = 63351;
    // Milliseconds connectSensor waits for the connection, then for data.
    static constexpr int __connectWaitMs = 500;
    static constexpr int __firstDataWaitMs = 500;
    // Longest tail kept between reads.
    static constexpr int __maxTailBytes = 1024;

    // Creates the socket (no parent) and links its readyRead to onReadyRead
    // and its disconnected to this object's disconnected.
    ForceSensorInterface();
    // Blocks the socket's signals and deletes it later, so that the object
    // may be destroyed from a slot of the socket's own disconnected().
    ~ForceSensorInterface() override;

    ForceSensorInterface(ForceSensorInterface const&) = delete;
    ForceSensorInterface& operator=(ForceSensorInterface const&) = delete;

    // Force dead-zone radius of the model, N.
    virtual double forceDeadzone() const = 0;
    // Torque dead-zone radius of the model, Nm.
    virtual double torqueDeadzone() const = 0;
    // Reads what the socket holds and returns the six wrench values (force
    // in N, torque in Nm, in the model's axes) of the last complete frame,
    // or an empty vector.
    virtual std::vector<double> readSensor() = 0;

    // Drops any current connection, connects to the address (host name or IP
    // text, copied: the pointer is not kept) on `port`, waits up to 500 ms
    // for the connection and then up to 500 ms for the first bytes; true when
    // bytes arrived. The bytes are read inside the wait, before the caller
    // has linked newData: a complete first frame is stored (getWrench) but
    // no receiver hears of it. A null or empty address gives false.
    bool connectSensor(const char* address, quint16 port = __streamPort);

    // Takes in what the kernel already holds for the socket, without
    // waiting, the way its bytes arrive: a complete frame is stored and
    // announced (newData) before this returns, a stream found closed is
    // announced (disconnected); a receiver of either may delete this object,
    // as on an arrival. For a caller about to judge the stream silent after
    // its thread was held.
    void fetchPendingInput();

    // Clears the new-reading flag and returns the last stored wrench.
    Eigen::Wrench& getWrench();
    bool hasNewReading() const { return newReading; }

    // The driver's "GET FWV" reply, stored by the attach sequence.
    void setFirmwareVersion(const QString& version);
    QString const& firmwareVersion() const { return firmware; }

    // Bytes kept from the last read for the next one.
    int tailSize() const { return tail.size(); }

signals:
    void newData();
    void disconnected();

public slots:
    // Stores the values of readSensor, sets the new-reading flag and emits
    // newData; a read without a complete frame does nothing.
    void onReadyRead();

protected:
    using Frame = std::array<double, 6>;
    // Reads the socket and finds the last complete frame of the joined text;
    // true with its six numbers in stream order.
    bool readLastFrame(Frame& frame);
    // The same for the bytes of one read handed in (readLastFrame passes
    // what the socket holds): the seam the stream's fuzz target feeds.
    bool takeLastFrame(char const* data, int size, Frame& frame);

    QTcpSocket* socket;

private:
    bool newReading = false;
    Eigen::Wrench wrench;
    QString firmware;
    QByteArray tail;
};

// Parses one stream frame at the start of [begin, end): true with its six
// numbers and `frameEnd` just after its ")". Exposed for the stream's tests
// and fuzzing.
bool parseForceSensorFrame(char const* begin, char const* end, std::array<double, 6>& values,
                           char const*& frameEnd);
