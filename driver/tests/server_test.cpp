// The driver server in-process, against the sensor stand-in on a
// pseudo-terminal (listed as ttyUSB7, through a link in a folder of the
// test's that plays /dev) and the controller stand-in (primary interface,
// RTDE, realtime interface) on a loopback address of each fixture.
#include "server.h"

#include "commandprotocol.h"
#include "controllersim.h"
#include "sensorsim.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>

namespace {

// This program's loopback subnet (sim/controller/README.md).
constexpr int kSubnet = 90;

constexpr char kFullLine[] =
    "(10.000000 , -10.000000 , 0.000000 , 1.000000 , 0.000000 , -0.500000)";

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One client of the driver: its bytes as they came.
struct Client
{
    QTcpSocket socket;
    QByteArray received;
    QObject context; // declared last: the lambdas connected through it end first

    void connectTo(QHostAddress const& address, quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &context,
                         [this] { received += socket.readAll(); });
        socket.connectToHost(address, port);
        EXPECT_TRUE(socket.waitForConnected(5000)) << port;
    }
};

class DriverServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("dev folder")));
        ASSERT_TRUE(controller.started());
        controller.primary().setRobotType(1, 2); // UR5, G3
        controller.primary().setTcpPose({0.4, 0.0, 0.3, M_PI, 0.0, 0.0});
        controller.primary().setTcpOffset({0, 0, 0, 0, 0, 0});
        plugSensor(true);

        options.listenAddress = address;
        options.rtdeHost = address;
        QString const link = devicePath();
        options.portLister = [link] {
            return QVector<SerialPortEntry>{{QStringLiteral("ttyUSB7"), link}};
        };
        options.portCheckProgram = script(QStringLiteral("fuser"), QStringLiteral("exit 1\n"));
        options.deviceFolder = deviceFolder();
        options.upgradePauseMs = 300;
    }

    void TearDown() override
    {
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A blank in the path: the upgrade script must get it as one argument.
    QString deviceFolder() const
    {
        return dir.filePath(QStringLiteral("dev folder")) + QLatin1Char('/');
    }
    QString devicePath() const { return deviceFolder() + QStringLiteral("ttyUSB7"); }

    // A new sensor on a new pseudo-terminal, linked as the test's ttyUSB7;
    // `full` (a serial number with "F" whose baud change works) streams at
    // 115200, otherwise the sensor keeps 19200.
    void plugSensor(bool full)
    {
        sensor = std::make_unique<sensorsim::SensorSim>();
        sensor->setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        sensor->setToolMassBytes({0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        sensor->setWrench({1000, -1000, 0, 1000, 0, -500}, {100, 200, 300, 400, 500, 600});
        sensor->setIgnoreBaudChange(!full);
        std::string error;
        ASSERT_TRUE(sensor->start(&error)) << error;
        QFile::remove(devicePath());
        ASSERT_TRUE(QFile::link(QString::fromStdString(sensor->slavePath()), devicePath()));
    }

    QString script(QString const& name, QString const& body)
    {
        QString const path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QTextStream(&f) << "#!/bin/sh\n" << body;
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    void startServer()
    {
        server = std::make_unique<Server>(address, options);
        events.connectTo(address, Server::__eventSocketPort);
        stream.connectTo(address, Server::__streamCompensatedSocketPort);
        commands.connectTo(address, Server::__clientSocketPort);
    }

    bool waitFor(std::function<bool()> const& done, int timeoutMs = 20000)
    {
        return testsupport::processEventsUntil(done, timeoutMs);
    }

    bool waitForEvents(QByteArray const& lines, int timeoutMs = 20000)
    {
        return waitFor([&] { return events.received.contains(lines); }, timeoutMs);
    }

    // The streaming driver: "100\n" and RTDE's "200\n" came and lines flow.
    void startStreaming()
    {
        startServer();
        ASSERT_TRUE(waitForEvents("100\n200\n")) << events.received.toStdString();
        ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 3; }));
    }

    // "STREAM OFF" taken: the state says so, the sensor's stream stopped and
    // the stop procedure ended.
    void stopStream()
    {
        ASSERT_EQ(ask("STREAM OFF", 3), QByteArray("ACK"));
        ASSERT_TRUE(waitFor([&] {
            return server->currentState() == Server::VK_STATE_STREAM_STOPPED &&
                   !sensor->streaming() && !server->isSerialLinkBusy();
        }));
    }

    // Sends `text` in one write and returns the reply once `expected` bytes
    // came (or what came within the time).
    QByteArray ask(QByteArray const& text, int expected, int timeoutMs = 20000)
    {
        commands.received.clear();
        commands.socket.write(text);
        waitFor([&] { return commands.received.size() >= expected; }, timeoutMs);
        return commands.received;
    }
    QByteArray ask(QByteArray const& text, QByteArray const& expected, int timeoutMs = 20000)
    {
        return ask(text, expected.size(), timeoutMs);
    }

    // The external wrench values of the RTDE input packages so far.
    std::vector<std::vector<double>> rtdeInputs()
    {
        std::vector<std::vector<double>> result;
        for (auto const& p : controller.rtde().inputPackages(1)) {
            if (!p.decoded || p.values.empty()) {
                continue;
            }
            std::vector<double> v;
            for (QVariant const& x : p.values.front().second.toList()) {
                v.push_back(x.toDouble());
            }
            result.push_back(v);
        }
        return result;
    }

    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    QTemporaryDir dir;
    controllersim::ControllerSim controller{address};
    std::unique_ptr<sensorsim::SensorSim> sensor;
    ServerOptions options;
    std::unique_ptr<Server> server;
    Client events;
    Client stream;
    Client commands;
};

