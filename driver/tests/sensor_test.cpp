// The sensor object against the sensor stand-in on a pseudo-terminal. The
// port list and the port check are the test's: the stand-in's terminal is
// listed under a USB serial name, and the check is a small script.
#include "crc16modbus.h"
#include "eventloopwaits.h"
#include "logcapture.h"
#include "sensor.h"
#include "sensorsim.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using sensorsim::RegisterWrite;
using Writes = std::vector<RegisterWrite>;

namespace {

const QVector<float> kWrench{10.0f, -10.0f, 0.0f, 1.0f, 0.0f, -0.5f};

// Runs the event loop until `done()` or `timeoutMs`.
template <typename F>
bool waitUntil(F done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class SensorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        sim.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        sim.setToolMassBytes({0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        sim.setWrench({1000, -1000, 0, 1000, 0, -500}, {1, 2, 3, 4, 5, 6});
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        path = QString::fromStdString(sim.slavePath());
    }

    // A port check that logs its arguments, one line per run, and ends with
    // `exitCode`; or one that never ends.
    QString check(int exitCode, bool hang = false)
    {
        const QString script =
            dir.filePath(QStringLiteral("check%1%2").arg(exitCode).arg(hang ? "hang" : ""));
        QFile f(script);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QTextStream(&f) << "#!/bin/sh\n"
                        << "echo \"$#:$1\" >> '" << dir.filePath("checks.log") << "'\n"
                        << (hang ? QStringLiteral("exec sleep 60\n")
                                 : QStringLiteral("exit %1\n").arg(exitCode));
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return script;
    }
    QStringList checksRun() const
    {
        QFile f(dir.filePath("checks.log"));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // A sensor whose search sees `ports` (each name listed at the stand-in's
    // terminal) and runs `program` as the check.
    std::unique_ptr<Sensor> sensorWith(QStringList const& names, QString const& program)
    {
        QVector<SerialPortEntry> ports;
        for (QString const& n : names) {
            ports.append({n, path});
        }
        auto sensor = std::make_unique<Sensor>([ports] { return ports; }, program);
        QObject::connect(sensor.get(), &Sensor::connected, [this, s = sensor.get()] {
            ++connectedCount;
            openAtConnected = s->isConnected();
        });
        QObject::connect(sensor.get(), &Sensor::disconnected, [this, s = sensor.get()] {
            ++disconnectedCount;
            openAtDisconnected = s->isConnected();
        });
        return sensor;
    }

    QTemporaryDir dir;
    sensorsim::SensorSim sim;
    QString path;
    int connectedCount = 0;
    int disconnectedCount = 0;
    bool openAtConnected = false;
    bool openAtDisconnected = false;
};

TEST_F(SensorTest, AQuietSensorAt19200IsFoundAndMovedTo115200)
{
    testlog::LogCapture log;
    auto sensor = sensorWith({"ttyS0", "ttyUSB7"}, check(1));
    ASSERT_TRUE(sensor->connectToDevice());
    EXPECT_EQ(connectedCount, 1);
    EXPECT_TRUE(openAtConnected);
    EXPECT_EQ(sensor->getName(), "ttyUSB7");
    EXPECT_EQ(sensor->getBaudrate(), 115200);
    EXPECT_EQ(sim.sensorBaud(), 115200);
    EXPECT_EQ(sim.lineBaud(), 115200) << "the sensor saw the link at its new rate";
    EXPECT_EQ(sim.writes(), (Writes{{410, {0x0000}}, {412, {0x0200}}, {410, {0x0000}}}));
    // ttyS0 is never considered; the check gets "/dev/<name>" as its one
    // argument.
    EXPECT_EQ(checksRun(), QStringList{"1:/dev/ttyUSB7"});
    EXPECT_EQ(log.infoLines(),
              (std::vector<QString>{"command : " + check(1) + " /dev/ttyUSB7; return code : 1\n",
                                    "port appended: ttyUSB7\n"}));

    EXPECT_EQ(sensor->getType(), "KR-220");
    EXPECT_EQ(sensor->getFirmwareVersion(), "AB2-3.1.4");
    EXPECT_EQ(sensor->getSerialNumber(), "FXY-0042");
    EXPECT_EQ(sensor->getProdYear(), 2018);
}

TEST_F(SensorTest, ASensorSilentAfterItsBaudChangeIsKeptAt19200)
{
    sim.setIgnoreBaudChange(true);
    auto sensor = sensorWith({"ttyUSB7"}, check(1));
    ASSERT_TRUE(sensor->connectToDevice());
    EXPECT_EQ(connectedCount, 1);
    EXPECT_EQ(sensor->getBaudrate(), 19200);
    EXPECT_EQ(sim.requestCount(0x10, 412), 1);
    EXPECT_EQ(sensor->getProdYear(), 2018)
        << "the sensor answers at the rate the port was set back to";
}

TEST_F(SensorTest, ASensorStreamingAt115200IsFoundOnTheSecondTry)
{
    testlog::LogCapture log;
    sim.setSensorBaud(115200);
    sim.setStreaming(true);
    auto sensor = sensorWith({"ttyUSB7"}, check(1));
    ASSERT_TRUE(sensor->connectToDevice());
    EXPECT_EQ(sensor->getBaudrate(), 115200);
    EXPECT_FALSE(sim.streaming());
    // At 19200 only noise came back and nothing was written; at 115200 the
    // flood stopped the stream and register 410 got 0.
    EXPECT_EQ(sim.writes(), (Writes{{410, {0x0000}}}));
    EXPECT_EQ(connectedCount, 1);
    EXPECT_EQ(log.infoLines().size(), 4u);
    EXPECT_EQ(log.infoLines()[2], "send close message to : ttyUSB7");
    EXPECT_EQ(log.infoLines()[3], "send close message to : ttyUSB7");
}

TEST_F(SensorTest, PortsThatAreNotASensorAreLeftClosed)
{
    struct Case
    {
        const char* what;
        std::array<std::uint8_t, 6> serial;
        QStringList names;
        int checkExit;
        int expectedChecks;
        bool opened;
    };
    // "ttyUSB" alone would be a candidate: longer than five characters.
    const Case cases[] = {
        {"an 'S' serial number", {'S', 'X', 'Y', 0, 0, 42}, {"ttyUSB7"}, 1, 1, true},
        {"a busy port", {'F', 'X', 'Y', 0, 0, 42}, {"ttyUSB7"}, 0, 1, false},
        {"no USB serial port",
         {'F', 'X', 'Y', 0, 0, 42},
         {"ttyS0", "ttyusb0", "ttyAC"},
         1,
         0,
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        sim.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, c.serial, 2018);
        sim.clearLogs();
        QFile::remove(dir.filePath("checks.log"));
        connectedCount = 0;
        auto sensor = sensorWith(c.names, check(c.checkExit));
        EXPECT_FALSE(sensor->connectToDevice());
        EXPECT_FALSE(sensor->isConnected());
        EXPECT_EQ(sensor->getName(), QString());
        EXPECT_EQ(connectedCount, 0);
        EXPECT_EQ(checksRun().size(), c.expectedChecks);
        EXPECT_EQ(!sim.requests().empty(), c.opened) << "the port was opened";
    }
}

TEST_F(SensorTest, ThePortCheckIsOneProgramWithOneArgument)
{
    // A missing check program: every candidate counts as free.
    auto sensor = sensorWith({"ttyUSB7"}, dir.filePath("no-such-check"));
    EXPECT_EQ(sensor->getCOMPorts(), QVector<QString>{"ttyUSB7"});

    // A name that a shell would split or run is one argument.
    const QString odd = "ttyUSB9; touch " + dir.filePath("ran") + " x";
    sensor = sensorWith({odd}, check(1));
    EXPECT_EQ(sensor->getCOMPorts(), QVector<QString>{odd});
    EXPECT_EQ(checksRun(), QStringList{"1:/dev/" + odd});
    EXPECT_FALSE(QFile::exists(dir.filePath("ran")));
}

TEST_F(SensorTest, APortCheckThatNeverEndsCountsAsBusy)
{
    testlog::LogCapture log;
    auto sensor = sensorWith({"ttyUSB7"}, check(1, true));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(sensor->connectToDevice());
    EXPECT_GE(clock.elapsed(), Sensor::__portCheckTimeoutMs);
    EXPECT_LT(clock.elapsed(), Sensor::__portCheckTimeoutMs + 5000);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(log.anyContains("no end after 3000 ms"));
}

TEST_F(SensorTest, TheStreamIsDecodedAndItsEndDisconnects)
{
    auto sensor = sensorWith({"ttyUSB7"}, check(1));
    ASSERT_TRUE(sensor->connectToDevice());
    sim.clearLogs();
    ASSERT_TRUE(sensor->startStreamForceMoments());
    EXPECT_EQ(sim.requests().back(), (std::vector<std::uint8_t>{0x09, 0x10, 0x01, 0x9A, 0x00, 0x01,
                                                                0x02, 0x02, 0x01, 0x0C, 0x0A}));
    sensor->readStreamForceMoments();
    ASSERT_TRUE(waitUntil([&] { return sensor->isNewStreamDataAvailable(); }, 5000));
    EXPECT_EQ(sensor->getAllForcesMomentsCompensated(), kWrench);
    EXPECT_FALSE(sensor->isNewStreamDataAvailable());
    ASSERT_TRUE(waitUntil([&] { return sensor->isNewStreamDataAvailable(); }, 5000));
    EXPECT_EQ(sensor->getAllForcesMomentsNotCompensated(),
              (QVector<float>{0.01f, 0.02f, 0.03f, 0.004f, 0.005f, 0.006f}));

    // The sensor goes quiet: the watchdog closes the port 500 ms after the
    // last frame.
    sim.setStreaming(false);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return disconnectedCount > 0; }, 5000));
    EXPECT_GE(clock.elapsed(), 400);
    EXPECT_LT(clock.elapsed(), 500 + 1500);
    EXPECT_EQ(disconnectedCount, 1);
    EXPECT_TRUE(openAtDisconnected) << "disconnected() comes before the port closes";
    EXPECT_FALSE(sensor->isConnected());
}

