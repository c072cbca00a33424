// MoviraServer against the controller stand-in and, for robots other than
// G5, the sensor-driver stand-in: start-up, readiness, the status line,
// the robot program text, the start and end of hand guiding, the state
// machine's windows counted in ticks, and the peers its ports take.
//
// Addresses, fixture n: robot 127.0.31.n, sensor driver 127.0.32.n, the
// server's listeners 127.0.33.n, foreign peers 127.0.34.n.

#include "moviraserver.h"

#include "applicationattributes.h"
#include "controllersim.h"
#include "logcapture.h"
#include "sensordriverstandin.h"
#include "servertestsupport.h"
#include "sshstandin.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <functional>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using controllersim::ControllerSim;
using controllersim::ReceivedProgram;

namespace {

int nextFixture()
{
    static int last = 1;
    return ++last;
}

QHostAddress address(int subnet, int host)
{
    return QHostAddress(QString("127.0.%1.%2").arg(subnet).arg(host));
}

bool waitUntil(std::function<bool()> const& done)
{
    return testsupport::processEventsUntil(done);
}

// Lets the event loop run for a while (for data to arrive between manual
// ticks).
void settle(int ms)
{
    testsupport::runEventsFor(ms);
}

// A pose of a UR5 away from singularities.
std::array<double, 6> const kHome = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

struct Generation
{
    int type;
    int subType;
};

class ServerFixture : public ::testing::Test
{
protected:
    // `strictPeers`: the status line takes 127.0.0.1 alone, so that a
    // foreign loopback address can play a foreign host there; the program
    // link keeps its own rule (the robot's address, and 127.0.0.1 for a
    // robot on loopback), under which any other loopback address is foreign.
    // `programPath`: the robot program the server uploads.
    // `programLinkSilenceMs`: how long a held program link may go unanswered
    // before a newer connection takes it.
    explicit ServerFixture(Generation robot = {1, 2}, int tickPeriodMs = 16,
                           bool strictPeers = false,
                           QString const& programPath = ":/tests/veltra_fixture.py",
                           int programLinkSilenceMs = 300)
        : n(nextFixture()), sim(address(31, n)), driver(address(32, n))
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(robot.type, robot.subType);
        sim.primary().setPeriodMs(20);
        sim.programs().placeArm(kHome);
        settings.listenAddress = address(33, n);
        settings.robotProgramPath = programPath;
        settings.catchSignals = false;
        settings.tickPeriodMs = tickPeriodMs;
        settings.programLinkSilenceMs = programLinkSilenceMs;
        if (strictPeers) {
            settings.statusPeers = PeerAllowList().allow(QHostAddress(QHostAddress::LocalHost));
        }
        server = std::make_unique<MoviraServer>(address(31, n), address(32, n), settings);
    }

    void SetUp() override
    {
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
        ASSERT_TRUE(server->start());
    }

    // Ticks by hand (servers made with tick period 0) until `done` holds.
    bool tickUntil(std::function<bool()> const& done, int maxTicks = 400)
    {
        for (int i = 0; i < maxTicks && !done(); ++i) {
            server->tick();
            settle(5);
        }
        return done();
    }

    std::vector<QByteArray> speedLines()
    {
        std::vector<QByteArray> lines;
        for (auto const& unit : sim.programs().received()) {
            if (unit.kind == ReceivedProgram::Kind::SpeedLine) {
                lines.push_back(unit.text);
            }
        }
        return lines;
    }

    int mainProgramsReceived()
    {
        int count = 0;
        for (auto const& unit : sim.programs().received()) {
            count += unit.kind == ReceivedProgram::Kind::Main ? 1 : 0;
        }
        return count;
    }

    bool inState(int s) const { return server->currentState() == s; }

    int n;
    testlog::LogCapture log;         // from before the server is made
    MoviraServer::Settings settings; // the server's
    SshStandIn ssh;
    ControllerSim sim;
    sensordriversim::SensorDriverStandIn driver;
    std::unique_ptr<MoviraServer> server;
};

// --- start-up, the status line and the peers -------------------------------

class StartedServer : public ServerFixture
{
};

TEST_F(StartedServer, ReachesReadyAndSendsTheStatusLineAtOnceThenEveryTick)
{
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_EQ(server->currentInitStage(), MoviraServer::NO_ERROR);
    ASSERT_NE(server->getSensor(), nullptr);
    // The life cycle's lines, in order.
    std::vector<QString> const lines = log.infoLines();
    auto at = lines.begin();
    for (char const* line :
         {"Movira server", "Movira server allocated", "robotType   : UR5", "robotSubType: G3",
          "Movira server stream socket opened", "Movira server status socket opened",
          "Movira server started", "try to connect to sensor", "Sensor Version : FT2-1.4.0",
          "force sensor connected", "server initialization complete"}) {
        at = std::find(at, lines.end(), QString(line));
        EXPECT_NE(at, lines.end()) << line;
    }

    QTcpSocket client;
    client.connectToHost(address(33, n), 63356);
    ASSERT_TRUE(client.waitForConnected(2000));
    // The line written at the connection comes before any tick's.
    ASSERT_TRUE(waitUntil([&] { return client.canReadLine(); }));
    EXPECT_EQ(client.readLine(), "{\"INIT_STAGE\": 8, \"STATE\": 2, \"CONTACT\": 0, \"MODE\": 0, "
                                 "\"REORIENTATION\": 0, \"VISIBLE\": 1}\n");
    ASSERT_TRUE(waitUntil([&] { return client.canReadLine(); }));
    EXPECT_TRUE(client.readLine().startsWith("{\"INIT_STAGE\": 8, \"STATE\": 2,"));
}

