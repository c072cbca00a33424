// The driver server in-process, against the sensor stand-in on a
// pseudo-terminal (listed as ttyUSB7, through a link in a folder of the
// test's that plays /dev) and the controller stand-in (primary interface,
// RTDE, realtime interface) on a loopback address of each fixture.
#include "server.h"

#include "commandprotocol.h"
#include "connectionchurn.h"
#include "controllersim.h"
#include "sensorsim.h"
#include "serialmodbus.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <iomanip>
#include <memory>
#include <ostream>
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

    // Runs `action` once, at the first turn of the event loop that finds the
    // serial link busy: a sensor operation waits with the loop turning, so
    // what a client sends then arrives during that operation. `poll` (the
    // caller's, so that the action ends with it) looks every millisecond.
    void whenSerialLinkBusy(QTimer& poll, std::function<void()> action)
    {
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, &poll, [this, &poll, action] {
            if (server->isSerialLinkBusy()) {
                poll.stop();
                action();
            }
        });
        poll.start();
    }

    // The driver's end of the connection from `peerPort` to its `port`
    // (null once it is deleted).
    QTcpSocket* driverEndOf(quint16 port, quint16 peerPort) const
    {
        for (QTcpSocket* socket : server->findChildren<QTcpSocket*>()) {
            if (socket->localPort() == port && socket->peerPort() == peerPort) {
                return socket;
            }
        }
        return nullptr;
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

// The driver's attempt time-out for a write of one register (20 ms a
// register and 100 ms).
constexpr auto kOneRegisterWriteTimeout = std::chrono::milliseconds(120);

// The writes the stand-in took, a repeat of the write before it taken once
// only where the stand-in's own record shows that the driver had no timely
// reply to the copy before: that reply went out later than the driver's
// attempt time-out after the copy came (the stand-in's thread left waiting
// that long on a loaded machine), or not before the repeat itself came (the
// driver sent it without the reply, which it does only once its time-out
// has passed). A repeat after a timely reply stays a write of its own.
// `longestRun` gets the most equal writes in a row taken as one.
std::vector<sensorsim::RegisterWrite>
withRetriesCollapsed(std::vector<sensorsim::RegisterWrite> const& writes, int* longestRun = nullptr)
{
    std::vector<sensorsim::RegisterWrite> once;
    int run = 0;
    sensorsim::RegisterWrite const* previous = nullptr;
    for (sensorsim::RegisterWrite const& w : writes) {
        bool const retry = previous != nullptr && *previous == w &&
                           (previous->replied - previous->received >= kOneRegisterWriteTimeout ||
                            previous->replied >= w.received);
        if (retry) {
            ++run;
        } else {
            once.push_back(w);
            run = 1;
        }
        if (longestRun != nullptr) {
            *longestRun = std::max(*longestRun, run);
        }
        previous = &w;
    }
    return once;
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
            return withRetriesCollapsed(sensor->writes()).size() >= std::size_t(3 * (step - 5)) &&
                   !server->isSerialLinkBusy();
        })) << "state "
            << server->currentState() << " writes " << sensor->writes().size();
    }
    std::vector<sensorsim::RegisterWrite> const expected{
        {411, {0x0106}}, {411, {0x0006}}, {410, {0}},      {411, {0x0107}}, {411, {0x0007}},
        {410, {0}},      {411, {0x0108}}, {411, {0x0008}}, {410, {0}}};
    int longestRun = 0;
    EXPECT_EQ(withRetriesCollapsed(sensor->writes(), &longestRun), expected);
    EXPECT_LE(longestRun, SerialModbus::__attempts) << "more than one write's attempts";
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