// The driver's thread held past the watchdog (a blocking wait of its tick)
// while the sensor streams on, and the watchdog's timer runs before the
// port's notification: the frames that came meanwhile keep the sensor.
TEST_F(SensorTest, FramesThatCameWhileTheThreadWasHeldKeepTheStream)
{
    auto sensor = sensorWith({"ttyUSB7"}, check(1));
    ASSERT_TRUE(sensor->connectToDevice());
    ASSERT_TRUE(sensor->startStreamForceMoments());
    sensor->readStreamForceMoments();
    ASSERT_TRUE(waitUntil([&] { return sensor->isNewStreamDataAvailable(); }, 5000));
    sensor->getAllForcesMomentsCompensated();
    QThread::msleep(Sensor::__streamTimeoutMs + 200);
    // The frames wait in the kernel, unread: the watchdog's timer runs
    // first.
    sensor->timeoutStream();
    EXPECT_EQ(disconnectedCount, 0);
    EXPECT_TRUE(sensor->isConnected());
    EXPECT_TRUE(sensor->isNewStreamDataAvailable());
    // And a sensor that really went quiet is still dropped.
    sim.setStreaming(false);
    ASSERT_TRUE(waitUntil([&] { return disconnectedCount > 0; }, 5000));
    EXPECT_FALSE(sensor->isConnected());
}