TEST(DefaultPeers, ProgramLinkTakesTheRobotStatusLineAlsoLoopbackAndNamedFrontEnds)
{
    qputenv("MOVIRA_FRONTEND_HOSTS", "10.1.1.1, 10.1.1.2");
    MoviraServer::Settings settings;
    settings.catchSignals = false;
    settings.robotProgramPath = ":/tests/veltra_fixture.py";
    MoviraServer server(QHostAddress("192.168.1.201"), QHostAddress("192.168.1.201"), settings);
    qunsetenv("MOVIRA_FRONTEND_HOSTS");
    struct Case
    {
        char const* peer;
        bool onLink;
        bool onStatus;
    };
    for (Case const c :
         {Case{"192.168.1.201", true, true}, Case{"::ffff:192.168.1.201", true, true},
          Case{"192.168.1.7", false, false}, Case{"127.0.0.1", false, true},
          Case{"10.1.1.2", false, true}}) {
        EXPECT_EQ(server.getStreamerPeers().accepts(QHostAddress(c.peer)), c.onLink) << c.peer;
        EXPECT_EQ(server.getStatusPeers().accepts(QHostAddress(c.peer)), c.onStatus) << c.peer;
    }
}

class StrictPeers : public ServerFixture
{
protected:
    // The robot's link is held unanswered (READY) for the whole test: it
    // keeps the link however long the test takes.
    StrictPeers() : ServerFixture({1, 2}, 16, true, ":/tests/veltra_fixture.py", 600000) {}
};