void expectWrench(std::vector<double> const& got, std::vector<double> const& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-5) << i;
    }
}

void expectOffset(QVector<float> const& got, std::vector<double> const& want)
{
    std::vector<double> wide(got.begin(), got.end());
    expectWrench(wide, want);
}

// Every stream line, split at its closing parenthesis.
QStringList streamLines(QByteArray const& bytes)
{
    QStringList lines;
    int from = 0;
    for (int end = bytes.indexOf(')'); end >= 0; end = bytes.indexOf(')', from)) {
        lines.append(QString::fromUtf8(bytes.mid(from, end + 1 - from)));
        from = end + 1;
    }
    return lines;
}

TEST_F(DriverServerTest, FindsTheSensorStreamsTheZeroedWrenchAndFeedsRtdeTheNotCompensatedOne)
{
    startServer();
    EXPECT_EQ(stream.received, QByteArray()) << "no line before the sensor streams";
    ASSERT_TRUE(waitForEvents("100\n200\n"));
    EXPECT_EQ(events.received, QByteArray("100\n200\n"));
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 5; }));

    // Lines back to back, no terminator, each the compensated wrench.
    QStringList const lines = streamLines(stream.received);
    ASSERT_GE(lines.size(), 5);
    for (QString const& line : lines) {
        EXPECT_EQ(line, QString::fromLatin1(kFullLine));
    }
    // What the hand-guiding server's reader accepts: six "%f" numbers.
    QRegularExpression const frame(
        QStringLiteral("^\\((-?\\d+\\.\\d{6})( , -?\\d+\\.\\d{6}){5}\\)$"));
    EXPECT_TRUE(frame.match(lines.front()).hasMatch());

    // The sensor was moved to 115200: RTDE gets the not-compensated part.
    ASSERT_TRUE(waitFor([&] { return rtdeInputs().size() >= 3; }));
    expectWrench(rtdeInputs().back(), {1.0, 2.0, 3.0, 0.4, 0.5, 0.6});
    EXPECT_EQ(controller.rtde().outputRecipe(1), std::vector<std::string>{"actual_TCP_force"});
}

