#pragma once

#include "repeatedlinelimiter.h"
#include "serialmodbus.h"
#include "streamdecoder.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <chrono>
#include <functional>
#include <optional>

// A serial port as the system lists it: its name ("ttyUSB0"), which the
// search filters on, hands to the port check as "/dev/<name>" and reports
// by getName(), and the location to open (normally "/dev/<name>").
struct SerialPortEntry
{
    QString name;
    QString location;
};
using SerialPortLister = std::function<QVector<SerialPortEntry>()>;

// The serial ports of the system (QSerialPortInfo), in its order.
QVector<SerialPortEntry> systemSerialPorts();

// The driver's model of the force-torque sensor (Modbus slave 9): finds it
// among the USB serial ports and works out its baud rate, reads its
// identity, starts, decodes, watches and stops its stream, and runs tool
// calibration, the tool-mass read and the restart into its bootloader.
//
// Many operations wait with the event loop turning (Modbus transactions,
// the stop procedure, calibration steps), so other slots run meanwhile;
// others block the thread (pauses between Modbus attempts, around baud
// changes, in the stop procedure, the port checks).
class Sensor : public QObject
{
    Q_OBJECT

public:
    // Tool-calibration step codes, sent in the low byte of register 411.
    enum calib_context_t
    {
        CALIB_TOOL_STEP_1 = 6,
        CALIB_TOOL_STEP_2 = 7,
        CALIB_TOOL_STEP_3 = 8
    };
    Q_ENUM(calib_context_t)

    explicit Sensor(QObject* parent = nullptr);
    // `lister` gives the ports to search, `checkProgram` is started as
    // "<checkProgram> /dev/<name>" for each candidate (exit code 0: busy).
    Sensor(SerialPortLister lister, QString checkProgram = QStringLiteral("./fuser"),
           QObject* parent = nullptr);
    ~Sensor() override;

    bool connectToDevice();
    bool connectToDevice(QString portName);
    void disconnectFromDevice();
    bool isConnected() const;
    QString getName() const;
    int getBaudrate() const;
    QVector<QString> getCOMPorts() const;
    bool isComPortAvailable(int exitCode) const;
    bool stopStream();
    bool setBaudrate(int baud);
    QString getType();
    QString getFirmwareVersion();
    QString getSerialNumber();
    int getProdYear();

    bool startStreamForceMoments();
    void readStreamForceMoments();
    bool stopStreamForcesMoments();
    bool isNewStreamDataAvailable() const;
    QVector<float> getAllForcesMomentsCompensated();
    QVector<float> getAllForcesMomentsNotCompensated();
    void setTimeoutTimeEnabled(bool enabled);
    // Whether the stream watchdog runs.
    bool isTimeoutTimeEnabled() const { return timeoutTimer.isActive(); }
    bool calibrateTool(Sensor::calib_context_t step);
    QVector<float> getToolMass();
    bool resetToBootloader();
    bool detectBootloader(int retries);

    // How often each line of the port checks ("command : ...", "port
    // appended: ...") is written at most: 10 s unless set (tests shorten it).
    void setRepeatedLineInterval(std::chrono::milliseconds interval);
    // How long a port check may run: __portCheckTimeoutMs unless set (tests
    // shorten it).
    void setPortCheckTimeout(std::chrono::milliseconds timeout);

    static constexpr unsigned char __slaveAddress = 9;
    static constexpr int __streamTimeoutMs = 500;
    // A port check that has not ended by then counts the port as busy.
    static constexpr int __portCheckTimeoutMs = 3000;

signals:
    void connected();
    void disconnected();

public slots:
    void timeoutStream();
    void receiveStreamForcesMoments();

private:
    QVector<SerialPortEntry> candidatePorts() const;
    bool readRegisters(int address, int count, QVector<unsigned char>& bytes);
    bool writeRegister(int address, unsigned char high, unsigned char low);
    void closeQuietly();
    // A read or resource error of the open port (a pseudo-terminal whose
    // other end closed, a pulled cable) closes it from the event loop: a
    // found sensor is lost (disconnected(), a new search follows); during a
    // search only that candidate fails, with no signal. Qt would otherwise
    // report the error again and again while the port stays open.
    void watchPortErrors();

    QSharedPointer<SerialModbus> serialModbus;
    QTimer timeoutTimer;
    QVector<float> forcesMomentsCompensated;
    QVector<float> forcesMomentsNotCompensated;
    bool newStreamData = false;
    bool searching = false;

    SerialPortLister portLister;
    QString checkProgram;
    int portCheckTimeoutMs = __portCheckTimeoutMs;
    // The lines of the port checks, per port (and exit code): while an
    // adapter is plugged in and its sensor does not answer, every search
    // writes them again. Written from the const port list, hence mutable.
    mutable std::optional<RepeatedLineLimiter> portCheckLines{std::in_place};
    QString openedName; // the listed name of the open port
    StreamDecoder answer;
};

// Bytes to big-endian single-precision floats, four bytes each (a rest of
// fewer than four is ignored), and back.
QVector<float> quint8ToFloat(QVector<unsigned char> bytes);
QVector<unsigned char> floatToQuint8(QVector<float> values);