TEST_F(StrictPeers, ForeignPeersOnTheProgramLinkAndTheStatusLineAreClosed)
{
    testlog::LogCapture log;
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    for (quint16 const port : {quint16(63354), quint16(63356)}) {
        SCOPED_TRACE(port);
        QTcpSocket foreign;
        ASSERT_TRUE(foreign.bind(address(34, n)));
        foreign.connectToHost(address(33, n), port);
        ASSERT_TRUE(foreign.waitForConnected(2000));
        ASSERT_TRUE(
            waitUntil([&] { return foreign.state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_EQ(foreign.readAll(), QByteArray());
        EXPECT_TRUE(log.anyContains(QString("Refused connection from")));
    }
    // The robot itself is still taken on the link afterwards, and a status
    // client from 127.0.0.1 gets its line.
    QTcpSocket robot;
    ASSERT_TRUE(robot.bind(address(31, n)));
    QObject::connect(server.get(), &MoviraServer::veltraControlStarted, &robot,
                     [&] { robot.setProperty("taken", true); });
    robot.connectToHost(address(33, n), 63354);
    ASSERT_TRUE(robot.waitForConnected(2000));
    EXPECT_TRUE(waitUntil([&] { return robot.property("taken").toBool(); }));
    QTcpSocket status;
    status.connectToHost(address(33, n), 63356);
    EXPECT_TRUE(waitUntil([&] { return status.canReadLine(); }));
}

// Bytes waiting in the kernel: received and not yet read by the socket
// (FIONREAD), or sent and not yet acknowledged by the peer (SIOCOUTQ).
int kernelQueue(QTcpSocket const& socket, unsigned long request)
{
    int bytes = -1;
    return ::ioctl(int(socket.socketDescriptor()), request, &bytes) == 0 ? bytes : -1;
}

TEST_F(StrictPeers, WhileTheLinkIsHeldForeignPeersAreClosedAtOnceAndNoClientIsHoarded)
{
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    QTcpSocket robot;
    ASSERT_TRUE(robot.bind(address(31, n)));
    robot.connectToHost(address(33, n), 63354);
    ASSERT_TRUE(robot.waitForConnected(2000));
    ASSERT_TRUE(waitUntil([&] { return servertest::serverEndOf(*server, robot) != nullptr; }));

    // A foreign peer is closed while the robot holds the link.
    QTcpSocket foreign;
    ASSERT_TRUE(foreign.bind(address(34, n)));
    foreign.connectToHost(address(33, n), 63354);
    ASSERT_TRUE(foreign.waitForConnected(2000));
    EXPECT_TRUE(waitUntil([&] { return foreign.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(robot.state(), QAbstractSocket::ConnectedState);

    QByteArray const junk(16 * 1024, '\x5a');
    // A second connection from the robot waits for the link with no more
    // than one request buffered; the rest stays in the kernel.
    QTcpSocket waiting;
    ASSERT_TRUE(waiting.bind(address(31, n)));
    waiting.connectToHost(address(33, n), 63354);
    ASSERT_TRUE(waiting.waitForConnected(2000));
    waiting.write(junk);
    QTcpSocket* waitingEnd = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        waitingEnd = servertest::serverEndOf(*server, waiting);
        return waitingEnd != nullptr &&
               waitingEnd->bytesAvailable() + kernelQueue(*waitingEnd, FIONREAD) == junk.size();
    }));
    EXPECT_LE(waitingEnd->bytesAvailable(), 32);

    // What a status client sends is read and dropped.
    QTcpSocket status;
    status.connectToHost(address(33, n), 63356);
    ASSERT_TRUE(status.waitForConnected(2000));
    status.write(junk);
    EXPECT_TRUE(waitUntil([&] {
        QTcpSocket* end = servertest::serverEndOf(*server, status);
        return status.bytesToWrite() == 0 && kernelQueue(status, SIOCOUTQ) == 0 && end != nullptr &&
               kernelQueue(*end, FIONREAD) == 0 && end->bytesAvailable() == 0;
    }));
    EXPECT_TRUE(waitUntil([&] { return status.canReadLine(); }));
}

// Ticks driven by the test: windows are counted in ticks.
class ManualTicks : public ServerFixture
{
protected:
    explicit ManualTicks(QString const& programPath = ":/tests/veltra_fixture.py")
        : ServerFixture({1, 2}, 0, false, programPath)
    {}

    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    }

    // From READY: the operator's slider at 0.3, hand guiding on, and the
    // controller reporting the run's 100 %.
    bool activeFromASliderAt03()
    {
        auto const reported = [&](double fraction) {
            return waitUntil([&] {
                return server->getPrimaryClient()->robotModeData.targetSpeedFraction == fraction;
            });
        };
        if (!waitUntil([&] { return speedLines().size() == 1; })) { // READY's entry
            return false;
        }
        sim.primary().setSpeedFraction(0.3);
        if (!reported(0.3)) {
            return false;
        }
        server->onSetVeltra("ON");
        return tickUntil([&] { return inState(MoviraServer::ACTIVE); }) && reported(1.0);
    }
};

TEST_F(ManualTicks, AStatusClientThatNeverReadsIsDropped)
{
    // A reader with a small window that never reads: the kernel's buffers
    // fill, then the server's own backlog passes its cap.
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int const small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(63356);
    to.sin_addr.s_addr = htonl(address(33, n).toIPv4Address());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    testlog::LogCapture log;
    bool dropped = false;
    for (int i = 0; i < 40000 && !dropped; ++i) {
        server->tick();
        QCoreApplication::processEvents();
        dropped = log.anyContains("reads no status lines: dropped");
    }
    EXPECT_TRUE(dropped);
    ::close(fd);
}

// --- pieces without a controller ---------------------------------------------

TEST(RobotProgramText, FillsEveryPlaceholderAndActivatesTheGenerationsLines)
{
    QFile fixture(":/tests/veltra_fixture.py");
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    QString const text = QString::fromUtf8(fixture.readAll());
    struct Case
    {
        UR::RobotSubType generation;
        bool g3Active;
        bool g5Active;
    };
    for (Case const c :
         {Case{UR::RobotSubType::G3, true, false}, Case{UR::RobotSubType::G5, false, true},
          Case{UR::RobotSubType::Invalid, false, false},
          Case{static_cast<UR::RobotSubType>(7), false, false}}) {
        SCOPED_TRACE(int(c.generation));
        testlog::LogCapture log;
        QString const filled = MoviraServer::fillRobotProgram(text, "10.0.0.7", c.generation);
        for (char const* placeholder :
             {"CONTROL_TIME_STEP_SEC", "SERVER_DATA_MULTIPLIER", "DATA_SIZE_TO_URSCRIPT",
              "DATA_SIZE_FROM_URSCRIPT", "XX.XX.XX.XX"}) {
            EXPECT_FALSE(filled.contains(placeholder)) << placeholder;
        }
        EXPECT_TRUE(filled.contains("controlTimeStepSec = 0.008\n"));
        EXPECT_TRUE(filled.contains("serverDataMultiplier = 1e+06\n"));
        EXPECT_TRUE(filled.contains("dataSizeFromServer = 8\n"));
        EXPECT_TRUE(filled.contains("dataSizeToServer = 7\n"));
        EXPECT_TRUE(filled.contains("steps = 0.008 * 8\n"));
        EXPECT_TRUE(filled.contains("socket_open(\"10.0.0.7\", 63354, \"server\")"));
        EXPECT_EQ(filled.contains("\n  textmsg(\"generation G3\")"), c.g3Active);
        EXPECT_EQ(filled.contains("#G3  textmsg"), !c.g3Active);
        EXPECT_EQ(filled.contains("\n  textmsg(\"generation G5\")"), c.g5Active);
        EXPECT_EQ(filled.contains("#G5  textmsg"), !c.g5Active);
        // A generation the tables do not hold removes nothing, with a line.
        EXPECT_EQ(log.anyContains("is not in the name tables"), int(c.generation) == 7);
    }
}

TEST(LocalAddress, RobotHereOrFirstIPv4NotLoopback)
{
    QList<QHostAddress> const withEth = {QHostAddress("127.0.0.1"), QHostAddress("fe80::1"),
                                         QHostAddress("192.168.1.20"), QHostAddress("10.0.0.3")};
    QList<QHostAddress> const noIPv4 = {QHostAddress("127.0.0.1"), QHostAddress("::1"),
                                        QHostAddress("fe80::1")};
    struct Case
    {
        char const* robot;
        QList<QHostAddress> interfaces;
        char const* chosen;
    };
    for (Case const& c :
         {Case{"127.0.0.1", withEth, "127.0.0.1"}, Case{"192.168.1.201", withEth, "192.168.1.20"},
          Case{"192.168.1.201", noIPv4, "127.0.0.1"}}) {
        EXPECT_EQ(MoviraServer::chooseLocalAddress(QHostAddress(c.robot), c.interfaces), c.chosen)
            << c.robot;
    }
}

TEST(SpeedSlider, CommandPrintsTheShortestFormWithSixDigits)
{
    EXPECT_EQ(MoviraServer::speedSliderCommand(1.0), "set speed1\n");
    EXPECT_EQ(MoviraServer::speedSliderCommand(0.25), "set speed0.25\n");
    EXPECT_EQ(MoviraServer::speedSliderCommand(0.3), "set speed0.3\n");
    EXPECT_EQ(MoviraServer::speedSliderCommand(1.0 / 3.0), "set speed0.333333\n");
}

TEST(StartFailures, EachLogsItsStepAndReturnsFalse)
{
    struct Case
    {
        controllersim::ConnectionMode primaryMode;
        char const* line;
    };
    int host = 200;
    for (Case const c :
         {Case{controllersim::ConnectionMode::Refusing, "Primary client failed to connect"},
          Case{controllersim::ConnectionMode::AcceptSilent, "No configuration data received"}}) {
        SCOPED_TRACE(c.line);
        ControllerSim sim(address(31, ++host));
        ASSERT_TRUE(sim.primary().setMode(c.primaryMode));
        MoviraServer::Settings settings;
        settings.listenAddress = address(33, host);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        MoviraServer server(address(31, host), address(32, host), settings);
        testlog::LogCapture log;
        EXPECT_FALSE(server.start());
        EXPECT_TRUE(log.anyContains(c.line));
    }
}

// --- hand guiding from READY to ACTIVE and back ------------------------------

// The start, counted tick by tick, on a G3 robot with the sensor driver and
// on a G5 robot that gives its wrench through RTDE.
class HandGuiding : public ServerFixture, public ::testing::WithParamInterface<Generation>
{
protected:
    HandGuiding() : ServerFixture(GetParam(), 0) {}

    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    }

    // Ticks until `target`, recording every state seen after a tick.
    std::vector<int> statesUntil(int target, int maxTicks = 400)
    {
        std::vector<int> seen;
        for (int i = 0; i < maxTicks && server->currentState() != target; ++i) {
            server->tick();
            if (seen.empty() || seen.back() != server->currentState()) {
                seen.push_back(server->currentState());
            }
            settle(5);
        }
        return seen;
    }
};

TEST_P(HandGuiding, OnGoesThroughTheStartStatesAndOffRestoresTheSlider)
{
    // READY's entry wrote the slider value saved by the readiness test.
    ASSERT_TRUE(waitUntil([&] { return speedLines().size() == 1; }));
    sim.primary().setSpeedFraction(0.3);
    ASSERT_TRUE(waitUntil(
        [&] { return server->getPrimaryClient()->robotModeData.targetSpeedFraction == 0.3; }));
    EXPECT_NE(server->getRobotProgram().indexOf(QString("socket_open(\"127.0.33.%1\"").arg(n)), -1);
    EXPECT_EQ(server->getLocalAddress(), QString("127.0.33.%1").arg(n));
    auto const* model = server->getKinematics().get();
    auto const* limits = server->getRobotLimits();

    server->onSetVeltra("ON");
    EXPECT_EQ(server->currentState(), MoviraServer::ON_START_RTDE);
    std::vector<int> const states = statesUntil(MoviraServer::ACTIVE);
    EXPECT_EQ(states,
              (std::vector<int>{MoviraServer::WAITING_FOR_RTDE,
                                MoviraServer::WAITING_FOR_ACCEPTABLE_WRENCH,
                                MoviraServer::WAITING_FOR_ROBOT_PROGRAM, MoviraServer::ACTIVE}));
    EXPECT_EQ(sim.rtde().outputRecipe(1),
              (std::vector<std::string>{"actual_q", "target_qd", "actual_TCP_pose",
                                        "actual_TCP_force", "runtime_state"}));
    // The slider goes to 100 % before the program is sent (and again at each
    // step until the controller reports it there).
    auto units = sim.programs().received();
    units.erase(units.begin()); // READY's entry
    ASSERT_GE(units.size(), 2u);
    EXPECT_EQ(units[0].text, "set speed1\n");
    EXPECT_EQ(units[1].kind, ReceivedProgram::Kind::Main);
    EXPECT_EQ(QString::fromUtf8(units[1].text), server->getRobotProgram());
    for (std::size_t i = 2; i < units.size(); ++i) {
        EXPECT_EQ(units[i].text, "set speed1\n");
    }
    EXPECT_EQ(server->getSavedSpeedFraction(), 0.3);

    // The program runs on the answers of the link.
    ASSERT_TRUE(tickUntil([&] { return sim.programs().runs()[0].answersAccepted > 10; }));
    EXPECT_EQ(server->currentState(), MoviraServer::ACTIVE);
    EXPECT_FALSE(sim.programs().runs()[0].ended);

    server->onSetVeltra("OFF");
    EXPECT_EQ(server->currentState(), MoviraServer::ON_READY);
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::READY);
    ASSERT_TRUE(waitUntil([&] { return speedLines().back() == "set speed0.3\n"; }));
    ASSERT_TRUE(
        waitUntil([&] { return sim.primary().state().robotMode.targetSpeedFraction == 0.3; }));
    // No answer any more: the robot program's watchdog ends it.
    ASSERT_TRUE(waitUntil([&] { return !sim.programs().programRunning(); }));
    EXPECT_EQ(sim.programs().runs()[0].endReason, "watchdog timeout");
    EXPECT_FALSE(sim.rtde().sessionOpen(1));

    // The one-time set-up did not run again for the later configuration data.
    EXPECT_EQ(server->getKinematics().get(), model);
    EXPECT_EQ(server->getRobotLimits(), limits);
}

