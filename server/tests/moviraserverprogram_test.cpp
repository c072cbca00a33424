// The moviraserver program: its four objects wired through the front-end
// sockets (in this process, on addresses of its own), its start and stop
// order and a quit signal that comes during the start; then the program
// itself as a process against the stand-ins, with its fixed ports, in a
// network namespace of its own (ctest moviraserverprogram_process_test).
//
// Addresses, fixture n: robot 127.0.101.n, sensor driver 127.0.102.n, the
// program's listeners 127.0.103.n; the process tests: robot 127.0.104.1,
// sensor driver 127.0.104.2.

#include "moviraserverprogram.h"

#include "applicationattributes.h"
#include "childprocess.h"
#include "controllersim.h"
#include "logcapture.h"
#include "quitrequest.h"
#include "quitsignal.h"
#include "sensordriverstandin.h"
#include "servertestsupport.h"
#include "sshstandin.h"
#include "testsupport.h"
#include "unixsignals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <functional>

namespace {

using controllersim::ControllerSim;

using servertest::address;
using servertest::nextFixture;
using servertest::waitUntil;

std::vector<QString> const kStopLines = {"TeachButtonManager stopped",
                                         "ServerMessageSender stopped", "ClientListener stopped",
                                         "MoviraServer stopped"};

// Whether `lines` holds `wanted` in this order (other lines between).
bool inOrder(std::vector<QString> const& lines, std::vector<QString> const& wanted)
{
    auto at = lines.begin();
    for (QString const& line : wanted) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

class Program : public ::testing::Test
{
protected:
    void make(bool catchSignals = false)
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(1, 2);
        sim.primary().setPeriodMs(20);
        MoviraServerProgram::Settings settings;
        settings.server.listenAddress = address(103, n);
        settings.server.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.server.catchSignals = catchSignals;
        settings.frontEndListenAddress = address(103, n);
        program = std::make_unique<MoviraServerProgram>(address(101, n), address(102, n), settings);
    }

    void TearDown() override
    {
        program.reset();
        for (int const sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
            std::signal(sig, SIG_DFL);
        }
        // The quit's lines not taken yet, and its note.
        takeQuitSignals();
        fundamentals::QuitRequest::clear();
        // A quit asked for outside QCoreApplication::exec() stays with the
        // thread (every event loop would return at once) until exec runs.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }

    std::unique_ptr<QTcpSocket> client(quint16 port)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(address(103, n), port);
        EXPECT_TRUE(socket->waitForConnected(2000));
        return socket;
    }

    // The next line of `socket`, or "" after the time-out.
    static QByteArray lineOf(QTcpSocket& socket)
    {
        if (!waitUntil([&] { return socket.canReadLine(); })) {
            return QByteArray();
        }
        return socket.readLine();
    }

    int n = nextFixture();
    testlog::LogCapture log;
    SshStandIn ssh;
    ControllerSim sim{address(101, n)};
    sensordriversim::SensorDriverStandIn driver{address(102, n)};
    std::unique_ptr<MoviraServerProgram> program;
};

TEST_F(Program, FrontEndsReachTheServerAndItsEventsReachThem)
{
    make();
    ASSERT_TRUE(program->start());
    MoviraServer& server = program->server();
    ASSERT_TRUE(waitUntil([&] { return server.currentState() == MoviraServer::READY; }));
    auto commands = client(63355);
    auto other = client(63355);
    auto events = client(63357);
    ASSERT_TRUE(waitUntil([&] { return program->listener().clients().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return program->sender().clients().size() == 1; }));

    // getState -> onGetState -> replyMoviraState -> sendMoviraState
    commands->write("GET STATE\n");
    EXPECT_EQ(lineOf(*commands), "GET STATE READY\n");
    // setContact -> onSetContact
    commands->write("SET CONTACT ON\n");
    EXPECT_EQ(lineOf(*commands), "SET CONTACT ON DONE\n");
    EXPECT_TRUE(server.isContactOn());
    commands->write("SET CONTACT OFF\n");
    EXPECT_EQ(lineOf(*commands), "SET CONTACT OFF DONE\n");
    // setZero -> onSetZero; setZeroResult -> every command client
    commands->write("SET ZERO\n");
    EXPECT_EQ(lineOf(*commands), "SET ZERO DONE\n");
    EXPECT_EQ(lineOf(*other), "SET ZERO DONE\n");
    EXPECT_EQ(driver.commands().count("SET ZRO"), 1);

    // setVeltra -> onSetVeltra; a wrench too large to start:
    // sendVeltraFailedZeroError -> the event clients.
    driver.setZeroDelayMs(10000);
    driver.setWrench({0.0, 0.0, 60.0, 0.0, 0.0, 0.0});
    ASSERT_TRUE(waitUntil([&] { return server.getFilteredWrench().forceMagnitude() > 30.0; }));
    commands->write("SET VELTRA ON\n");
    EXPECT_EQ(lineOf(*commands), "SET VELTRA ON DONE\n");
    EXPECT_NE(server.currentState(), MoviraServer::READY);
    EXPECT_EQ(lineOf(*events), "ZERO ERROR VELTRA START\n");
    ASSERT_TRUE(waitUntil([&] { return server.currentState() == MoviraServer::READY; }));

    // The button manager's setVeltra -> onSetVeltra, its release event ->
    // the event clients.
    emit program->buttonManager().setVeltra("ON");
    EXPECT_EQ(server.currentState(), MoviraServer::ON_START_RTDE);
    emit program->buttonManager().setVeltra("OFF");
    EXPECT_EQ(server.currentState(), MoviraServer::ON_READY);
    emit program->buttonManager().releasedWithVeltraControlOff();
    EXPECT_EQ(lineOf(*events), "DOUBLECLICK RELEASED WITH VELTRA OFF\n");
}

TEST_F(Program, StopsInTheReverseOrderAndClosesItsPorts)
{
    make();
    ASSERT_TRUE(program->start());
    log.clear();
    program->stop();
    EXPECT_TRUE(inOrder(log.infoLines(), kStopLines));
    for (quint16 const port : {quint16(63355), quint16(63357), quint16(63356)}) {
        SCOPED_TRACE(port);
        QTcpSocket late;
        late.connectToHost(address(103, n), port);
        // 63356 is the server's and goes with its destructor.
        EXPECT_EQ(late.waitForConnected(2000), port == 63356);
    }
}

TEST_F(Program, APortInUseEndsTheStartWithItsLine)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(address(103, n), 63357));
    make();
    EXPECT_FALSE(program->start());
    EXPECT_EQ(program->exec(), 1);
    EXPECT_TRUE(log.anyContains("Failed to start ServerMessageSender"));
    EXPECT_FALSE(log.anyContains("TeachButtonManager stopped"));
}