TEST_F(DriverServerTest, AllSixteenCommandsAnswerAsTheTableSays)
{
    startStreaming();
    struct Case
    {
        QByteArray command;
        QByteArray reply;
    };
    // In order; each waits for its reply. The state-changing ones follow
    // those that read.
    Case const cases[] = {
        {"GET SNU", "FXY-0042"},
        {"GET FWV", "AB2-3.1.4"},
        {"GET PYE", "2018"},
        {"GET VER", "NXE-1.2.1"},
        {"READ DATA", kFullLine},
        {"CURRENT STATE", "VK_STATE_RUN"},
        {"GET RTDE", "STARTED"},
        {"RTDE ON", "0"}, // started already
        {"RTDE OFF", "0"},
        {"GET RTDE", "PAUSED"},
        {"RTDE ON", "0"},
        {"GET RTDE", "STARTED"},
        {"STREAM ON", "ACK"}, // running: nothing changes
        {"CURRENT STATE", "VK_STATE_RUN"},
        {"SET ZRO", "ACK"},
        {"CLEAR ZRO", "ACK"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(ask(c.command, c.reply), c.reply) << c.command.toStdString();
    }
    stopStream();
    EXPECT_EQ(ask("CURRENT STATE", "VK_STATE_STREAM_STOPPED"),
              QByteArray("VK_STATE_STREAM_STOPPED"));
    // The tool mass reads while the stream is stopped.
    EXPECT_EQ(ask("GET TOOL MASS", "(1.000000 , 0.000000 , 0.000000 , 0.000000)"),
              QByteArray("(1.000000 , 0.000000 , 0.000000 , 0.000000)"));

    // Calibration: three requests, steps 6, 7 and 8, back to STREAM_STOPPED.
    sensor->clearLogs();
    for (int step : {6, 7, 8}) {
        EXPECT_EQ(ask("CALIB NEXT TOOL", "ACK"), QByteArray("ACK"));
        ASSERT_TRUE(waitFor([&] {
            return sensor->writes().size() >= std::size_t(3 * (step - 5)) &&
                   !server->isSerialLinkBusy();
        })) << "state "
            << server->currentState() << " writes " << sensor->writes().size();
    }
    std::vector<sensorsim::RegisterWrite> const expected{
        {411, {0x0106}}, {411, {0x0006}}, {410, {0}},      {411, {0x0107}}, {411, {0x0007}},
        {410, {0}},      {411, {0x0108}}, {411, {0x0008}}, {410, {0}}};
    EXPECT_EQ(sensor->writes(), expected);
    ASSERT_TRUE(waitFor([&] { return server->currentState() == Server::VK_STATE_STREAM_STOPPED; }));

    // STREAM ON goes back through START_STREAM to RUN.
    EXPECT_EQ(ask("STREAM ON", "ACK"), QByteArray("ACK"));
    ASSERT_TRUE(waitFor([&] { return server->currentState() == Server::VK_STATE_RUN; }));
    EXPECT_TRUE(sensor->streaming());
}

TEST_F(DriverServerTest, RepliesComeRawInTableOrderAndCommandsSurviveSplitsAndCase)
{
    startStreaming();
    // The serial number first, although it was sent second.
    EXPECT_EQ(ask("GET FWVGET SNU", 17), QByteArray("FXY-0042AB2-3.1.4"));
    EXPECT_EQ(ask("get fwv\n", 9), QByteArray("AB2-3.1.4"));
    EXPECT_EQ(ask("SET ZROSET ZRO", 6), QByteArray("ACKACK"));

    // A keyword split across two reads is answered once its rest came.
    commands.received.clear();
    commands.socket.write("GET F");
    commands.socket.flush();
    testsupport::runEventsFor(100);
    EXPECT_EQ(commands.received, QByteArray());
    EXPECT_EQ(ask("WV", 9), QByteArray("AB2-3.1.4"));

    // Text that matches nothing is dropped in time, and a keyword behind it
    // still works.
    EXPECT_EQ(ask("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXGET PYE", 4), QByteArray("2018"));
    testsupport::runEventsFor(100);
    EXPECT_EQ(commands.received, QByteArray("2018")) << "each command once";
}

TEST_F(DriverServerTest, ACommandDuringAToolMassReadIsAnsweredWhenTheReadEnds)
{
    startStreaming();
    stopStream();

    // The tool-mass read waits with the event loop turning; the sensor is
    // slow, so the second write of this client and a second client's
    // request arrive during the wait.
    sensor->setReplyDelay(std::chrono::milliseconds(150)); // within the read's 260 ms
    Client other;
    other.connectTo(address, Server::__clientSocketPort);
    commands.received.clear();
    bool sentWhileBusy = false;
    QObject context; // the lambda below ends with it, before the locals it uses
    QTimer::singleShot(60, &context, [&] {
        sentWhileBusy = server->isSerialLinkBusy();
        commands.socket.write("GET SNUCURRENT STATE");
        other.socket.write("GET TOOL MASSGET PYE");
    });
    commands.socket.write("GET TOOL MASS");
    QByteArray const mass("(1.000000 , 0.000000 , 0.000000 , 0.000000)");
    QByteArray const zeros("(0.000000 , 0.000000 , 0.000000 , 0.000000)");
    // The text that came during the read is decoded before the pass
    // returns, in table order, without waiting for the client's next write.
    QByteArray const first = mass + "FXY-0042" + "VK_STATE_STREAM_STOPPED";
    ASSERT_TRUE(waitFor([&] { return commands.received.size() >= first.size(); }))
        << commands.received.toStdString() << " / " << other.received.toStdString();
    EXPECT_TRUE(sentWhileBusy);
    EXPECT_EQ(commands.received.toStdString(), first.toStdString());
    // The other client's read could not use the busy link: its failure
    // value, after the year (table order).
    ASSERT_TRUE(waitFor([&] { return other.received.size() >= zeros.size() + 4; }));
    EXPECT_EQ(other.received, "2018" + zeros);
    testsupport::runEventsFor(200);
    EXPECT_EQ(commands.received.toStdString(), first.toStdString());

    // A client that leaves while its read waits: a tick meanwhile drops it
    // and deletes its socket; the pass ends without touching either.
    auto leaving = std::make_unique<Client>();
    leaving->connectTo(address, Server::__clientSocketPort);
    bool leftWhileBusy = false;
    QObject laterContext; // the lambda below ends with it, before the locals it uses
    QTimer::singleShot(60, &laterContext, [&] {
        leftWhileBusy = server->isSerialLinkBusy();
        leaving->socket.abort();
    });
    leaving->socket.write("GET TOOL MASSGET SNUGET TOOL MASS");
    ASSERT_TRUE(waitFor([&] {
        return !server->isSerialLinkBusy() &&
               leaving->socket.state() == QAbstractSocket::UnconnectedState;
    }));
    testsupport::runEventsFor(200);
    EXPECT_TRUE(leftWhileBusy);
    EXPECT_EQ(ask("GET SNU", 8), QByteArray("FXY-0042"));
}

TEST_F(DriverServerTest, SetZeroFoldsTheControllerTcpForceInOncePerRtdePackage)
{
    controller.rtde().setOutput("actual_TCP_force", QVariantList{0.0, 0.0, -10.0, 0.0, 0.0, 0.0});
    startStreaming();
    ASSERT_TRUE(waitFor([&] { return rtdeInputs().size() >= 3; }));

    // Two in one read: the package behind them counts once.
    ASSERT_EQ(ask("SET ZROSET ZRO", 6), QByteArray("ACKACK"));
    expectOffset(server->notCompensatedOffset(), {0, 0, 10, 0, 0, 0});

    // After a new package the next "SET ZRO" adds it again.
    std::size_t const before = rtdeInputs().size();
    ASSERT_TRUE(waitFor([&] { return rtdeInputs().size() > before + 2; }));
    ASSERT_EQ(ask("SET ZRO", 3), QByteArray("ACK"));
    expectOffset(server->notCompensatedOffset(), {0, 0, 20, 0, 0, 0});

    // RTDE gets the not-compensated wrench less that offset; the stream is
    // measured from the filtered wrench at the zeroing.
    std::size_t const after = rtdeInputs().size();
    ASSERT_TRUE(waitFor([&] { return rtdeInputs().size() > after + 2; }));
    expectWrench(rtdeInputs().back(), {1.0, 2.0, 3.0 - 20.0, 0.4, 0.5, 0.6});
    EXPECT_NE(server->compensatedOffset(), QVector<float>(6, 0.0f));
    EXPECT_EQ(ask("CLEAR ZRO", 3), QByteArray("ACK"));
    EXPECT_EQ(server->notCompensatedOffset(), QVector<float>(6, 0.0f));
    EXPECT_EQ(server->compensatedOffset(), QVector<float>(6, 0.0f));
}

TEST(DriverServerZeroing, TheControllerTcpForceSeenFromTheSensorFrame)
{
    struct Case
    {
        std::vector<double> pose;
        std::vector<double> offset;
        QVector<double> force;
        std::vector<double> expected;
    };
    Case const cases[] = {
        // The TCP looks down at (0.4, 0, 0.3): -10 N along base z is +10 N
        // along the sensor's z axis; the TCP lies on that axis, no torque.
        {{0.4, 0, 0.3, M_PI, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, -10, 0, 0, 0}, {0, 0, 10, 0, 0, 0}},
        // A TCP 0.1 m out along the flange's z axis: 0.0625 m beyond the
        // sensor, so a sideways force has a lever arm.
        {{0, 0, 0.5, 0, 0, 0}, {0, 0, 0.1, 0, 0, 0}, {10, 0, 0, 0, 0, 0}, {10, 0, 0, 0, 0.625, 0}},
        // Torque turns with the TCP's orientation as force does.
        {{0, 0, 0, 0, 0, M_PI / 2}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, -1, 0}},
    };
    for (Case const& c : cases) {
        Eigen::Vector6d const w = Server::robotTcpForceInSensorFrame(c.pose, c.offset, c.force);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(w[i], c.expected[std::size_t(i)], 1e-12) << i;
        }
    }
}

