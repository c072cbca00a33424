/*
 * Drives a force-torque sensor over a serial Modbus link. candidatePorts filters USB serial ports
 * through an external check program, and connectToDevice probes them at both baud rates for a
 * serial number starting with F. Streaming starts by writing the stream register;
 * readStreamForceMoments then connects readyRead, which feeds bytes into answer to fill the two
 * force-moment vectors and set newStreamData until a getter clears it. A single-shot timer serves
 * as a watchdog: each decoder pass restarts it, and its expiry disconnects the device. Port errors
 * that show the line is gone close the port quietly while searching and disconnect otherwise.
 */
#include "sensor.h"

#include "eventloopwaits.h"
#include "externalprogram.h"
#include "fieldbytes.h"
#include "quitrequest.h"
#include "sensoridentity.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>
#include <QtDebug>

#include <poll.h>

// Registers of the sensor (two bytes each, high byte first).
namespace {
constexpr int kRegisterBootloader = 400; // write 0x2A00: restart into the bootloader
constexpr int kRegisterStream =
    410; // write 0x0200 / 0x0201: stream at 19200 / 115200; 0x0000: stop
constexpr int kRegisterToolCalib = 411; // write 0x01 or 0x00, step code
constexpr int kRegisterBaud = 412;      // write 0x0100: 19200, 0x0200: 115200
constexpr int kRegisterModel = 499;     // read 1
constexpr int kRegisterFirmware = 500;  // read 3
constexpr int kRegisterSerial = 510;    // read 3
constexpr int kRegisterYear = 514;      // read 1
constexpr int kRegisterToolMass = 5400; // read 8: four big-endian floats

// The two rates the sensor supports; every port opens at the low one.
constexpr int kLowBaud = 19200;
constexpr int kHighBaud = 115200;
constexpr unsigned char kSyncByte = 0x7F;

// The text returned when a register read fails.
QString unknown()
{
    return QStringLiteral("UNKNOWN");
}
} // namespace

// The default lister: each available port as its name and system location.
QVector<SerialPortEntry> systemSerialPorts()
{
    QVector<SerialPortEntry> ports;
    for (QSerialPortInfo const& info : QSerialPortInfo::availablePorts()) {
        ports.append({info.portName(), info.systemLocation()});
    }
    return ports;
}

// Uses the system port list and a check program found in the working directory.
Sensor::Sensor(QObject* parent) : Sensor(&systemSerialPorts, QStringLiteral("./fuser"), parent) {}

Sensor::Sensor(SerialPortLister lister, QString program, QObject* parent)
    : QObject(parent), serialModbus(new SerialModbus()), portLister(std::move(lister)),
      checkProgram(std::move(program))
{
    // Single-shot, so it fires once per silence and each frame must restart it.
    timeoutTimer.setSingleShot(true);
    timeoutTimer.setInterval(__streamTimeoutMs);
    connect(&timeoutTimer, &QTimer::timeout, this, &Sensor::timeoutStream);
}

Sensor::~Sensor() = default;

// A nonzero exit code of the check program counts as a free port; zero counts as taken.
bool Sensor::isComPortAvailable(int exitCode) const
{
    return exitCode != 0;
}