// 200 000 "GET VER" in one write (1.4 MB): every one is answered, and the
// keyword that closes the flood after them, while the stream goes on; the
// driver takes the flood in bounded turns (a queued turn and a read event
// of the client at most in one round), not in one pass.
TEST_F(DriverServerTest, AFloodOfCommandsIsAnsweredWholeInBoundedTurnsAndTheStreamGoesOn)
{
    startStreaming();
    int const total = 200000;
    QByteArray flood;
    for (int i = 0; i < total; ++i) {
        flood += "GET VER";
    }
    flood += "CURRENT STATE";
    QByteArray expected;
    for (int i = 0; i < total; ++i) {
        expected += commandprotocol::__versionReply;
    }
    expected += "VK_STATE_RUN";
    testsupport::EventLoopRounds rounds;
    stream.received.clear();
    commands.received.clear();
    commands.socket.write(flood);
    ASSERT_TRUE(waitFor([&] { return commands.received.size() >= expected.size(); }, 60000))
        << commands.received.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(commands.received == expected);
    EXPECT_GE(rounds.count, flood.size() / (2 * Server::__maxReadBytesPerTurn));
    EXPECT_GE(streamLines(stream.received).size(), 3);
}

// A command client that sends and never reads its replies is dropped once
// they pile up beyond the bound, with one log line; the others go on.
TEST_F(DriverServerTest, ACommandClientThatNeverReadsIsDropped)
{
    options.maxPendingBytes = 256;
    startStreaming();
    testsupport::LogCapture log;
    Client deaf;
    deaf.socket.setReadBufferSize(1);
    deaf.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1024);
    QObject::disconnect(&deaf.socket, nullptr, nullptr, nullptr);
    deaf.socket.connectToHost(address, Server::__clientSocketPort);
    ASSERT_TRUE(deaf.socket.waitForConnected(5000));
    QByteArray flood;
    for (int i = 0; i < 100000; ++i) {
        flood += "GET VER";
    }
    deaf.socket.write(flood);
    ASSERT_TRUE(
        waitFor([&] { return deaf.socket.state() == QAbstractSocket::UnconnectedState; }, 60000));
    EXPECT_EQ(log.countStartingWith("Dropping a client that does not read: "), 1);
    EXPECT_EQ(ask("GET PYE", 4), QByteArray("2018"));
}