TEST_F(SensorTest, AStreamAt19200AndItsStop)
{
    auto sensor = sensorWith({}, check(1));
    ASSERT_TRUE(sensor->connectToDevice(path));
    ASSERT_TRUE(sensor->startStreamForceMoments());
    sensor->readStreamForceMoments();
    sensor->readStreamForceMoments(); // a unique connection
    ASSERT_TRUE(waitUntil([&] { return sensor->isNewStreamDataAvailable(); }, 5000));
    EXPECT_EQ(sensor->getAllForcesMomentsCompensated(), kWrench);
    EXPECT_TRUE(sensor->getAllForcesMomentsNotCompensated().isEmpty());

    sim.clearLogs();
    ASSERT_TRUE(sensor->stopStreamForcesMoments());
    EXPECT_FALSE(sim.streaming());
    EXPECT_EQ(sim.writes(), (Writes{{410, {0x0000}}}));
    // The watchdog is off: the port stays open.
    qSleepWhileProcessingEvents(700);
    EXPECT_TRUE(sensor->isConnected());
    EXPECT_EQ(disconnectedCount, 0);
}

TEST_F(SensorTest, AStreamThatGoesOnIsNotTakenForAQuietSensor)
{
    // The stream ignores the close message: after the blocking sleeps the
    // bytes the kernel holds show it, and no stop is written.
    sim.setIgnoreCloseMessage(true);
    sim.setStreaming(true);
    auto sensor = sensorWith({}, check(1));
    ASSERT_TRUE(sensor->connectToDevice(path));
    sim.clearLogs();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(sensor->stopStream());
    EXPECT_GE(clock.elapsed(), 100 + 700 + 500 + 5 * 200);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(sim.streaming());
}