// Runs the check program once per matching port, so the call can block up to portCheckTimeoutMs
// for each one.
QVector<SerialPortEntry> Sensor::candidatePorts() const
{
    QVector<SerialPortEntry> free;
    const QVector<SerialPortEntry> listed = portLister ? portLister() : QVector<SerialPortEntry>();
    for (SerialPortEntry const& port : listed) {
        // Only names of six or more characters starting with ttyUSB or ttyACM are checked; ttyS0,
        // for example, is skipped.
        const QString prefix = port.name.left(6);
        if (port.name.size() <= 5 ||
            (prefix != QLatin1String("ttyUSB") && prefix != QLatin1String("ttyACM"))) {
            continue;
        }
        // One program, one argument: the port name never passes through a
        // shell.
        const QString device = QStringLiteral("/dev/") + port.name;
        const QString command = checkProgram + QLatin1Char(' ') + device;
        const ExternalProgram::Result run =
            ExternalProgram::run(checkProgram, {device}, portCheckTimeoutMs);
        if (run.outcome == ExternalProgram::Outcome::TimedOut) {
            portCheckLines->info(QStringLiteral("no end ") + port.name,
                                 QStringLiteral("command : ") + command +
                                     QStringLiteral("; no end after ") +
                                     QString::number(portCheckTimeoutMs) +
                                     QStringLiteral(" ms, port taken as busy\n"));
            continue;
        }
        // Another exit code is another cause: told at once.
        portCheckLines->info(QStringLiteral("code %1 ").arg(run.exitCode) + port.name,
                             QStringLiteral("command : ") + command +
                                 QStringLiteral("; return code : ") +
                                 QString::number(run.exitCode) + QLatin1Char('\n'));
        if (!isComPortAvailable(run.exitCode)) {
            continue;
        }
        portCheckLines->info(QStringLiteral("appended ") + port.name,
                             QStringLiteral("port appended: ") + port.name + QLatin1Char('\n'));
        free.append(port);
    }
    return free;
}

void Sensor::setRepeatedLineInterval(std::chrono::milliseconds interval)
{
    // Rebuilds portCheckLines with the given interval in milliseconds.
    portCheckLines.emplace(interval.count());
}

void Sensor::setPortCheckTimeout(std::chrono::milliseconds timeout)
{
    // Truncated to int milliseconds and used by every later check run.
    portCheckTimeoutMs = int(timeout.count());
}

// Names of the ports that passed the check, in listing order; each call runs the check program
// again.
QVector<QString> Sensor::getCOMPorts() const
{
    QVector<QString> names;
    for (SerialPortEntry const& port : candidatePorts()) {
        names.append(port.name);
    }
    return names;
}

// Stops the watchdog and closes the port without emitting disconnected; used while probing and by
// disconnectFromDevice.
void Sensor::closeQuietly()
{
    timeoutTimer.stop();
    serialModbus->disconnectFromSerialPort();
    openedName.clear();
}

// Follows up only read and resource errors, and only after a poll of the descriptor shows a
// hang-up or failure. The QPointer and the comparison with the current port make a deferred check
// for a port already closed or replaced do nothing.
void Sensor::watchPortErrors()
{
    QSerialPort* const port = serialModbus->port();
    if (port == nullptr) {
        return;
    }
    QPointer<QSerialPort> const watched(port);
    connect(port, &QSerialPort::errorOccurred, this,
            [this, watched](QSerialPort::SerialPortError error) {
                if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError) {
                    return;
                }
                // Not from inside the port's own signal: closing deletes the port.
                QTimer::singleShot(0, this, [this, watched] {
                    if (watched.isNull() || watched.data() != serialModbus->port()) {
                        return;
                    }
                    // A read that found nothing is reported too; only a line that
                    // hung up or failed is lost.
                    pollfd line{int(watched->handle()), POLLIN, 0};
                    // A zero-timeout poll showing no hang-up, error or invalid descriptor means
                    // the line is still there; a negative descriptor or a failed poll counts as
                    // lost.
                    if (line.fd >= 0 && ::poll(&line, 1, 0) >= 0 &&
                        (line.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
                        return;
                    }
                    // While connectToDevice is probing, no disconnected signal is emitted.
                    if (searching) {
                        closeQuietly();
                    } else {
                        disconnectFromDevice();
                    }
                });
            });
}