TEST_F(DriverServerTest, ACommandDuringAToolMassReadIsAnsweredWhenTheReadEnds)
{
    startStreaming();
    stopStream();

    // The tool-mass read waits with the event loop turning, and the sensor
    // answers only once the test has seen the driver answer a second client
    // during that wait: the second write of this client and the second
    // client's request arrive during the read, at its first turn.
    sensor->setSilent(true);
    Client other;
    other.connectTo(address, Server::__clientSocketPort);
    commands.received.clear();
    bool sentWhileBusy = false;
    QTimer duringRead; // the lambda below ends with it, before the locals it uses
    whenSerialLinkBusy(duringRead, [&] {
        sentWhileBusy = true;
        commands.socket.write("GET SNUCURRENT STATE");
        other.socket.write("GET TOOL MASSGET PYE");
    });
    commands.socket.write("GET TOOL MASS");
    QByteArray const mass("(1.000000 , 0.000000 , 0.000000 , 0.000000)");
    QByteArray const zeros("(0.000000 , 0.000000 , 0.000000 , 0.000000)");
    // The other client's read could not use the busy link: its failure
    // value, after the year (table order), while the read still waits. Then
    // the sensor's reply: the read's registers, as the stand-in holds them.
    std::vector<std::uint8_t> reply{sensorsim::SensorSim::kSlave, 0x04, 16, 0x3F, 0x80};
    reply.resize(3 + 16);
    std::uint16_t const crc = sensorsim::crc16(reply.data(), reply.size());
    reply.push_back(std::uint8_t(crc & 0xFF));
    reply.push_back(std::uint8_t(crc >> 8));
    bool answeredWhileBusy = false;
    QByteArray answeredMeanwhile;
    QTimer replyOnceAnswered; // the lambda below ends with it, before the locals it uses
    replyOnceAnswered.setInterval(1);
    QObject::connect(&replyOnceAnswered, &QTimer::timeout, &replyOnceAnswered, [&] {
        if (other.received.size() < zeros.size() + 4) {
            return;
        }
        replyOnceAnswered.stop();
        answeredWhileBusy = server->isSerialLinkBusy();
        answeredMeanwhile = commands.received;
        sensor->setSilent(false);
        sensor->injectBytes(reply);
    });
    replyOnceAnswered.start();
    // The text that came during the read is decoded by the pass queued when
    // the read's pass ends, in table order, without waiting for the client's
    // next write.
    QByteArray const first = mass + "FXY-0042" + "VK_STATE_STREAM_STOPPED";
    ASSERT_TRUE(waitFor([&] { return commands.received.size() >= first.size(); }))
        << commands.received.toStdString() << " / " << other.received.toStdString();
    EXPECT_TRUE(sentWhileBusy);
    EXPECT_TRUE(answeredWhileBusy);
    EXPECT_EQ(answeredMeanwhile.toStdString(), "");
    EXPECT_EQ(commands.received.toStdString(), first.toStdString());
    EXPECT_EQ(other.received, "2018" + zeros);
    testsupport::runEventsFor(200);
    EXPECT_EQ(commands.received.toStdString(), first.toStdString());

    // A client that leaves while its read waits: a tick meanwhile drops it
    // and deletes its socket; the pass ends without touching either. The
    // sensor is slow, so that the read's wait turns the loop (whether the
    // read ends by the reply or by its time-out does not matter here).
    sensor->setReplyDelay(std::chrono::milliseconds(150));
    auto leaving = std::make_unique<Client>();
    leaving->connectTo(address, Server::__clientSocketPort);
    bool leftWhileBusy = false;
    QTimer duringLaterRead; // the lambda below ends with it, before the locals it uses
    whenSerialLinkBusy(duringLaterRead, [&] {
        leftWhileBusy = true;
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
    // The driver learns the generation from the controller's first
    // configuration package, which the stand-in sends from its own thread
    // and which may come after the driver's first ticks: until then the
    // robot is not known to be G5 and the driver searches as on any other.
    // So the sensor's port is listed only while the driver knows the robot
    // is G5: only a search it should not make then reaches the sensor.
    QString const link = devicePath();
    int searchesAsG5 = 0;
    QElapsedTimer sinceSearchBeforeG5;
    options.portLister = [this, link, &searchesAsG5, &sinceSearchBeforeG5] {
        if (server && server->robotSubType() == UR::RobotSubType::G5) {
            ++searchesAsG5;
            return QVector<SerialPortEntry>{{QStringLiteral("ttyUSB7"), link}};
        }
        sinceSearchBeforeG5.start();
        return QVector<SerialPortEntry>();
    };
    startServer();
    ASSERT_TRUE(waitFor([&] { return server->robotSubType() == UR::RobotSubType::G5; }));
    // Long enough for a search at the first tick, and for one after the
    // hold-off that a search made before the generation came started.
    testsupport::runEventsFor(1500);
    if (sinceSearchBeforeG5.isValid()) {
        testsupport::runEventsFor(int(std::max<qint64>(0, Server::__connectionHoldOffMs + 500 -
                                                              sinceSearchBeforeG5.elapsed())));
    }
    EXPECT_EQ(searchesAsG5, 0);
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

// The six numbers of a stream line or a "READ DATA" reply.
std::vector<double> valuesOf(QString const& line)
{
    std::vector<double> values;
    QString const inner = line.trimmed().mid(1, line.trimmed().size() - 2);
    for (QString const& part : inner.split(QStringLiteral(" , "))) {
        values.push_back(part.toDouble());
    }
    return values;
}

// Bytes from the sensor that hold no stream frame, `frameLength` zeros every
// 100 ms, sent from a thread of their own while the object lives.
class LineNoise
{
public:
    LineNoise(sensorsim::SensorSim& sensor, int frameLength)
        : worker([this, &sensor, frameLength] {
              while (!stopping) {
                  sensor.injectBytes(std::vector<std::uint8_t>(std::size_t(frameLength), 0));
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          })
    {}
    ~LineNoise()
    {
        stopping = true;
        worker.join();
    }
    LineNoise(LineNoise const&) = delete;
    LineNoise& operator=(LineNoise const&) = delete;

private:
    std::atomic<bool> stopping{false};
    std::thread worker; // declared last: started once the rest is set
};

// The zero point is a low-pass of the compensated wrench, one step per new
// frame: state = 0.9 state + (1 - 0.9) frame, with the complement taken in
// float (0.100000024, not 0.1). The stand-in sends its frames one at a time
// here, each taken by one tick (one stream line), and "SET ZRO" shows the
// state as the compensated offset.
TEST_F(DriverServerTest, TheZeroPointLowPassesTheFramesAndSetZeroStreamsAboutZero)
{
    using Wrench = std::array<std::int16_t, 6>;
    Wrench const load{1000, -1000, 0, 1000, 0, -500}; // 10 N, -10 N, 0, 1 N m, 0, -0.5 N m
    Wrench const none{};
    auto newtons = [](Wrench const& w) {
        return std::vector<double>{w[0] / 100.0,  w[1] / 100.0,  w[2] / 100.0,
                                   w[3] / 1000.0, w[4] / 1000.0, w[5] / 1000.0};
    };
    // No load while the driver finds the sensor: the zero point stays 0.
    sensor->setWrench(none, none);
    startStreaming();
    // From here on a frame goes out only when the test sends one; those
    // still on their way carry no load.
    sensor->setStreamPeriod(std::chrono::hours(1));
    testsupport::runEventsFor(50);
    // The driver's 500 ms stream watchdog counts the frame-length windows it
    // looks at, frames or not: line noise between the test's frames keeps
    // it fed, however slowly the test goes on under load.
    auto noise = std::make_unique<LineNoise>(*sensor, 28);

    struct Row
    {
        char const* what;
        Wrench frame;
        int frames;
        std::array<float, 6> state;
        float tolerance; // 0: exactly; < 0: exactly as the row before
    };
    Row const rows[] = {
        {"one frame: 0.100000024 of it",
         load,
         1,
         {1.00000024f, -1.00000024f, 0.0f, 0.100000024f, 0.0f, -0.050000012f},
         0.0f},
        {"ten frames in all", load, 9, {6.513f, -6.513f, 0.0f, 0.6513f, 0.0f, -0.32566f}, 5e-4f},
        {"ticks without a frame", load, 0, {}, -1.0f},
        {"ten frames without load",
         none,
         10,
         {2.2710f, -2.2710f, 0.0f, 0.22710f, 0.0f, -0.11355f},
         5e-4f},
    };
    QVector<float> before(6, 0.0f);
    std::vector<double> lastFrame = newtons(none);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        sensor->setWrench(row.frame, none);
        for (int i = 0; i < row.frames; ++i) {
            int const lines = stream.received.count(')');
            sensor->sendFrameNow();
            ASSERT_TRUE(waitFor([&] { return stream.received.count(')') > lines; }, 5000)) << i;
            lastFrame = newtons(row.frame);
        }
        if (row.frames == 0) {
            testsupport::runEventsFor(100);
        }
        ASSERT_EQ(ask("SET ZRO", 3), QByteArray("ACK"));
        QVector<float> const state = server->compensatedOffset();
        ASSERT_EQ(state.size(), 6);
        for (int i = 0; i < 6; ++i) {
            if (row.tolerance < 0.0f) {
                EXPECT_EQ(state[i], before[i]) << i;
            } else if (row.tolerance == 0.0f) {
                EXPECT_EQ(state[i], row.state[std::size_t(i)])
                    << i << ": " << std::setprecision(9) << state[i];
            } else {
                EXPECT_NEAR(state[i], row.state[std::size_t(i)], row.tolerance) << i;
            }
        }
        // The new zero shows at once, without a new frame: "READ DATA" is
        // the last frame less the state.
        testsupport::runEventsFor(20);
        commands.received.clear();
        commands.socket.write("READ DATA");
        ASSERT_TRUE(waitFor([&] { return commands.received.endsWith(')'); }));
        std::vector<double> const read = valuesOf(QString::fromLatin1(commands.received));
        ASSERT_EQ(read.size(), 6u) << commands.received.toStdString();
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_NEAR(read[i], lastFrame[i] - double(state[int(i)]), 2e-6) << i;
        }
        before = state;
    }

    noise.reset();

    // A constant load on the streaming sensor: once the zero point has
    // settled on it, "SET ZRO" makes the stream about zero.
    EXPECT_EQ(ask("CLEAR ZRO", 3), QByteArray("ACK"));
    sensor->setWrench(load, none);
    sensor->setStreamPeriod(std::chrono::milliseconds(5));
    sensor->setStreaming(true);
    stream.received.clear();
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 250; }, 60000));
    EXPECT_EQ(streamLines(stream.received).back(), QString::fromLatin1(kFullLine));
    ASSERT_EQ(ask("SET ZRO", 3), QByteArray("ACK"));
    testsupport::runEventsFor(20);
    stream.received.clear();
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 20; }));
    for (QString const& line : streamLines(stream.received)) {
        std::vector<double> const values = valuesOf(line);
        ASSERT_EQ(values.size(), 6u) << line.toStdString();
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_NEAR(values[i], 0.0, 1e-4) << line.toStdString();
        }
    }
}