TEST_F(SensorTest, StaleStreamBytesAreGoneAtTheNextStreamStart)
{
    // Two bytes of a header left in the receive buffer at 19200 would join
    // the first 28-byte frame at 115200 into a window whose CRC holds, with
    // wrong values (the sensor's second wrench is chosen to make it so).
    std::uint8_t window[26] = {0x20, 0x4E, 0x20, 0x4E};
    const std::int16_t comp[6] = {1000, -1000, 0, 1000, 0, -500};
    const std::int16_t notComp[5] = {1, 2, 3, 4, 5};
    int i = 4;
    for (std::int16_t v : comp) {
        window[i++] = std::uint8_t(v & 0xFF);
        window[i++] = std::uint8_t((std::uint16_t(v) >> 8) & 0xFF);
    }
    for (std::int16_t v : notComp) {
        window[i++] = std::uint8_t(v & 0xFF);
        window[i++] = std::uint8_t((std::uint16_t(v) >> 8) & 0xFF);
    }
    const auto trap =
        std::int16_t(fundamentals::computeCrc16Modbus(reinterpret_cast<const char*>(window), 26));
    sim.setWrench({1000, -1000, 0, 1000, 0, -500}, {1, 2, 3, 4, 5, trap});
    sim.setStreamPeriod(100ms);

    auto sensor = sensorWith({}, check(1));
    ASSERT_TRUE(sensor->connectToDevice(path));
    ASSERT_TRUE(sensor->startStreamForceMoments());
    sensor->readStreamForceMoments();
    ASSERT_TRUE(waitUntil([&] { return sensor->isNewStreamDataAvailable(); }, 5000));
    sim.setStreaming(false);
    qSleepWhileProcessingEvents(50);
    sim.injectBytes({0x20, 0x4E});
    qSleepWhileProcessingEvents(50);
    ASSERT_TRUE(sensor->stopStreamForcesMoments());
    ASSERT_TRUE(sensor->setBaudrate(115200));

    sensor->getAllForcesMomentsCompensated();
    ASSERT_TRUE(sensor->startStreamForceMoments());
    sensor->readStreamForceMoments();
    ASSERT_TRUE(waitUntil([&] { return sensor->isNewStreamDataAvailable(); }, 5000));
    EXPECT_EQ(sensor->getAllForcesMomentsCompensated(), kWrench);
}

