#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

class QSerialPort;

// The serial port that leads to the force-torque sensor, and the Modbus RTU
// transactions on it: read input registers (function 4) and write multiple
// registers (function 16), each bounded by a response timer and repeated up
// to five times, plus raw byte access for the sensor's streaming mode, its
// stop procedure and its bootloader. Register data travels as bytes, two per
// register, high byte first, as on the wire.
//
// A transaction's wait hands events to the event loop, so any slot may run
// in the middle of one; a slot that closes the link makes the transaction
// fail at its next look at the port. Callers keep transactions from
// overlapping.
//
// Once the program is quitting (fundamentals::QuitRequest) the link writes
// nothing more to the port: write() refuses (one line, the first time) and
// transactions fail at once, as on a time-out. It writes no other log line.
class SerialModbus : public QObject
{
    Q_OBJECT

public:
    explicit SerialModbus(QObject* parent = nullptr);
    ~SerialModbus() override;

    // Opens `portName` (a name such as "ttyUSB0" or a device path) at `baud`,
    // 8N1, no flow control; true at once when that port is open at that baud.
    bool connectToSerialPort(QString const& portName, int baud);
    void disconnectFromSerialPort();
    bool isConnected() const;
    QString getName() const;
    int getBaudrate() const;
    void setBaudrate(int baud);

    bool sendReadRequestAndWait(unsigned char slave, int address, int count,
                                QVector<unsigned char>& data);
    bool sendWriteRequestAndWait(unsigned char slave, int address, QVector<unsigned char> data);
    bool modbusSendAndWaitFC_04(unsigned char slave, int address, int count, QByteArray& data);
    bool modbusSendAndWaitFC_16(unsigned char slave, int address, QByteArray* data);

    // Where the reply to a request stands in the bytes received so far: the
    // leading bytes that cannot start it (none of them begins slave,
    // function), then Complete when replyLength bytes from its start are
    // there, Exception when a write (function 16) is answered by an
    // exception there instead, else Waiting. The one place that finds a
    // reply; the transactions drop `skip` bytes and look again as bytes come.
    struct ReplySearch
    {
        enum class State
        {
            Waiting,
            Complete,
            Exception
        };
        int skip = 0;
        State state = State::Waiting;
    };
    static ReplySearch findReply(const char* input, int size, char slave, char function,
                                 int replyLength);

    static void addCRC(QByteArray* frame);
    static bool verifyCRC(QByteArray* frame);
    static bool verifyCRC(const char* frame, int length);

    qint64 write(QByteArray& bytes);
    bool waitForBytesWritten(int ms);
    QByteArray read(int n);
    QByteArray readAll();
    qint64 bytesAvailable();

    // Takes into the port's buffer what the kernel already holds. The port
    // fills its buffer only from the event loop or a wait, so code that has
    // blocked the thread calls this before it decides that nothing came. It
    // emits readyRead() of the port at once when something came.
    void fetchPendingInput();
    // Throws away every input byte, buffered or held by the kernel.
    void discardInput();
    // The open port (null without one), for connections to its readyRead().
    QSerialPort* port() const { return serialPort; }

    int getProdYear(unsigned char slave);
    QString getFirmwareVersion(unsigned char slave);
    bool resetDeviceToBootloader(unsigned char slave);
    bool resetDeviceToFirmware(unsigned char slave);

    static constexpr int __attempts = 5;
    static constexpr int __pauseBetweenAttemptsMs = 100;

private:
    bool portOpen() const;
    bool transaction(QByteArray const& request, char function, int replyLength, int timeoutMs,
                     QByteArray& reply);

    QTimer responseTimer;
    QSerialPort* serialPort = nullptr;
    bool portConnected = false;
    bool quitRefusalTold = false;
};