// A sensor that refuses or fails one step, set on the stand-in at one point
// of the driver's life, and what follows: the reply to the command that
// meets it, the events, and the driver finding the sensor again and
// streaming (by itself, or once the fault is lifted).
struct FailureCase
{
    enum When
    {
        AtStart,   // before the driver first finds the sensor
        Streaming, // while the stream runs
        Stopped    // after "STREAM OFF"
    };
    char const* name;
    When when;
    std::function<void(sensorsim::SensorSim&)> fault;
    QByteArray command; // none: the fault alone does it
    QByteArray reply;
    // The events from the fault on, before the fault is lifted.
    QByteArray eventsWithFault;
    // What the stand-in saw, and the stream lines, with the fault still on.
    std::function<void(sensorsim::SensorSim&, QByteArray const& streamed)> check;
    // Lifts the fault (none: it wears off by itself).
    std::function<void(sensorsim::SensorSim&)> lift;
    // Every event from the fault on until the driver streams again.
    char const* allEvents;
};

void PrintTo(FailureCase const& c, std::ostream* os)
{
    *os << c.name;
}

constexpr std::uint8_t kRead = 0x04;
constexpr std::uint8_t kWrite = 0x10;

bool startedStream(sensorsim::SensorSim& s)
{
    auto const w = s.writes();
    return std::any_of(w.begin(), w.end(), [](sensorsim::RegisterWrite const& r) {
        return r.address == 410 && r.values != std::vector<std::uint16_t>{0};
    });
}

