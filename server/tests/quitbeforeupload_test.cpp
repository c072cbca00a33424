// A quit signal while the server waits for the dashboard's reply to "stop"
// (a paused program is stopped before the hand-guiding program goes up)
// abandons the start: no program reaches the controller, and the start
// fails as when the upload fails. The tick runs from the application's own
// event loop, as in the program, and SIGTERM goes through the server's quit
// handling; the controller stand-in records every program it received.
//
// Then the moviraserver program itself, SIGTERM in the same wait: it sends
// no program and ends with exit code 0, in its stop order. It binds its
// fixed ports on every address, so it runs in a network namespace of its own
// (ctest quitbeforeupload_process_test) and is skipped elsewhere.
//
// Addresses: robot 127.0.125.n, sensor driver 127.0.126.n, the server's
// listeners 127.0.127.n; the process test: robot 127.0.128.1, sensor driver
// 127.0.128.2.

#include "moviraserver.h"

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

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <csignal>

namespace {

using controllersim::ControllerSim;
using controllersim::ReceivedProgram;
using servertest::address;
using servertest::nextFixture;
using servertest::waitUntil;

int mainProgramsReceived(ControllerSim& sim)
{
    auto const received = sim.programs().received();
    return int(std::count_if(received.begin(), received.end(), [](ReceivedProgram const& p) {
        return p.kind == ReceivedProgram::Kind::Main;
    }));
}

bool dashboardGot(ControllerSim& sim, std::string const& line)
{
    auto const lines = sim.dashboard().receivedLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A program paused on the controller: the start of a run stops it through
// the dashboard first.
void pauseAProgram(ControllerSim& sim)
{
    sim.programs().startByHand();
    sim.programs().pauseProgram();
}

class QuitBeforeUpload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testsupport::signalsReachThisProcess()) {
            GTEST_SKIP() << "signals are not delivered reliably under the 32-bit build's emulator";
        }
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(1, 2);
        sim.primary().setPeriodMs(20);
        MoviraServer::Settings settings;
        settings.listenAddress = address(127, n);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        settings.tickPeriodMs = 0; // ticks by hand
        server = std::make_unique<MoviraServer>(address(125, n), address(126, n), settings);
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
        MoviraServer::catchUnixSignals({SIGTERM}, {});
    }

    void TearDown() override
    {
        server.reset();
        std::signal(SIGTERM, SIG_DFL);
        MoviraServer::clearQuitRequest();
        fundamentals::QuitRequest::clear();
    }

    bool inState(int s) const { return server->currentState() == s; }

    bool tickUntil(std::function<bool()> const& done)
    {
        for (int i = 0; i < 400 && !done(); ++i) {
            server->tick();
            testsupport::runEventsFor(5);
        }
        return done();
    }

    int n = nextFixture();
    testlog::LogCapture log;
    SshStandIn ssh;
    ControllerSim sim{address(125, n)};
    sensordriversim::SensorDriverStandIn driver{address(126, n)};
    std::unique_ptr<MoviraServer> server;
};

TEST_F(QuitBeforeUpload, AQuitWhileTheDashboardStopIsAwaitedSendsNoProgram)
{
    pauseAProgram(sim);
    // The reply comes well within the read's time-out, after the quit.
    sim.dashboard().setReplyTiming({300, 0, 0});
    ASSERT_TRUE(
        waitUntil([&] { return server->getPrimaryClient()->robotModeData.isProgramPaused; }));
    server->onSetVeltra("ON");
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::WAITING_FOR_ACCEPTABLE_WRENCH); }));
    int const before = mainProgramsReceived(sim);

    // The tick that starts the run asks the dashboard to stop the paused
    // program; once the stand-in has the request, the server waits for the
    // reply, and the quit comes.
    testsupport::QuitDuringRun const run = testsupport::runRaisingQuitSignal(
        [&] { server->tick(); }, [&](qint64) { return dashboardGot(sim, "stop"); });
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(run.raised) << "the quit came while the tick waited for the dashboard";

    // Whatever the server wrote is on its way; the stand-in takes it within
    // a moment.
    testsupport::runEventsFor(300);
    EXPECT_EQ(mainProgramsReceived(sim), before) << "no program went to the controller";
    EXPECT_FALSE(inState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM));
    EXPECT_TRUE(log.anyContains("Robot program not sent: the server is quitting"));
    EXPECT_TRUE(log.anyContains("Unable to send the robot program: hand guiding not started"));
    EXPECT_TRUE(log.anyContains("Quit the application (user request signal = 15)."));
}

TEST(QuitBeforeUploadProcess, SigtermWhileTheDashboardStopIsAwaitedEndsItWithZeroAndNoProgram)
{
    if (qEnvironmentVariableIsEmpty("MOVIRA_OWN_NETNS")) {
        GTEST_SKIP()
            << "needs a network namespace of its own (ctest quitbeforeupload_process_test)";
    }
    constexpr int kWaitMs = 60000; // an emulated, sanitized program starts slowly
    SshStandIn ssh;
    ASSERT_TRUE(ssh.isValid());
    // The program's files on the controller host come through the ssh
    // stand-in, which asks for no password; sshpass needs one.
    qputenv("MOVIRA_CONTROLLER_PASSWORD", "controllerpw");
    ControllerSim sim{address(128, 1)};
    sensordriversim::SensorDriverStandIn driver{address(128, 2)};
    sim.primary().setRobotType(1, 2);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(driver.started());
    testprocess::ChildProcess child;
    ASSERT_TRUE(
        child.startServer({"-a", "127.0.128.1", "-f", "127.0.128.2", "-u", ssh.rootFolder()}));
    ASSERT_TRUE(child.waitForErrorLine("server initialization complete\n", kWaitMs))
        << child.standardError().constData();
    QTcpSocket status;
    status.connectToHost(QHostAddress::LocalHost, 63356);
    ASSERT_TRUE(status.waitForConnected(5000));
    ASSERT_TRUE(waitUntil(
        [&] {
            return status.canReadLine() &&
                   status.readLine().startsWith("{\"INIT_STAGE\": 8, \"STATE\": 2,");
        },
        kWaitMs));

    pauseAProgram(sim);
    // No reply within the read's time-out: the quit comes during the wait.
    sim.dashboard().setReplyTiming({5000, 0, 0});
    QTcpSocket commands;
    commands.connectToHost(QHostAddress::LocalHost, 63355);
    ASSERT_TRUE(commands.waitForConnected(5000));
    commands.write("SET VELTRA ON\n");
    ASSERT_TRUE(commands.waitForBytesWritten(5000));
    ASSERT_TRUE(testsupport::pollUntil([&] { return dashboardGot(sim, "stop"); }, kWaitMs))
        << child.standardError().constData();
    ASSERT_TRUE(child.signal(SIGTERM));
    ASSERT_TRUE(child.waitForExit(kWaitMs));
    EXPECT_EQ(child.exitCode(), 0) << child.standardError().constData();
    QByteArray const log = child.standardError();
    EXPECT_TRUE(log.contains("Quit the application (user request signal = 15)."))
        << log.constData();
    EXPECT_TRUE(log.contains("Robot program not sent: the server is quitting")) << log.constData();
    EXPECT_TRUE(log.contains("MoviraServer stopped")) << log.constData();
    EXPECT_EQ(mainProgramsReceived(sim), 0) << "no program went to the controller";
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