TEST_F(DriverServerTest, AnUnpluggedSensorIsReportedWithoutSpinningAndFoundAgainWithItsZero)
{
    startStreaming();
    ASSERT_EQ(ask("SET ZRO", 3), QByteArray("ACK"));
    QVector<float> const offset = server->compensatedOffset();
    // Stopped: no stream watchdog would notice the loss.
    stopStream();
    events.received.clear();

    sensor->closePty();
    ASSERT_TRUE(waitForEvents("101\n", 5000)) << "the lost port is reported";
    // The search that follows finds nothing and waits out its hold-off;
    // meanwhile the driver's thread stays nearly idle.
    ASSERT_TRUE(waitFor([&] { return !server->isSerialLinkBusy(); }, 10000));
    double const cpuBefore = threadCpuSeconds();
    testsupport::runEventsFor(1000);
    double const cpuUsed = threadCpuSeconds() - cpuBefore;
    EXPECT_LT(cpuUsed, 0.5) << "the event loop spins on the closed port";
    // Searching (a loaded machine may see the hold-off end and the next
    // search begin its read of a listed port), never streaming.
    EXPECT_LT(server->currentState(), Server::VK_STATE_START_STREAM);
    EXPECT_EQ(ask("GET FWV", 7), QByteArray("UNKNOWN"));

    // A sensor that stays at 19200 comes back: found, streaming by itself,
    // with the same zero. Its frames have no not-compensated part, so RTDE
    // (still started) gets nothing.
    std::size_t const rtdeBefore = rtdeInputs().size();
    plugSensor(false);
    ASSERT_TRUE(waitForEvents("101\n100\n", 10000)) << events.received.toStdString();
    stream.received.clear();
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 5; }));
    EXPECT_EQ(server->compensatedOffset(), offset);
    for (QString const& line : streamLines(stream.received)) {
        EXPECT_NE(line, QString::fromLatin1(kFullLine)) << "measured from the old zero";
    }
    EXPECT_EQ(ask("GET RTDE", 7), QByteArray("STARTED"));
    testsupport::runEventsFor(200);
    EXPECT_EQ(rtdeInputs().size(), rtdeBefore);
    EXPECT_EQ(ask("RTDE ON", 1), QByteArray("0"));
}