FailureCase const failureCases[] = {
    {"UpgradeWithTheBootloaderRefused", FailureCase::Streaming,
     [](sensorsim::SensorSim& s) { s.setRefusal(kWrite, 400, 0x2A00, -1); }, "UPGRADE FIRMWARE",
     "501", "101\n100\n",
     [](sensorsim::SensorSim& s, QByteArray const&) {
         EXPECT_EQ(s.requestCount(kWrite, 400), SerialModbus::__attempts);
         EXPECT_FALSE(s.inBootloader());
         EXPECT_EQ(s.bootloaderSyncs(), 0);
     },
     nullptr, "101\n100\n"},
    {"UpgradeWithTheBootloaderSilent", FailureCase::Streaming,
     [](sensorsim::SensorSim& s) { s.setBootloaderSilentSyncs(-1); }, "UPGRADE FIRMWARE", "502",
     "101\n",
     [](sensorsim::SensorSim& s, QByteArray const&) {
         EXPECT_TRUE(s.inBootloader());
         // One sync and ten retries; the last may be lost when the driver
         // closes the line right after it.
         EXPECT_GE(s.bootloaderSyncs(), 10);
         EXPECT_LE(s.bootloaderSyncs(), 11);
     },
     [](sensorsim::SensorSim& s) { s.setInBootloader(false); }, "101\n100\n"},
    {"UpgradeWithTheStopRefused", FailureCase::Streaming,
     [](sensorsim::SensorSim& s) { s.setRefusal(kWrite, 410, 0, SerialModbus::__attempts); },
     "UPGRADE FIRMWARE", "500", "101\n100\n",
     [](sensorsim::SensorSim& s, QByteArray const&) {
         EXPECT_EQ(s.requestCount(kWrite, 400), 0) << "no bootloader without a stopped stream";
         EXPECT_EQ(s.bootloaderSyncs(), 0);
     },
     nullptr, "101\n100\n"},
    {"CalibrationStepRefused", FailureCase::Stopped,
     [](sensorsim::SensorSim& s) { s.setRefusal(kWrite, 411, -1, -1); }, "CALIB NEXT TOOL", "ACK",
     "101\n100\n",
     [](sensorsim::SensorSim& s, QByteArray const&) {
         EXPECT_EQ(s.requestCount(kWrite, 411), SerialModbus::__attempts)
             << "the step ends at its first write";
     },
     nullptr, "101\n100\n"},
    {"StreamStopRefused", FailureCase::Streaming,
     [](sensorsim::SensorSim& s) { s.setRefusal(kWrite, 410, 0, SerialModbus::__attempts); },
     "STREAM OFF", "ACK", "101\n100\n", nullptr, nullptr, "101\n100\n"},
    {"StreamStartRefused", FailureCase::AtStart,
     [](sensorsim::SensorSim& s) { s.setRefusal(kWrite, 410, 0x0201, SerialModbus::__attempts); },
     "", "", "100\n200\n101\n100\n", nullptr, nullptr, "100\n200\n101\n100\n"},
    {"ProductionYearZero", FailureCase::AtStart,
     [](sensorsim::SensorSim& s) {
         s.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 0);
     },
     "", "", "100\n101\n100\n101\n",
     [](sensorsim::SensorSim& s, QByteArray const& streamed) {
         EXPECT_FALSE(startedStream(s));
         EXPECT_EQ(streamed, QByteArray());
     },
     [](sensorsim::SensorSim& s) {
         s.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
     },
     // RTDE waits for an identity that holds: the writer is given the
     // rate of a port already closed.
     "(100\n101\n){2,}100\n200\n"},
    {"ProductionYearUnread", FailureCase::AtStart,
     [](sensorsim::SensorSim& s) { s.setRefusal(kRead, 514, -1, -1); }, "", "",
     "100\n101\n100\n101\n",
     [](sensorsim::SensorSim& s, QByteArray const& streamed) {
         EXPECT_FALSE(startedStream(s));
         EXPECT_EQ(streamed, QByteArray());
         EXPECT_GE(s.requestCount(kRead, 514), 2 * SerialModbus::__attempts);
     },
     [](sensorsim::SensorSim& s) { s.setRefusal(kRead, 514, -1, 0); },
     "(100\n101\n){2,}100\n200\n"},
};