// Each candidate opens at 19200. If stopStream succeeds there, a serial number starting with F
// confirms the sensor and the link moves to 115200. If stopStream fails at 19200, the same port is
// tried at 115200. The first confirmed port emits connected.
bool Sensor::connectToDevice()
{
    const QVector<SerialPortEntry> candidates = candidatePorts();
    closeQuietly();
    // searching makes a port error close quietly instead of emitting disconnected.
    searching = true;
    for (SerialPortEntry const& port : candidates) {
        if (!serialModbus->connectToSerialPort(port.location, kLowBaud)) {
            continue;
        }
        watchPortErrors();
        openedName = port.name;
        bool found = false;
        if (stopStream()) {
            if (getSerialNumber().startsWith(QLatin1Char('F'))) {
                setBaudrate(kHighBaud);
                if (!stopStream()) {
                    // Without an answer at the high rate, the local port returns to 19200; the
                    // sensor still counts as found.
                    serialModbus->setBaudrate(kLowBaud);
                }
                found = true;
            }
        } else {
            // Changes only the local port rate; the baud register is not written.
            serialModbus->setBaudrate(kHighBaud);
            found = stopStream() && getSerialNumber().startsWith(QLatin1Char('F'));
        }
        // A slot that ran during the waits may have closed the port.
        if (found && serialModbus->isConnected()) {
            searching = false;
            emit connected();
            return true;
        }
    }
    searching = false;
    // No candidate was confirmed: the last opened port is closed and nothing is emitted.
    closeQuietly();
    return false;
}

// Opens the named port at 19200 with no probing, so connected is emitted on the open alone.
bool Sensor::connectToDevice(QString portName)
{
    closeQuietly();
    if (!serialModbus->connectToSerialPort(portName, kLowBaud)) {
        return false;
    }
    openedName = serialModbus->getName();
    watchPortErrors();
    emit connected();
    return true;
}

// Emits disconnected before closing, so slots still see the port open; does nothing when no port
// is open.
void Sensor::disconnectFromDevice()
{
    if (!serialModbus->isConnected()) {
        return;
    }
    emit disconnected();
    // A closed port has no stream to watch: a watchdog left running would
    // close the next port this object opens.
    closeQuietly();
}

bool Sensor::isConnected() const
{
    return serialModbus->isConnected();
}

QString Sensor::getName() const
{
    // Empty when no port is open, even if openedName still holds a name.
    return serialModbus->isConnected() ? openedName : QString();
}

int Sensor::getBaudrate() const
{
    return serialModbus->getBaudrate();
}

bool Sensor::readRegisters(int address, int count, QVector<unsigned char>& bytes)
{
    return serialModbus->sendReadRequestAndWait(__slaveAddress, address, count, bytes);
}

bool Sensor::writeRegister(int address, unsigned char high, unsigned char low)
{
    return serialModbus->sendWriteRequestAndWait(__slaveAddress, address, {high, low});
}

// After a 100 ms pause, waiting input means the sensor is still streaming. The port is then
// flooded with 100-byte blocks for 700 ms, left alone for 500 ms and drained up to five times, 200
// ms apart. Any byte still arriving after that makes the call fail. Only a quiet line gets the
// stream register written to zero.
bool Sensor::stopStream()
{
    // A quit during a pause abandons the operation: it fails, as on a
    // time-out, and writes nothing more.
    if (!qSleepWhileProcessingEvents(100)) {
        return false;
    }
    serialModbus->fetchPendingInput();
    if (!serialModbus->readAll().isEmpty()) {
        qInfo().noquote().nospace() << "send close message to : " << getName();
        const QByteArray closeMessage(100, char(0xFF));
        QTimer flood;
        flood.setSingleShot(true);
        flood.setTimerType(Qt::PreciseTimer);
        flood.start(700);
        // Also ends when a slot run by processEvents has closed the port.
        while (flood.isActive() && serialModbus->isConnected()) {
            QByteArray bytes = closeMessage;
            serialModbus->write(bytes);
            serialModbus->waitForBytesWritten(200);
            QCoreApplication::processEvents();
            if (fundamentals::QuitRequest::isSet()) {
                return false;
            }
        }
        QThread::msleep(500);
        // The port's buffer fills only from the event loop or a wait: after
        // each blocking sleep, first take what the kernel holds.
        for (int take = 0; take < 5; ++take) {
            serialModbus->fetchPendingInput();
            if (serialModbus->readAll().isEmpty()) {
                break;
            }
            QThread::msleep(200);
        }
        serialModbus->fetchPendingInput();
        // Bytes still arriving after the drain mean the stream did not stop.
        if (serialModbus->bytesAvailable() > 0) {
            return false;
        }
    }
    return writeRegister(kRegisterStream, 0x00, 0x00);
}