INSTANTIATE_TEST_SUITE_P(Generations, HandGuiding,
                         ::testing::Values(Generation{1, 2}, Generation{1, 3}),
                         [](auto const& info) { return info.param.subType == 2 ? "G3" : "G5"; });

// --- windows in ticks, and what leaves readiness ------------------------------

TEST_F(ManualTicks, EachStartWindowEndsAtItsTickCount)
{
    int failedStarts = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(server.get(), &MoviraServer::sendVeltraFailedZeroError, &context,
                     [&] { ++failedStarts; });

    // No RTDE data is taken (no events run between the ticks): the 61st tick
    // in WAITING_FOR_RTDE gives up.
    server->onSetVeltra("ON");
    server->tick();
    ASSERT_EQ(server->currentState(), MoviraServer::WAITING_FOR_RTDE);
    for (int i = 1; i <= 60; ++i) {
        server->tick();
        ASSERT_EQ(server->currentState(), MoviraServer::WAITING_FOR_RTDE) << i;
    }
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_READY);
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));

    // A wrench too large to start: the first RTDE data counts 1, counter 31
    // announces the failed start.
    driver.setWrench({20, 0, 0, 0, 0, 0});
    settle(100);
    server->onSetVeltra("ON");
    server->tick();
    ASSERT_TRUE(waitUntil([&] { return server->getFilteredWrench().head<3>().norm() > 15.0; }));
    settle(50);
    server->tick();
    ASSERT_EQ(server->currentState(), MoviraServer::WAITING_FOR_ACCEPTABLE_WRENCH);
    EXPECT_EQ(server->getStateWaitCounter(), 1);
    for (int counter = 2; counter <= 30; ++counter) {
        server->tick();
        ASSERT_EQ(server->currentState(), MoviraServer::WAITING_FOR_ACCEPTABLE_WRENCH) << counter;
    }
    EXPECT_EQ(failedStarts, 0);
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_READY);
    EXPECT_EQ(failedStarts, 1);
    EXPECT_EQ(mainProgramsReceived(), 0);
}