class SensorFailureTest : public FirmwareUpgradeTest,
                          public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(SensorFailureTest, IsAnsweredReportedAndFollowedByANewSearch)
{
    FailureCase const& c = GetParam();
    useScript(QStringLiteral("0"), 1); // none of these may run it
    if (c.when == FailureCase::AtStart) {
        c.fault(*sensor);
        startServer();
    } else {
        startStreaming();
        if (c.when == FailureCase::Stopped) {
            stopStream();
        }
        events.received.clear();
        sensor->clearLogs();
        c.fault(*sensor);
    }
    if (!c.command.isEmpty()) {
        EXPECT_EQ(ask(c.command, c.reply, 30000), c.reply);
    }
    ASSERT_TRUE(waitForEvents(c.eventsWithFault, 30000)) << events.received.toStdString();
    if (c.check) {
        c.check(*sensor, stream.received);
    }
    if (c.lift) {
        c.lift(*sensor);
    }
    ASSERT_TRUE(waitFor([&] { return server->currentState() == Server::VK_STATE_RUN; }, 30000))
        << events.received.toStdString();
    stream.received.clear();
    ASSERT_TRUE(waitFor([&] { return stream.received.count(')') >= 3; }));
    EXPECT_TRUE(
        QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(c.allEvents)))
            .match(QString::fromLatin1(events.received))
            .hasMatch())
        << events.received.toStdString();
    EXPECT_TRUE(runsLogged().isEmpty());
    EXPECT_EQ(ask("GET PYE", 4), QByteArray("2018"));
}

INSTANTIATE_TEST_SUITE_P(Table, SensorFailureTest, ::testing::ValuesIn(failureCases),
                         [](::testing::TestParamInfo<FailureCase> const& info) {
                             return std::string(info.param.name);
                         });