// The register is written at the old rate, and only then does the local port switch, followed by a
// 100 ms pause for the sensor.
bool Sensor::setBaudrate(int baud)
{
    if (baud != kLowBaud && baud != kHighBaud) {
        return false;
    }
    if (!writeRegister(kRegisterBaud, baud == kLowBaud ? 0x01 : 0x02, 0x00)) {
        return false;
    }
    serialModbus->setBaudrate(baud);
    QThread::msleep(100);
    return true;
}

// Like the getters below, returns a fallback (UNKNOWN, or -1 for the year) when the register read
// fails.
QString Sensor::getType()
{
    QVector<unsigned char> bytes;
    return readRegisters(kRegisterModel, 1, bytes) ? SensorIdentity::modelText(bytes) : unknown();
}

QString Sensor::getFirmwareVersion()
{
    QVector<unsigned char> bytes;
    return readRegisters(kRegisterFirmware, 3, bytes) ? SensorIdentity::firmwareText(bytes)
                                                      : unknown();
}

QString Sensor::getSerialNumber()
{
    QVector<unsigned char> bytes;
    return readRegisters(kRegisterSerial, 3, bytes) ? SensorIdentity::serialNumberText(bytes)
                                                    : unknown();
}

int Sensor::getProdYear()
{
    QVector<unsigned char> bytes;
    return readRegisters(kRegisterYear, 1, bytes) ? SensorIdentity::productionYear(bytes) : -1;
}

bool Sensor::startStreamForceMoments()
{
    // Bytes kept from an earlier stream may be of the other frame length,
    // and a frame of it that nobody fetched is no news of this one.
    answer.clear();
    newStreamData = false;
    // At 115200 the stream register's low byte is 1, otherwise 0; receiveStreamForcesMoments
    // chooses the frame length from the same rate.
    const bool full = serialModbus->getBaudrate() == kHighBaud;
    if (!writeRegister(kRegisterStream, 0x02, full ? 0x01 : 0x00)) {
        return false;
    }
    // Starts the watchdog; without frames arriving, its expiry disconnects the device.
    timeoutTimer.start();
    return true;
}

// Must follow startStreamForceMoments, since without this slot no frame is decoded and the
// watchdog ends the connection. UniqueConnection stops repeated calls from adding a second
// connection.
void Sensor::readStreamForceMoments()
{
    if (QSerialPort* port = serialModbus->port()) {
        connect(port, &QSerialPort::readyRead, this, &Sensor::receiveStreamForcesMoments,
                Qt::UniqueConnection);
    }
}

void Sensor::receiveStreamForcesMoments()
{
    if (serialModbus->bytesAvailable() == 0) {
        return;
    }
    const QByteArray bytes = serialModbus->readAll();
    // The frame length follows the current port rate: 28 bytes at 115200, 16 at 19200.
    const int frameLength = serialModbus->getBaudrate() == kHighBaud ? 28 : 16;
    const StreamDecoder::Result result =
        answer.feed(bytes, frameLength, forcesMomentsCompensated, forcesMomentsNotCompensated);
    // The watchdog restarts whenever the decoder reports a pass, even when no complete frame was
    // decoded.
    if (result.passes > 0) {
        timeoutTimer.stop();
        timeoutTimer.start();
    }
    if (result.decoded) {
        newStreamData = true;
    }
}

// Removes the slot and stops the watchdog before stopping the stream, so bytes drained by
// stopStream are not decoded and the timer cannot disconnect in the meantime.
bool Sensor::stopStreamForcesMoments()
{
    if (QSerialPort* port = serialModbus->port()) {
        disconnect(port, &QSerialPort::readyRead, this, &Sensor::receiveStreamForcesMoments);
    }
    timeoutTimer.stop();
    return stopStream();
}

bool Sensor::isNewStreamDataAvailable() const
{
    return newStreamData;
}