TEST_F(Program, AQuitSignalDuringTheStartIsNotLost)
{
    if (!testsupport::signalsReachThisProcess()) {
        GTEST_SKIP() << "signals are not delivered reliably under the 32-bit build's emulator";
    }
    make(true);
    // The signal comes before the start; the start's wait for the first
    // configuration data runs the event loop, which takes the quit in.
    ::raise(SIGTERM);
    QTimer guard; // ends the loop should the quit have been lost
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(8000);
    EXPECT_EQ(program->exec(), 0);
    EXPECT_TRUE(guard.isActive());
    std::vector<QString> wanted = {"Quit the application (user request signal = 15)."};
    wanted.insert(wanted.end(), kStopLines.begin(), kStopLines.end());
    EXPECT_TRUE(inOrder(log.infoLines(), wanted));
    EXPECT_FALSE(log.anyContains("Failed to start"));
}

TEST_F(Program, AQuitSignalWhileRunningEndsTheLoopWithZeroAndStopsInOrder)
{
    if (!testsupport::signalsReachThisProcess()) {
        GTEST_SKIP() << "signals are not delivered reliably under the 32-bit build's emulator";
    }
    make(true);
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (program->server().currentState() == MoviraServer::READY) {
            ready.stop();
            ::raise(SIGINT);
        }
    });
    ready.start(20);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(15000);
    EXPECT_EQ(program->exec(), 0);
    std::vector<QString> wanted = {"server initialization complete",
                                   "Quit the application (user request signal = 2)."};
    wanted.insert(wanted.end(), kStopLines.begin(), kStopLines.end());
    EXPECT_TRUE(inOrder(log.infoLines(), wanted));
}

// --- the program as a process ---------------------------------------------------

