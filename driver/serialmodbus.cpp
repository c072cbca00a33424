#include "serialmodbus.h"

#include "crc16modbus.h"
#include "quitrequest.h"
#include "sensoridentity.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSerialPort>
#include <QThread>

// Modbus RTU frames of this link (every frame ends with the CRC of the bytes
// before it, low byte first):
//
//   read input registers, request   slave 04 addrH addrL countH countL crcL crcH
//   read input registers, reply     slave 04 bytes data[2*count] crcL crcH
//   write multiple registers, req.  slave 10 addrH addrL regsH regsL bytes data[bytes] crcL crcH
//   write multiple registers, reply slave 10 addrH addrL regsH regsL crcL crcH
//   exception reply                 slave (function | 0x80) code crcL crcH
//
// A reply is found by its first two bytes (slave, function); bytes before it
// are dropped one at a time. Input left over from an earlier attempt is
// thrown away before each request, so a late or stray reply is never taken
// for the answer to this one. A write answered by an exception fails at
// once; a read waits for its reply until the time-out.
//
// Once the driver is quitting (fundamentals::QuitRequest) nothing more goes
// out: write() refuses, and a transaction fails as on a time-out without
// further attempts.

namespace {

constexpr unsigned char kReadInputRegisters = 0x04;
constexpr unsigned char kWriteMultipleRegisters = 0x10;
constexpr unsigned char kExceptionBit = 0x80;
constexpr int kRequestWriteWaitMs = 100;

void appendU16(QByteArray& frame, int value)
{
    frame.append(char((value >> 8) & 0xFF));
    frame.append(char(value & 0xFF));
}

QString systemLocation(QString const& name)
{
    return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

} // namespace

SerialModbus::SerialModbus(QObject* parent) : QObject(parent)
{
    responseTimer.setSingleShot(true);
    // A precise timer never ends an attempt before its time-out.
    responseTimer.setTimerType(Qt::PreciseTimer);
}

SerialModbus::~SerialModbus()
{
    disconnectFromSerialPort();
}

bool SerialModbus::connectToSerialPort(QString const& portName, int baud)
{
    if (serialPort != nullptr && serialPort->isOpen() &&
        systemLocation(serialPort->portName()) == systemLocation(portName) &&
        getBaudrate() == baud) {
        return true;
    }
    disconnectFromSerialPort();
    serialPort = new QSerialPort();
    serialPort->setPortName(portName);
    serialPort->setBaudRate(baud, QSerialPort::AllDirections);
    serialPort->setDataBits(QSerialPort::Data8);
    serialPort->setParity(QSerialPort::NoParity);
    serialPort->setStopBits(QSerialPort::OneStop);
    serialPort->setFlowControl(QSerialPort::NoFlowControl);
    portConnected = serialPort->open(QIODevice::ReadWrite);
    return portConnected;
}

void SerialModbus::disconnectFromSerialPort()
{
    portConnected = false;
    if (serialPort != nullptr) {
        QSerialPort* const port = serialPort;
        serialPort = nullptr;
        port->close();
        delete port;
    }
}

bool SerialModbus::isConnected() const
{
    return portConnected && serialPort != nullptr;
}

QString SerialModbus::getName() const
{
    return isConnected() ? serialPort->portName() : QString();
}

int SerialModbus::getBaudrate() const
{
    return serialPort != nullptr ? serialPort->baudRate(QSerialPort::AllDirections) : 0;
}

void SerialModbus::setBaudrate(int baud)
{
    if (serialPort != nullptr) {
        serialPort->setBaudRate(baud, QSerialPort::AllDirections);
    }
}

bool SerialModbus::portOpen() const
{
    return serialPort != nullptr && serialPort->isOpen();
}

bool SerialModbus::sendReadRequestAndWait(unsigned char slave, int address, int count,
                                          QVector<unsigned char>& data)
{
    for (int attempt = 0; attempt < __attempts; ++attempt) {
        QByteArray reply;
        if (modbusSendAndWaitFC_04(slave, address, count, reply)) {
            for (char c : reply) {
                data.append(static_cast<unsigned char>(c));
            }
            return true;
        }
        if (fundamentals::QuitRequest::isSet()) {
            break;
        }
        QThread::msleep(__pauseBetweenAttemptsMs);
    }
    return false;
}

bool SerialModbus::sendWriteRequestAndWait(unsigned char slave, int address,
                                           QVector<unsigned char> data)
{
    QByteArray bytes;
    bytes.reserve(data.size() + 1);
    for (unsigned char c : data) {
        bytes.append(char(c));
    }
    for (int attempt = 0; attempt < __attempts; ++attempt) {
        if (modbusSendAndWaitFC_16(slave, address, &bytes)) {
            return true;
        }
        if (fundamentals::QuitRequest::isSet()) {
            break;
        }
        QThread::msleep(__pauseBetweenAttemptsMs);
    }
    return false;
}

bool SerialModbus::modbusSendAndWaitFC_04(unsigned char slave, int address, int count,
                                          QByteArray& data)
{
    if (!portOpen()) {
        return false;
    }
    QByteArray request;
    request.append(char(slave));
    request.append(char(kReadInputRegisters));
    appendU16(request, address);
    appendU16(request, count);
    addCRC(&request);
    QByteArray reply;
    if (!transaction(request, char(kReadInputRegisters), 2 * count + 5, 20 * count + 100, reply)) {
        return false;
    }
    data = reply.mid(3, 2 * count);
    return true;
}

bool SerialModbus::modbusSendAndWaitFC_16(unsigned char slave, int address, QByteArray* data)
{
    if (!portOpen() || data == nullptr) {
        return false;
    }
    if (data->size() % 2 != 0) {
        data->append(char(0x00));
    }
    const int registers = data->size() / 2;
    QByteArray request;
    request.append(char(slave));
    request.append(char(kWriteMultipleRegisters));
    appendU16(request, address);
    appendU16(request, registers);
    request.append(char(data->size() & 0xFF));
    request.append(*data);
    addCRC(&request);
    QByteArray reply;
    return transaction(request, char(kWriteMultipleRegisters), 8, 20 * registers + 100, reply);
}

// One attempt: sends `request` and waits until a reply of `replyLength`
// bytes that starts with the request's slave and `function` is buffered, or
// the time-out. True with the reply in `reply` when its CRC holds.
bool SerialModbus::transaction(QByteArray const& request, char function, int replyLength,
                               int timeoutMs, QByteArray& reply)
{
    discardInput();
    QByteArray out = request;
    write(out);
    if (fundamentals::QuitRequest::isSet()) {
        return false; // refused: no reply to wait for
    }
    waitForBytesWritten(kRequestWriteWaitMs);
    if (!portOpen()) {
        return false;
    }

    const char slave = request.at(0);
    bool finalLook = false;
    responseTimer.start(timeoutMs);
    for (;;) {
        QByteArray const input = serialPort->peek(serialPort->bytesAvailable());
        ReplySearch const found =
            findReply(input.constData(), input.size(), slave, function, replyLength);
        if (found.skip > 0) {
            serialPort->read(found.skip);
        }
        if (found.state == ReplySearch::State::Exception) {
            responseTimer.stop();
            return false;
        }
        if (found.state == ReplySearch::State::Complete) {
            break;
        }
        if (finalLook) {
            return false;
        }
        if (!responseTimer.isActive()) {
            // The reply may be in the kernel while the timer's event came
            // first: take it before deciding that nothing came.
            fetchPendingInput();
            if (!portOpen()) {
                return false;
            }
            finalLook = true;
            continue;
        }
        // Wakes for new bytes, the response timer or any other event, and
        // does not sleep past any of them.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // A quit taken meanwhile abandons the transaction: its caller would
        // only write the next request.
        if (!portOpen() || fundamentals::QuitRequest::isSet()) {
            responseTimer.stop();
            return false;
        }
    }
    responseTimer.stop();
    reply = serialPort->read(replyLength);
    return verifyCRC(&reply);
}

SerialModbus::ReplySearch SerialModbus::findReply(const char* input, int size, char slave,
                                                  char function, int replyLength)
{
    const bool failOnException = function == char(kWriteMultipleRegisters);
    ReplySearch found;
    for (; size - found.skip >= 2; ++found.skip) {
        const char* const head = input + found.skip;
        if (head[0] == slave && head[1] == function) {
            if (size - found.skip >= replyLength) {
                found.state = ReplySearch::State::Complete;
            }
            return found;
        }
        if (failOnException && head[0] == slave && head[1] == char(function | kExceptionBit)) {
            found.state = ReplySearch::State::Exception;
            return found;
        }
    }
    return found;
}

void SerialModbus::addCRC(QByteArray* frame)
{
    const int crc = fundamentals::computeCrc16Modbus(frame->constData(),
                                                     static_cast<unsigned int>(frame->size()));
    frame->append(char(crc & 0xFF));
    frame->append(char((crc >> 8) & 0xFF));
}

bool SerialModbus::verifyCRC(QByteArray* frame)
{
    return frame != nullptr && verifyCRC(frame->constData(), frame->size());
}

bool SerialModbus::verifyCRC(const char* frame, int length)
{
    if (length < 2) {
        return false;
    }
    const int crc = fundamentals::computeCrc16Modbus(frame, static_cast<unsigned int>(length - 2));
    return static_cast<unsigned char>(frame[length - 2]) == (crc & 0xFF) &&
           static_cast<unsigned char>(frame[length - 1]) == ((crc >> 8) & 0xFF);
}

qint64 SerialModbus::write(QByteArray& bytes)
{
    if (!portOpen()) {
        return 0;
    }
    if (fundamentals::QuitRequest::isSet()) {
        if (!quitRefusalTold) {
            quitRefusalTold = true;
            qInfo().noquote() << QStringLiteral(
                                     "Serial write refused on %1: the driver is quitting")
                                     .arg(serialPort->portName());
        }
        return 0;
    }
    quitRefusalTold = false; // a later quit is told again
    return serialPort->write(bytes);
}

bool SerialModbus::waitForBytesWritten(int ms)
{
    return portOpen() && serialPort->waitForBytesWritten(ms);
}

QByteArray SerialModbus::read(int n)
{
    return portOpen() ? serialPort->read(n) : QByteArray();
}

QByteArray SerialModbus::readAll()
{
    return portOpen() ? serialPort->readAll() : QByteArray();
}

qint64 SerialModbus::bytesAvailable()
{
    return portOpen() ? serialPort->bytesAvailable() : 0;
}

void SerialModbus::fetchPendingInput()
{
    if (portOpen()) {
        serialPort->waitForReadyRead(0);
    }
}

void SerialModbus::discardInput()
{
    if (portOpen()) {
        serialPort->clear(QSerialPort::Input);
    }
}

int SerialModbus::getProdYear(unsigned char slave)
{
    QVector<unsigned char> bytes;
    sendReadRequestAndWait(slave, 514, 1, bytes);
    return SensorIdentity::productionYear(bytes);
}

QString SerialModbus::getFirmwareVersion(unsigned char slave)
{
    QVector<unsigned char> bytes;
    sendReadRequestAndWait(slave, 500, 3, bytes);
    return SensorIdentity::firmwareText(bytes);
}

bool SerialModbus::resetDeviceToBootloader(unsigned char slave)
{
    return sendWriteRequestAndWait(slave, 400, {0x2A, 0x00});
}

bool SerialModbus::resetDeviceToFirmware(unsigned char slave)
{
    return sendWriteRequestAndWait(slave, 400, {0x56, 0x00});
}