TEST_F(DriverServerTest,
       RtdeOnAtNineteenThousandTwoHundredBaudIsRefusedAndKeepsAStoppedStreamStopped)
{
    sensor->setIgnoreBaudChange(true);
    startServer();
    ASSERT_TRUE(waitForEvents("100\n"));
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 3; }));
    EXPECT_FALSE(events.received.contains("200\n"));
    EXPECT_EQ(ask("RTDE ON", 3), QByteArray("500"));
    EXPECT_EQ(ask("GET RTDE", 12), QByteArray("DISCONNECTED"));

    // Stopped, "RTDE ON" does not arm the stream watchdog: the sensor stays.
    stopStream();
    events.received.clear();
    EXPECT_EQ(ask("RTDE ON", 3), QByteArray("500"));
    testsupport::runEventsFor(900);
    EXPECT_EQ(events.received, QByteArray());
    EXPECT_EQ(server->currentState(), Server::VK_STATE_STREAM_STOPPED);
}

TEST_F(DriverServerTest, OnAG5RobotTheSensorIsLeftAloneButCommandsAreAnswered)
{
    controller.primary().setRobotType(1, 3);
    startServer();
    testsupport::runEventsFor(1500);
    EXPECT_TRUE(sensor->requests().empty());
    EXPECT_EQ(events.received, QByteArray());
    EXPECT_EQ(stream.received, QByteArray());
    EXPECT_EQ(ask("GET VER", 9), QByteArray("NXE-1.2.1"));
    EXPECT_EQ(ask("CURRENT STATE", 13), QByteArray("VK_STATE_INIT"));
    EXPECT_EQ(ask("GET PYE", 2), QByteArray("-1"));
    EXPECT_EQ(ask("UPGRADE FIRMWARE", 3), QByteArray("500"));
    EXPECT_EQ(ask("GET RTDE", 12), QByteArray("DISCONNECTED"));
    EXPECT_EQ(ask("RTDE OFF", 1), QByteArray("0"));
    QByteArray const zeros("(0.000000 , 0.000000 , 0.000000 , 0.000000)");
    EXPECT_EQ(ask("GET TOOL MASS", zeros), zeros);
}

