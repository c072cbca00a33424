#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QThread>

#include <array>
#include <memory>
#include <mutex>

namespace sensordriversim {

using Wrench = std::array<double, 6>;

class StreamService;

// Stand-in for the sensor driver's two server ports as the hand-guiding
// server sees them, on one address, ports given to the constructor:
//
// - Command port (63350): raw text without terminator or framing. What a
//   client sends is gathered per client; every keyword found in it is
//   answered and removed (upper or lower case), the rest waits (at most
//   1 KiB is kept). "GET FWV" answers the firmware text, whose third
//   character is the sensor model ("FT2-1.4.0" for model 2, "UNKNOWN" with
//   no sensor); "SET ZRO" answers "ACK" and, after the zero delay (0 by
//   default), takes the current wrench as the new zero of the stream.
// - Stream port (63351): from connect on, a line every period (6 ms), the
//   wrench less its zero, each value printed as "%f" does, separated by
//   " , " inside parentheses, lines back to back without separator:
//   "(1.250000 , -0.500000 , 12.000000 , 0.010000 , 0.000000 , -0.123000)".
//   The stream can be paused, its clients closed, each line split across two
//   writes, two lines put in one write, and raw bytes sent in stream order.
//
// The stand-in formats its lines with its own code and shares nothing with
// the server's reader. It runs in a thread of its own, so a client that
// blocks its thread in a connect or read wait is still served. Every
// operation may be called from any thread; those that send return once the
// bytes are written to the sockets.
class SensorDriverStandIn
{
public:
    static constexpr quint16 kDefaultCommandPort = 63350;
    static constexpr quint16 kDefaultStreamPort = 63351;
    static constexpr int kDefaultPeriodMs = 6;
    static constexpr int kMaxCommandBuffer = 1024;

    explicit SensorDriverStandIn(QHostAddress address, quint16 commandPort = kDefaultCommandPort,
                                 quint16 streamPort = kDefaultStreamPort);
    ~SensorDriverStandIn();

    SensorDriverStandIn(SensorDriverStandIn const&) = delete;
    SensorDriverStandIn& operator=(SensorDriverStandIn const&) = delete;

    // Whether both ports listen.
    bool started() const { return startedOk; }
    QHostAddress address() const { return where; }
    quint16 commandPort() const { return commandPortNumber; }
    quint16 streamPort() const { return streamPortNumber; }

    // Command port.
    // The "GET FWV" reply of a sensor of `model` (1 or 2; any other value
    // gives "UNKNOWN").
    static QByteArray firmwareTextForModel(int model);
    void setModel(int model);
    void setFirmwareText(QByteArray text);
    void setZeroDelayMs(int ms);
    // The keywords answered so far, in order, as received.
    QList<QByteArray> commands() const;
    int commandClientCount() const;

    // Stream port.
    void setWrench(Wrench const& wrench);
    // The wrench the stream carries now: the wrench less the zero.
    Wrench streamedWrench() const;
    void setPeriodMs(int ms);
    // Paused: no periodic lines; raw bytes still go out. Once the call
    // returns, no further periodic line is written.
    void setPaused(bool paused);
    // 0: each line in one write; n > 0: the first n bytes of each line, then
    // the rest in a second write `gapMs` later.
    void setSplitFrames(int splitAt, int gapMs = 2);
    // Each periodic write holds two lines: the one before and the new one.
    void setTwoFramesPerWrite(bool on);
    // Writes the bytes to every stream client in one write, now.
    void sendRaw(QByteArray bytes);
    // Closes every stream client's connection.
    void closeStreamClients();
    int streamClientCount() const;
    // Periodic lines written so far (to all clients together).
    long framesSent() const;

    // The stand-in's own line encoder.
    static QByteArray formatFrame(Wrench const& values);

private:
    friend class StreamService;
    struct Settings
    {
        QByteArray firmware = firmwareTextForModel(2);
        int zeroDelayMs = 0;
        Wrench wrench{};
        Wrench zero{};
        int periodMs = kDefaultPeriodMs;
        bool paused = false;
        int splitAt = 0;
        int gapMs = 2;
        bool twoFramesPerWrite = false;
        QList<QByteArray> commands;
        int commandClients = 0;
        int streamClients = 0;
        long framesSent = 0;
    };
    template <typename F>
    void inThread(F&& f);

    QHostAddress where;
    quint16 commandPortNumber;
    quint16 streamPortNumber;
    QThread thread;
    QObject context; // lives in the thread
    StreamService* service = nullptr;
    bool startedOk = false;
    mutable std::mutex mutex;
    Settings settings;
};

} // namespace sensordriversim