// A program sent whose running the controller never reports (the stand-in
// reports only a main program as running), so the server's wait for it is
// not cut short by a robot state that arrives while a tick writes to the
// primary link.
class ManualTicksSilentProgram : public ManualTicks
{
protected:
    ManualTicksSilentProgram() : ManualTicks(":/tests/silent_program_fixture.py") {}
};

TEST_F(ManualTicksSilentProgram, TheWaitForTheProgramLinkEndsAtItsTickCount)
{
    // The program sent, but its running never seen: the 91st tick in
    // WAITING_FOR_ROBOT_PROGRAM gives up.
    settle(100); // the first RTDE data restarts the filter from this sample
    server->onSetVeltra("ON");
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM); }));
    for (int i = 1; i <= 90; ++i) {
        server->tick();
        ASSERT_EQ(server->currentState(), MoviraServer::WAITING_FOR_ROBOT_PROGRAM) << i;
    }
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_READY);
}

TEST_F(ManualTicks, ARobotModeDropLeavesActiveInTheSameTickAndTheSliderComesBack)
{
    ASSERT_TRUE(activeFromASliderAt03());

    sim.primary().setRobotMode(5);
    ASSERT_TRUE(
        waitUntil([&] { return server->getPrimaryClient()->robotModeData.robotMode == 5; }));
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_INIT);
    EXPECT_EQ(server->currentInitStage(), MoviraServer::ROBOT_NOT_RUNNING);

    // Back to running: the readiness test saves the slider again, but the
    // value of the run (0.3), not yet written back, is what ON_READY writes.
    sim.programs().stopProgram();
    sim.primary().setRobotMode(7);
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_EQ(server->getSavedSpeedFraction(), 0.3);
    ASSERT_TRUE(waitUntil([&] { return speedLines().back() == "set speed0.3\n"; }));
    for (QByteArray const& line : speedLines()) {
        EXPECT_TRUE(line == "set speed1\n" || line == "set speed0.3\n") << line.constData();
    }
    ASSERT_TRUE(waitUntil(
        [&] { return server->getPrimaryClient()->robotModeData.targetSpeedFraction == 0.3; }));
}