// Listeners whose allow-list names one loopback address, and clients that
// connect from it and from another one: the foreign peer is closed at once
// on each port, before anything it sent is read.
TEST_F(DriverServerTest, APeerOutsideTheAllowListIsRefusedOnEveryPort)
{
    QHostAddress const allowed = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const foreign = testsupport::nextLoopbackAddress(kSubnet);
    options.peers = PeerAllowList().allow(allowed);
    server = std::make_unique<Server>(address, options);
    for (quint16 const port : {Server::__clientSocketPort, Server::__streamCompensatedSocketPort,
                               Server::__eventSocketPort}) {
        SCOPED_TRACE(port);
        testsupport::LogCapture log;
        QTcpSocket outsider;
        ASSERT_TRUE(outsider.bind(foreign, 0));
        outsider.connectToHost(address, port);
        outsider.write("CLEAR ZRO STREAM OFF CALIB NEXT TOOL"); // goes out once connected
        QByteArray toOutsider;
        ASSERT_TRUE(waitFor(
            [&] {
                toOutsider += outsider.readAll();
                return outsider.state() == QAbstractSocket::UnconnectedState;
            },
            10000));
        EXPECT_EQ(toOutsider + outsider.readAll(), QByteArray());
        EXPECT_EQ(log.count(QString("Refused connection from %1 on port %2")
                                .arg(foreign.toString())
                                .arg(port)
                                .toStdString()),
                  1);

        QTcpSocket insider;
        ASSERT_TRUE(insider.bind(allowed, 0));
        insider.connectToHost(address, port);
        ASSERT_TRUE(insider.waitForConnected(5000));
        if (port == Server::__clientSocketPort) {
            insider.write("GET VER");
            QByteArray reply;
            ASSERT_TRUE(waitFor([&] {
                reply += insider.readAll();
                return reply == commandprotocol::__versionReply;
            }));
        } else {
            testsupport::runEventsFor(50);
        }
        EXPECT_EQ(insider.state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(log.countStartingWith("Refused"), 1);
    }
}

// Each port keeps its cap of clients: one more is closed at once with a log
// line, and a place that becomes free is taken again.
TEST_F(DriverServerTest, EachPortServesAtMostItsCapOfClients)
{
    struct Port
    {
        quint16 port;
        int cap;
    };
    server = std::make_unique<Server>(address, options);
    for (Port const p : {Port{Server::__clientSocketPort, Server::__maxCommandClients},
                         Port{Server::__streamCompensatedSocketPort, Server::__maxStreamClients},
                         Port{Server::__eventSocketPort, Server::__maxEventClients}}) {
        SCOPED_TRACE(p.port);
        testsupport::LogCapture log;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < p.cap + 1; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(address, p.port);
            ASSERT_TRUE(clients.back()->waitForConnected(5000)) << i;
        }
        QTcpSocket& extra = *clients.back();
        ASSERT_TRUE(
            waitFor([&] { return extra.state() == QAbstractSocket::UnconnectedState; }, 10000));
        EXPECT_EQ(log.countStartingWith("Closed connection from"), 1);
        EXPECT_EQ(log.count(QString("Closed connection from 127.0.0.1 on port %1: %2 clients are "
                                    "connected")
                                .arg(p.port)
                                .arg(p.cap)
                                .toStdString()),
                  1);
        clients.pop_back();
        for (auto const& c : clients) {
            EXPECT_EQ(c->state(), QAbstractSocket::ConnectedState);
        }
        // One leaves; once the driver's end of it is gone, the next is
        // served.
        quint16 const leaving = clients.front()->localPort();
        ASSERT_NE(driverEndOf(p.port, leaving), nullptr);
        clients.front()->disconnectFromHost();
        clients.erase(clients.begin());
        ASSERT_TRUE(waitFor([&] {
            QTcpSocket const* end = driverEndOf(p.port, leaving);
            return end == nullptr || end->state() == QAbstractSocket::UnconnectedState;
        }));
        QTcpSocket next;
        next.connectToHost(address, p.port);
        ASSERT_TRUE(next.waitForConnected(5000));
        if (p.port == Server::__clientSocketPort) {
            next.write("GET VER");
            QByteArray reply;
            EXPECT_TRUE(waitFor([&] {
                reply += next.readAll();
                return reply == commandprotocol::__versionReply;
            }));
        } else {
            testsupport::runEventsFor(50);
        }
        EXPECT_EQ(next.state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(log.countStartingWith("Closed connection from"), 1);
    }
}

// A command client's bytes are bounded from its admission on: one whose
// bytes all wait in the kernel before the driver first reads from it has no
// more than __maxBufferedBytes of them buffered at any turn; TCP holds the
// rest back.
TEST_F(DriverServerTest, ACommandClientsFirstReadBuffersNoMoreThanMayWait)
{
    server = std::make_unique<Server>(address, options);
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Server::__clientSocketPort);
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    // No event loop runs: what the kernel takes waits for the first read.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    QByteArray const chunk(16 * 1024, 'x');
    qint64 written = 0;
    while (written < 8 * 1024 * 1024) {
        ssize_t const n = ::write(fd, chunk.constData(), size_t(chunk.size()));
        if (n <= 0) {
            break;
        }
        written += n;
    }
    ASSERT_GT(written, 2 * Server::__maxBufferedBytes);
    qint64 most = 0;
    bool seen = false;
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
        if (QTcpSocket* socket = driverEndOf(Server::__clientSocketPort, ntohs(local.sin_port))) {
            seen = true;
            most = std::max(most, socket->bytesAvailable());
        }
    }
    ::close(fd);
    EXPECT_TRUE(seen);
    EXPECT_LE(most, Server::__maxBufferedBytes);
}