// The upgrade script of the test: logs its arguments, one line per run, and
// ends with the codes given, run by run. A watcher plays the sensor's
// restart: once the script ran `runs` times, the stand-in leaves its
// bootloader with a new firmware.
class FirmwareUpgradeTest : public DriverServerTest
{
protected:
    void useScript(QString const& exitCodes, int runs)
    {
        QString const log = dir.filePath(QStringLiteral("upgrade.log"));
        options.upgradeScript = script(QStringLiteral("upgrade ft firmware.sh"),
                                       QStringLiteral("echo \"$#:$1\" >> '%1'\n"
                                                      "n=$(wc -l < '%1')\n"
                                                      "set -- %2\n"
                                                      "shift $((n - 1))\n"
                                                      "exit $1\n")
                                           .arg(log, exitCodes));
        watcher = std::thread([this, log, runs] {
            for (int i = 0; i < 4000 && !stopWatching; ++i) {
                QFile f(log);
                if (f.open(QIODevice::ReadOnly) && f.readAll().count('\n') >= runs) {
                    sensor->setIdentity(2, {'A', 'B', '2', 4, 0, 0}, {'F', 'X', 'Y', 0, 0, 42},
                                        2018);
                    sensor->setInBootloader(false);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    QStringList runsLogged()
    {
        QFile f(dir.filePath(QStringLiteral("upgrade.log")));
        return f.open(QIODevice::ReadOnly)
                   ? QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts)
                   : QStringList();
    }
    void TearDown() override
    {
        stopWatching = true;
        if (watcher.joinable()) {
            watcher.join();
        }
        DriverServerTest::TearDown();
    }
    std::thread watcher;
    std::atomic<bool> stopWatching{false};
};

TEST_F(FirmwareUpgradeTest, ASucceedingScriptGetsTheDeviceAndTheSensorIsFoundWithItsNewFirmware)
{
    useScript(QStringLiteral("0"), 1);
    startStreaming();
    events.received.clear();
    EXPECT_EQ(ask("UPGRADE FIRMWARE", 1, 30000), QByteArray("0"));
    EXPECT_EQ(events.received, QByteArray("101\n"));
    // The path is one argument, blanks and all.
    EXPECT_EQ(runsLogged(), QStringList{QStringLiteral("1:") + devicePath()});
    ASSERT_TRUE(waitForEvents("101\n100\n"));
    ASSERT_TRUE(waitFor([&] { return server->currentState() == Server::VK_STATE_RUN; }));
    EXPECT_EQ(ask("GET FWV", 9), QByteArray("AB2-4.0.0"));
}

TEST_F(FirmwareUpgradeTest, AFailedFirstRunIsRetriedOnceAndTheSecondRunsCodeIsTheReply)
{
    useScript(QStringLiteral("7 5"), 2);
    startStreaming();
    events.received.clear();
    EXPECT_EQ(ask("UPGRADE FIRMWARE", 1, 30000), QByteArray("5"));
    EXPECT_EQ(events.received, QByteArray("101\n100\n101\n"));
    EXPECT_EQ(runsLogged().size(), 2);
    ASSERT_TRUE(waitForEvents("101\n100\n101\n100\n"));
}

TEST_F(FirmwareUpgradeTest, WithoutASensorTheReplyIs500AndNothingRuns)
{
    useScript(QStringLiteral("0"), 1);
    QFile::remove(devicePath()); // no sensor on any port
    startServer();
    EXPECT_EQ(ask("UPGRADE FIRMWARE", 3, 30000), QByteArray("500"));
    EXPECT_TRUE(runsLogged().isEmpty());
    EXPECT_EQ(ask("CURRENT STATE", 13), QByteArray("VK_STATE_INIT"));
}

TEST_F(DriverServerTest, StreamAndEventClientsThatSendAreIgnoredAndOnesThatNeverReadAreDropped)
{
    options.maxPendingBytes = 256;
    options.clientSendBufferBytes = 4096;
    startStreaming();
    // Text on the stream and event ports is read and ignored.
    stream.socket.write(QByteArray(64 * 1024, 'x'));
    events.socket.write("GET FWV");
    stream.received.clear();
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 3; }));
    EXPECT_TRUE(events.received.isEmpty() || events.received == "100\n200\n");

    // A stream client that never reads: a raw socket with a small window.
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int const small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Server::__streamCompensatedSocketPort);
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The driver ends that connection once its lines pile up beyond the
    // kernel's buffers.
    bool const closed = waitFor(
        [&] {
            tcp_info info{};
            socklen_t size = sizeof info;
            return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                   info.tcpi_state != TCP_ESTABLISHED;
        },
        60000);
    ::close(fd);
    EXPECT_TRUE(closed);
    // The reading client still gets its lines.
    stream.received.clear();
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 3; }));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