// The moviraserver process with the given arguments against stand-ins in
// this process; skipped outside a network namespace of its own.
class Process : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("MOVIRA_OWN_NETNS")) {
            GTEST_SKIP() << "needs a network namespace of its own "
                            "(ctest moviraserverprogram_process_test)";
        }
        ASSERT_TRUE(ssh.isValid());
        // The program's files on the controller host come through the ssh
        // stand-in, which asks for no password; sshpass needs one.
        qputenv("MOVIRA_CONTROLLER_PASSWORD", "controllerpw");
        sim.primary().setRobotType(1, 2);
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
    }

    bool start()
    {
        return child.startServer(
            {"-a", "127.0.104.1", "-f", "127.0.104.2", "-u", ssh.rootFolder()});
    }

    // The lines of standard error (where the log goes), without the line feed.
    std::vector<QString> lines() const
    {
        std::vector<QString> result;
        for (QByteArray const& line : child.standardError().split('\n')) {
            result.push_back(QString::fromUtf8(line));
        }
        return result;
    }

    static constexpr int kWaitMs = 60000; // an emulated, sanitized program starts slowly

    SshStandIn ssh;
    ControllerSim sim{address(104, 1)};
    sensordriversim::SensorDriverStandIn driver{address(104, 2)};
    testprocess::ChildProcess child;
};

TEST_P(Process, ReachesReadyAndAQuitSignalEndsItWithZeroInTheStopOrder)
{
    int const sig = GetParam();
    ASSERT_TRUE(start());
    ASSERT_TRUE(child.waitForErrorLine("server initialization complete\n", kWaitMs))
        << child.standardError().constData();
    // The status line says READY (state 2) to a front-end on this computer.
    QTcpSocket status;
    status.connectToHost(QHostAddress::LocalHost, 63356);
    ASSERT_TRUE(status.waitForConnected(5000));
    EXPECT_TRUE(servertest::statusSaysReady(status, kWaitMs));
    // A command client on 63355 and an event client on 63357 are served.
    QTcpSocket commands;
    commands.connectToHost(QHostAddress::LocalHost, 63355);
    ASSERT_TRUE(commands.waitForConnected(5000));
    commands.write("GET VERSION\n");
    ASSERT_TRUE(waitUntil([&] { return commands.canReadLine(); }, kWaitMs));
    EXPECT_EQ(commands.readLine(), "GET VERSION MVX-1.2.0\n");
    QTcpSocket events;
    events.connectToHost(QHostAddress::LocalHost, 63357);
    EXPECT_TRUE(events.waitForConnected(5000));

    ASSERT_TRUE(child.signal(sig));
    ASSERT_TRUE(child.waitForExit(kWaitMs));
    EXPECT_EQ(child.exitCode(), 0) << child.standardError().constData();
    std::vector<QString> wanted = {
        QString("Setting UR root directory to ") + ssh.rootFolder(), "Movira server started",
        "server initialization complete",
        QString("Quit the application (user request signal = %1).").arg(sig)};
    wanted.insert(wanted.end(), kStopLines.begin(), kStopLines.end());
    EXPECT_TRUE(inOrder(lines(), wanted)) << child.standardError().constData();
}

TEST_P(Process, AQuitSignalDuringTheStartEndsItWithZeroInTheStopOrder)
{
    int const sig = GetParam();
    // The primary interface takes the connection and says nothing: the
    // start waits for the first configuration data.
    ASSERT_TRUE(sim.primary().setMode(controllersim::ConnectionMode::AcceptSilent));
    ASSERT_TRUE(start());
    ASSERT_TRUE(
        testsupport::pollUntil([&] { return sim.primary().acceptedCount() == 1; }, kWaitMs));
    ASSERT_TRUE(child.signal(sig));
    ASSERT_TRUE(child.waitForExit(kWaitMs));
    EXPECT_EQ(child.exitCode(), 0) << child.standardError().constData();
    std::vector<QString> wanted = {
        QString("Quit the application (user request signal = %1).").arg(sig)};
    wanted.insert(wanted.end(), kStopLines.begin(), kStopLines.end());
    EXPECT_TRUE(inOrder(lines(), wanted)) << child.standardError().constData();
    EXPECT_FALSE(child.standardError().contains("Failed to start"));
    EXPECT_FALSE(child.standardError().contains("Movira server started"));
}

INSTANTIATE_TEST_SUITE_P(QuitSignals, Process, ::testing::Values(SIGTERM, SIGINT),
                         [](auto const& info) {
                             return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