// Connect-and-close churn from an allowed host at the command port while
// the driver streams and its loop turns as a busy one's: each admitted
// client's line is rate-limited, closed clients leave the cap at once, so
// the log grows by no more than the limiters allow and clients that connect
// meanwhile are let in and answered; the stream goes on.
TEST_F(DriverServerTest, ConnectAndCloseChurnKeepsTheLogBoundedAndLetsOthersIn)
{
    ASSERT_NO_FATAL_FAILURE(startStreaming());
    QHostAddress const churner = testsupport::nextLoopbackAddress(kSubnet);
    testsupport::LogCapture log;
    int const streamedBefore = stream.received.count(')');
    QElapsedTimer clock;
    clock.start();
    testsupport::ConnectionChurn churn(churner, address, Server::__clientSocketPort,
                                       testsupport::kChurnCycles, testsupport::kChurnBoundMs);
    std::vector<std::unique_ptr<Client>> late;
    auto const allAnswered = [&] {
        return std::all_of(late.begin(), late.end(), [](auto const& client) {
            return client->received == commandprotocol::__versionReply;
        });
    };
    bool const servedDuringChurn = testsupport::turnDuringChurn(
        churn,
        [&] {
            late.push_back(std::make_unique<Client>());
            Client& client = *late.back();
            QObject::connect(&client.socket, &QTcpSocket::readyRead, &client.context,
                             [&client] { client.received += client.socket.readAll(); });
            client.socket.connectToHost(address, Server::__clientSocketPort);
            client.socket.write("GET VER"); // goes out once connected
        },
        allAnswered);
    EXPECT_TRUE(servedDuringChurn) << "the late clients were not answered while the churn ran";
    EXPECT_GT(churn.cycles(), 200);
    ASSERT_EQ(late.size(), 5u);
    // The loop goes on turning as slowly until each late client has its reply.
    EXPECT_TRUE(testsupport::busyTurnsUntil(allAnswered));
    qint64 const seconds = (clock.elapsed() + 999) / 1000;
    for (auto const& client : late) {
        EXPECT_TRUE(
            waitFor([&] { return client->received == commandprotocol::__versionReply; }, 5000))
            << client->received.toStdString();
        EXPECT_EQ(client->socket.state(), QAbstractSocket::ConnectedState);
    }
    EXPECT_EQ(log.countStartingWith("Closed connection from"), 0);
    EXPECT_GE(log.countStartingWith("Client Socket Connection QTcpSocket("), 1);
    EXPECT_LE(testsupport::logBytes(log), seconds * testsupport::kChurnLogBytesPerSecond);
    EXPECT_GT(stream.received.count(')'), streamedBefore);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