TEST_F(ManualTicks, ARestartBeforeTheControllerReportsTheRestoredSliderRestoresItAgain)
{
    // "SET ZERO" and "OFF" end a run at 0.3; the controller has not reported
    // the slider written back (its reports come at their own pace, here not
    // at all) when the next run starts and saves the slider. That save must
    // not take the run's own 100 % for the operator's value.
    ASSERT_TRUE(activeFromASliderAt03());

    server->onSetZero();
    sim.primary().setPeriodMs(0);
    settle(60); // a report under way arrives; the zeroing's verdict comes
    server->onSetVeltra("OFF");
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::READY);
    ASSERT_TRUE(waitUntil([&] { return speedLines().back() == "set speed0.3\n"; }));
    ASSERT_EQ(server->getPrimaryClient()->robotModeData.targetSpeedFraction, 1.0);

    server->onSetVeltra("ON");
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::ACTIVE); }));
    EXPECT_EQ(server->getSavedSpeedFraction(), 0.3);
    std::size_t const before = speedLines().size();
    server->onSetVeltra("OFF");
    server->tick();
    ASSERT_TRUE(waitUntil([&] { return speedLines().size() > before; }));
    settle(50);
    EXPECT_EQ(speedLines().size(), before + 1);
    EXPECT_EQ(speedLines().back(), "set speed0.3\n");

    // Once a second has passed without the report, a 1.0 is the operator's.
    settle(1100);
    server->onSetVeltra("ON");
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::ACTIVE); }));
    EXPECT_EQ(server->getSavedSpeedFraction(), 1.0);
}

TEST_F(ManualTicks, AProgramStartedByHandInReadyLeavesReadinessAfter91Ticks)
{
    sim.programs().startByHand();
    ASSERT_TRUE(
        waitUntil([&] { return server->getPrimaryClient()->robotModeData.isProgramRunning; }));
    for (int i = 1; i <= 90; ++i) {
        server->tick();
        ASSERT_EQ(server->currentState(), MoviraServer::READY) << i;
    }
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_INIT);
    server->tick();
    EXPECT_EQ(server->currentInitStage(), MoviraServer::PROGRAM_RUNNING);
    // "ON" is refused while not ready.
    server->onSetVeltra("ON");
    EXPECT_EQ(server->currentState(), MoviraServer::ON_INIT);

    sim.programs().stopProgram();
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_EQ(server->currentInitStage(), MoviraServer::NO_ERROR);
}

TEST_F(ManualTicks, OffRightAfterASensorLossWaitsForTheReadinessTests)
{
    driver.closeStreamClients();
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::ON_INIT); }));
    EXPECT_TRUE(server->errorBit(MoviraServer::SENSOR_ERROR));
    EXPECT_EQ(server->getSensor(), nullptr);
    EXPECT_EQ(server->currentInitStage(), MoviraServer::NO_ERROR); // not tested yet
    server->onSetVeltra("OFF");
    EXPECT_EQ(server->currentState(), MoviraServer::ON_INIT);
    server->tick();
    EXPECT_EQ(server->currentInitStage(), MoviraServer::SENSOR_ERROR);
    // The driver is attached again; readiness follows at a later attempt.
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_NE(server->getSensor(), nullptr);
}

// The sensor driver is not running: nothing listens on the sensor's
// address (127.0.34.n). Lines of its kind repeat at most every 400 ms.
class DriverDown : public ServerFixture
{
protected:
    static constexpr int kLineIntervalMs = 400;
    DriverDown() : ServerFixture({1, 2}, 0)
    {
        settings.repeatedLineIntervalMs = kLineIntervalMs;
        server = std::make_unique<MoviraServer>(address(31, n), address(34, n), settings);
    }
};

} // namespace

// What the driver-down case reads of the server: whether a failed readiness
// test is waiting out its pause before the next.
class MoviraServerTestAccess
{
public:
    explicit MoviraServerTestAccess(MoviraServer const& s) : server(s) {}
    bool retryPending() const { return server.initRetryTimer.isActive(); }

private:
    MoviraServer const& server;
};