TEST_F(SensorTest, ToolCalibrationWritesItsStepsInOrder)
{
    auto sensor = sensorWith({}, check(1));
    ASSERT_TRUE(sensor->connectToDevice(path));
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(50);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(sensor->calibrateTool(Sensor::CALIB_TOOL_STEP_1));
    EXPECT_GE(clock.elapsed(), 2100);
    EXPECT_GT(ticks, 0) << "the event loop turns during the calibration";
    EXPECT_EQ(sim.writes(), (Writes{{411, {0x0106}}, {411, {0x0006}}, {410, {0x0000}}}));

    // A step the sensor refuses ends at the first write.
    sim.clearLogs();
    sim.setExceptionReplies(-1, 4);
    EXPECT_FALSE(sensor->calibrateTool(Sensor::CALIB_TOOL_STEP_2));
    EXPECT_EQ(sim.requestCount(0x10, 411), 5);
    EXPECT_EQ(sim.requestCount(0x10, 410), 0);
}

TEST_F(SensorTest, ToolMassAndFailedReads)
{
    auto sensor = sensorWith({}, check(1));
    ASSERT_TRUE(sensor->connectToDevice(path));
    EXPECT_EQ(sensor->getToolMass(), (QVector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
    sim.setSilent(true);
    EXPECT_EQ(sensor->getToolMass(), (QVector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(sensor->getType(), "UNKNOWN");
    EXPECT_EQ(sensor->getFirmwareVersion(), "UNKNOWN");
    EXPECT_EQ(sensor->getSerialNumber(), "UNKNOWN");
    EXPECT_EQ(sensor->getProdYear(), -1);
    EXPECT_FALSE(sensor->setBaudrate(115200));
    EXPECT_EQ(sensor->getBaudrate(), 19200) << "a refused baud change keeps the rate";
}

TEST_F(SensorTest, TheBootloaderHandshake)
{
    auto sensor = sensorWith({}, check(1));
    ASSERT_TRUE(sensor->connectToDevice(path));
    ASSERT_TRUE(sensor->resetToBootloader());
    EXPECT_TRUE(sim.inBootloader());
    EXPECT_TRUE(sensor->detectBootloader(10));

    // 0x1F answers too, here only from the third sync byte on.
    sim.clearLogs();
    sim.setBootloaderAck(0x1F);
    sim.setBootloaderSilentSyncs(2);
    EXPECT_TRUE(sensor->detectBootloader(10));
    EXPECT_GE(sim.bootloaderSyncs(), 3);

    // No answer: 1 + retries sync bytes, then false; an answer to the last
    // handshake that came after it ended is not taken for one.
    qSleepWhileProcessingEvents(200);
    sim.clearLogs();
    sim.setBootloaderSilentSyncs(-1);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(sensor->detectBootloader(10));
    EXPECT_GE(clock.elapsed(), 200 + 10 * 100);
    EXPECT_TRUE(sim.waitFor([&] { return sim.bootloaderSyncs() == 11; }, 2000ms));
}

TEST_F(SensorTest, OpeningByPathAndClosing)
{
    sim.setSilent(true); // no sensor needed
    auto sensor = sensorWith({}, check(1));
    ASSERT_TRUE(sensor->connectToDevice(path));
    EXPECT_EQ(connectedCount, 1);
    EXPECT_EQ(sensor->getBaudrate(), 19200);
    EXPECT_EQ(sensor->getName(), path.mid(5));
    // Opening again closes the old port without a signal.
    ASSERT_TRUE(sensor->connectToDevice(path));
    EXPECT_EQ(connectedCount, 2);
    EXPECT_EQ(disconnectedCount, 0);

    sensor->setTimeoutTimeEnabled(true);
    sensor->disconnectFromDevice();
    EXPECT_EQ(disconnectedCount, 1);
    EXPECT_TRUE(openAtDisconnected);
    sensor->disconnectFromDevice();
    EXPECT_EQ(disconnectedCount, 1) << "no signal without an open port";
    EXPECT_EQ(sensor->getName(), QString());

    // The watchdog of the closed port does not close the next one.
    ASSERT_TRUE(sensor->connectToDevice(path));
    qSleepWhileProcessingEvents(700);
    EXPECT_TRUE(sensor->isConnected());
    EXPECT_FALSE(sensor->connectToDevice("/dev/pts/no-such-terminal"));
    EXPECT_EQ(connectedCount, 3);
    EXPECT_EQ(disconnectedCount, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