QVector<float> Sensor::getAllForcesMomentsCompensated()
{
    // Reading either vector clears the new-data flag for both.
    newStreamData = false;
    return forcesMomentsCompensated;
}

QVector<float> Sensor::getAllForcesMomentsNotCompensated()
{
    newStreamData = false;
    return forcesMomentsNotCompensated;
}

void Sensor::setTimeoutTimeEnabled(bool enabled)
{
    if (enabled) {
        timeoutTimer.start();
    } else {
        timeoutTimer.stop();
    }
}

void Sensor::timeoutStream()
{
    // A hold of this thread (a blocking wait of the tick) can leave frames
    // that came in time unread on the port, and this timer may run before
    // the port's notification: what the port holds is taken before the
    // watchdog decides. A frame restarts the timer.
    serialModbus->fetchPendingInput();
    receiveStreamForcesMoments();
    // Still active means a frame restarted the timer during the read just above.
    if (timeoutTimer.isActive()) {
        return;
    }
    disconnectFromDevice();
}

// Writes the step code with high byte 1, then with high byte 0 after 100 ms, waits 2000 ms and
// writes zero to the stream register. A false result from either pause ends the call without
// further writes.
bool Sensor::calibrateTool(Sensor::calib_context_t step)
{
    const auto code = static_cast<unsigned char>(step);
    if (!writeRegister(kRegisterToolCalib, 0x01, code)) {
        return false;
    }
    if (!qSleepWhileProcessingEvents(100) || !writeRegister(kRegisterToolCalib, 0x00, code)) {
        return false;
    }
    if (!qSleepWhileProcessingEvents(2000)) {
        return false;
    }
    return writeRegister(kRegisterStream, 0x00, 0x00);
}

// Four zeros on a failed read; otherwise eight registers, 16 bytes, decode as four floats.
QVector<float> Sensor::getToolMass()
{
    QVector<unsigned char> bytes;
    if (!readRegisters(kRegisterToolMass, 8, bytes)) {
        return QVector<float>(4, 0.0f);
    }
    return quint8ToFloat(bytes);
}

bool Sensor::resetToBootloader()
{
    return writeRegister(kRegisterBootloader, 0x2A, 0x00);
}

// Switches the local port to 19200, waits 200 ms and discards input, then sends one sync byte per
// attempt, retries plus one in total, with a negative value counting as zero. Either of the two
// accepted reply bytes counts as a bootloader answer.
bool Sensor::detectBootloader(int retries)
{
    serialModbus->setBaudrate(kLowBaud);
    QThread::msleep(200);
    // Nothing that came before the first sync byte answers it.
    serialModbus->discardInput();
    const int attempts = 1 + (retries > 0 ? retries : 0);
    for (int sent = 1;; ++sent) {
        QByteArray sync(1, char(kSyncByte));
        serialModbus->write(sync);
        serialModbus->waitForBytesWritten(100);
        serialModbus->fetchPendingInput();
        // Only one reply byte is read per attempt.
        const QByteArray reply = serialModbus->read(1);
        if (reply.size() == 1 && (reply[0] == char(0x79) || reply[0] == char(0x1F))) {
            return true;
        }
        // Example: with retries 2, at most three sync bytes are sent, 100 ms apart.
        if (sent >= attempts || !qSleepWhileProcessingEvents(100)) {
            return false;
        }
    }
}

QVector<float> quint8ToFloat(QVector<unsigned char> bytes)
{
    QVector<float> values;
    // Trailing bytes that do not fill four are ignored: 10 bytes give two floats.
    for (int i = 0; i + 4 <= bytes.size(); i += 4) {
        values.append(fieldbytes::readF32BE(bytes.constData() + i));
    }
    return values;
}

// The inverse of quint8ToFloat: each float fills four big-endian bytes.
QVector<unsigned char> floatToQuint8(QVector<float> values)
{
    QVector<unsigned char> bytes(values.size() * 4);
    for (int i = 0; i < values.size(); ++i) {
        fieldbytes::writeF32BE(values[i], bytes.data() + 4 * i);
    }
    return bytes;
}