namespace {

// While the driver is down the server tries to attach it every 100 ms; each
// try's two lines are written the first time, then at most once an
// interval, with the count of those left out (10 s in the program: a minute
// with the driver stopped adds about a dozen lines, not 1200).
TEST_F(DriverDown, TheLinesOfEachTryToAttachTheDriverAreBoundedAndCountThoseLeftOut)
{
    // Ticked until each line has had its second note, then left alone: the
    // lines written and those their notes count are the tries. A try is a
    // tick that found no retry pending and left one, its readiness tests
    // stopped at the sensor.
    struct Seen
    {
        char const* line;
        testlog::LogCapture::Repeats lines;
        int tries = 0;
        qint64 elapsedMs = 0;
    };
    std::vector<Seen> seen = {{"try to connect to sensor", {}},
                              {"No wrench from torvad on socket 63351 within 500 ms", {}}};
    auto const allNoted = [&] {
        return std::all_of(seen.begin(), seen.end(),
                           [](Seen const& s) { return s.lines.notes >= 2; });
    };
    MoviraServerTestAccess const access(*server);
    int tries = 0;
    QElapsedTimer clock;
    clock.start();
    // Bounded: 2000 ticks take at least 10 s, more than two intervals.
    for (int tick = 0; tick < 2000 && !allNoted(); ++tick) {
        bool const due = !access.retryPending();
        server->tick();
        if (due && access.retryPending() &&
            server->currentInitStage() == MoviraServer::SENSOR_ERROR) {
            ++tries;
        }
        for (Seen& s : seen) {
            if (s.lines.notes < 2) {
                s.lines = log.repeatsOf(s.line);
                s.tries = tries;
                s.elapsedMs = clock.elapsed();
            }
        }
        settle(5);
    }
    EXPECT_EQ(server->currentInitStage(), MoviraServer::SENSOR_ERROR);
    for (Seen& s : seen) {
        SCOPED_TRACE(s.line);
        ASSERT_EQ(s.lines.notes, 2) << s.tries << " tries in " << s.elapsedMs << " ms";
        // No try from here on (nothing ticks): the tries left out since the
        // last line are written with their count once its interval closes.
        EXPECT_TRUE(waitUntil([&] {
            s.lines = log.repeatsOf(s.line);
            return s.lines.written + s.lines.leftOut >= tries;
        }));
        s.tries = tries;
        s.elapsedMs = clock.elapsed();
        EXPECT_EQ(s.lines.written + s.lines.leftOut, s.tries);
        // The first, then one an interval; the two notes count at least one
        // left out each (how many more depends on how fast this machine
        // ticks, not on the bound).
        EXPECT_LE(s.lines.written, 1 + s.elapsedMs / kLineIntervalMs);
        // A try at most every 100 ms.
        EXPECT_LE(s.tries, 1 + s.elapsedMs / 100 + 1);
    }
}

TEST_F(ManualTicks, ALostPrimaryLinkLeavesReadiness)
{
    ASSERT_TRUE(sim.primary().setMode(controllersim::ConnectionMode::Refusing));
    sim.primary().dropClients();
    ASSERT_TRUE(waitUntil([&] {
        auto const* link =
            dynamic_cast<QAbstractSocket*>(server->getPrimaryClient()->getConnection());
        return link->state() != QAbstractSocket::ConnectedState;
    }));
    // The robot state keeps its last values: mode 7, no program.
    EXPECT_EQ(server->getPrimaryClient()->robotModeData.robotMode, 7);
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_INIT);
    EXPECT_EQ(server->currentInitStage(), MoviraServer::PRIMARY_CLIENT_ERROR);
}

TEST_F(ManualTicks, AFrameBeforeAnyRtdeSetUpIsSurvived)
{
    QTcpSocket robot;
    ASSERT_TRUE(robot.bind(address(31, n)));
    robot.connectToHost(address(33, n), 63354);
    ASSERT_TRUE(robot.waitForConnected(2000));
    QByteArray frame(32, '\0');
    frame[3] = 7;
    frame[7] = 1;
    robot.write(frame);
    ASSERT_TRUE(robot.waitForBytesWritten(2000));
    settle(100);
    server->tick();
    settle(50);
    // Decoded, no answer outside hand guiding, and the server goes on.
    EXPECT_EQ(robot.bytesAvailable(), 0);
    EXPECT_EQ(robot.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(server->currentState(), MoviraServer::READY);
}

TEST_F(ManualTicks, OffServedWhileThePausedProgramIsStoppedIsKept)
{
    // A paused program: the upload stops it through the dashboard first,
    // whose reply comes late; an "OFF" served meanwhile stands.
    sim.programs().startByHand();
    sim.programs().pauseProgram();
    sim.dashboard().setReplyTiming({300, 0, 0});
    ASSERT_TRUE(
        waitUntil([&] { return server->getPrimaryClient()->robotModeData.isProgramPaused; }));
    server->onSetVeltra("ON");
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::WAITING_FOR_ACCEPTABLE_WRENCH); }));
    QTimer::singleShot(100, server.get(), [&] { server->onSetVeltra("OFF"); });
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_READY);
    EXPECT_EQ(mainProgramsReceived(), 0);
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::READY);
}

TEST_F(ManualTicks, ActiveEndsAfter1800TicksOfANearZeroWrench)
{
    server->onSetVeltra("ON");
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::ACTIVE); }));
    ASSERT_TRUE(server->getFilteredWrench().isCloseToZero());
    // No events between the ticks: the program stays seen as running.
    for (int i = 1; i <= 1800; ++i) {
        server->tick();
        ASSERT_EQ(server->currentState(), MoviraServer::ACTIVE) << i;
    }
    server->tick();
    EXPECT_EQ(server->currentState(), MoviraServer::ON_READY);
}

TEST_F(ManualTicks, ASliderValueOutsideZeroToOneIsNeverWritten)
{
    // READY's entry writes the slider back ("set speed1"): once the
    // controller has it, a value set after it stays (before it, under load,
    // the write came later and put 1.0 over the 1.5).
    ASSERT_TRUE(waitUntil([&] { return speedLines().size() == 1; }));
    sim.primary().setSpeedFraction(1.5);
    ASSERT_TRUE(waitUntil(
        [&] { return server->getPrimaryClient()->robotModeData.targetSpeedFraction == 1.5; }));
    // Readiness again saves the controller's value, 1.5.
    sim.primary().setRobotMode(5);
    ASSERT_TRUE(
        waitUntil([&] { return server->getPrimaryClient()->robotModeData.robotMode == 5; }));
    server->tick();
    sim.primary().setRobotMode(7);
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_EQ(server->getSavedSpeedFraction(), 1.5);
    server->onSetVeltra("OFF");
    server->tick();
    settle(50);
    for (QByteArray const& line : speedLines()) {
        EXPECT_EQ(line, "set speed1\n"); // READY's first entry only
    }
}

// Robots without kinematic parameters never become ready: a type unknown
// to the model, UR16 before G5, a generation the tables do not hold.
class UnusableRobot : public ServerFixture, public ::testing::WithParamInterface<Generation>
{
protected:
    UnusableRobot() : ServerFixture(GetParam(), 0) {}
};

TEST_P(UnusableRobot, StaysInOnInitWithOneLogLine)
{
    testlog::LogCapture log;
    for (int i = 0; i < 30; ++i) {
        server->tick();
        settle(10);
    }
    EXPECT_EQ(server->currentState(), MoviraServer::ON_INIT);
    EXPECT_EQ(server->currentInitStage(), MoviraServer::PRIMARY_CLIENT_ERROR);
    int lines = 0;
    for (QString const& line : log.infoLines()) {
        lines += line.startsWith("No kinematic parameters for robot type") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1);
    server->onSetVeltra("ON");
    EXPECT_EQ(server->currentState(), MoviraServer::ON_INIT);
    // A generation the tables do not hold activates no generation lines.
    if (GetParam().subType == 7) {
        EXPECT_NE(server->getRobotProgram().indexOf("#G3"), -1);
        EXPECT_NE(server->getRobotProgram().indexOf("#G5"), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Robots, UnusableRobot,
                         ::testing::Values(Generation{0, 2}, Generation{4, 2}, Generation{1, 7}),
                         [](auto const& info) {
                             return "type" + std::to_string(info.param.type) + "generation" +
                                    std::to_string(info.param.subType);
                         });

TEST(QuitSignals, EachQuitsTheEventLoopWithALogLine)
{
    if (sizeof(void*) == 4) {
        // The 32-bit build's tests run under qemu-user, where a signal sent
        // to the process after other tests' threads came and went is never
        // handled; the 64-bit builds run this test.
        GTEST_SKIP() << "signals are not delivered reliably under the 32-bit build's emulator";
    }
    for (int const sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        MoviraServer::catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP}, {});
        testlog::LogCapture log;
        QTimer::singleShot(0, [sig] { ::kill(::getpid(), sig); });
        QTimer guard; // ends the loop should the signal not
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        guard.start(5000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(
            log.anyContains(QString("Quit the application (user request signal = %1).").arg(sig)));
    }
    for (int const sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, SIG_DFL);
    }
}

// --- the robot on this computer -------------------------------------------

// The robot at 127.0.0.1 with the default listen address (every address),
// ports and robot program: run by ctest in a network namespace of its own (run_in_netns.sh),
// skipped elsewhere.
TEST(LocalRobot, ProgramConnectsBackTo127001AndHandGuidingRuns)
{
    if (qEnvironmentVariableIsEmpty("MOVIRA_OWN_NETNS")) {
        GTEST_SKIP() << "needs a network namespace of its own (ctest moviraserver_localrobot_test)";
    }
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
        root.path().toStdString() + "/";
    QHostAddress const here(QHostAddress::LocalHost);
    ControllerSim sim(here);
    sensordriversim::SensorDriverStandIn driver(here);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(driver.started());
    // Everything as the program has it, the robot program resource included.
    MoviraServer::Settings settings;
    settings.catchSignals = false;
    MoviraServer server(here, here, settings);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.getLocalAddress(), "127.0.0.1");
    EXPECT_NE(server.getRobotProgram().indexOf("socket_open(\"127.0.0.1\", 63354"), -1);
    ASSERT_TRUE(waitUntil([&] { return server.currentState() == MoviraServer::READY; }));

    QTcpSocket status;
    status.connectToHost(here, 63356);
    ASSERT_TRUE(waitUntil([&] { return status.canReadLine(); }));
    EXPECT_EQ(status.readLine(), "{\"INIT_STAGE\": 8, \"STATE\": 2, \"CONTACT\": 0, \"MODE\": 0, "
                                 "\"REORIENTATION\": 0, \"VISIBLE\": 1}\n");

    server.onSetVeltra("ON");
    ASSERT_TRUE(waitUntil([&] { return server.currentState() == MoviraServer::ACTIVE; }));
    ASSERT_TRUE(waitUntil([&] { return sim.programs().runs()[0].answersAccepted > 10; }));
    server.onSetVeltra("OFF");
    ASSERT_TRUE(waitUntil([&] { return server.currentState() == MoviraServer::READY; }));
    ASSERT_TRUE(waitUntil([&] { return !sim.programs().programRunning(); }));
    EXPECT_EQ(sim.programs().runs()[0].endReason, "watchdog timeout");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    fundamentals::ApplicationAttributes::initInstance();
    ::testing::InitGoogleTest(&argc, argv);
    int const result = RUN_ALL_TESTS();
    fundamentals::ApplicationAttributes::freeInstance();
    return result;
}
