// A quit signal while the server waits for the dashboard's reply to "stop"
// (a paused program is stopped before the hand-guiding program goes up)
// abandons the start: no program reaches the controller, and the start
// fails as when the upload fails. The tick runs from the application's own
// event loop, as in the program, and SIGTERM goes through the server's quit
// handling; the controller stand-in records every program it received.
//
// Addresses: robot 127.0.125.n, sensor driver 127.0.126.n, the server's
// listeners 127.0.127.n.

#include "moviraserver.h"

#include "applicationattributes.h"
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
#include <QTimer>

#include <algorithm>
#include <csignal>

namespace {

using controllersim::ControllerSim;
using controllersim::ReceivedProgram;
using servertest::address;
using servertest::nextFixture;
using servertest::waitUntil;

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

    int mainProgramsReceived()
    {
        auto const received = sim.programs().received();
        return int(std::count_if(received.begin(), received.end(), [](ReceivedProgram const& p) {
            return p.kind == ReceivedProgram::Kind::Main;
        }));
    }

    bool dashboardGot(std::string const& line)
    {
        auto const lines = sim.dashboard().receivedLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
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
    sim.programs().startByHand();
    sim.programs().pauseProgram();
    // The reply comes well within the read's time-out, after the quit.
    sim.dashboard().setReplyTiming({300, 0, 0});
    ASSERT_TRUE(
        waitUntil([&] { return server->getPrimaryClient()->robotModeData.isProgramPaused; }));
    server->onSetVeltra("ON");
    ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::WAITING_FOR_ACCEPTABLE_WRENCH); }));
    int const before = mainProgramsReceived();

    // The tick that starts the run asks the dashboard to stop the paused
    // program; once the stand-in has the request, the server waits for the
    // reply, and the quit comes.
    testsupport::QuitDuringRun const run = testsupport::runRaisingQuitSignal(
        [&] { server->tick(); }, [&](qint64) { return dashboardGot("stop"); });
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(run.raised) << "the quit came while the tick waited for the dashboard";

    // Whatever the server wrote is on its way; the stand-in takes it within
    // a moment.
    testsupport::runEventsFor(300);
    EXPECT_EQ(mainProgramsReceived(), before) << "no program went to the controller";
    EXPECT_FALSE(inState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM));
    EXPECT_TRUE(log.anyContains("Robot program not sent: the server is quitting"));
    EXPECT_TRUE(log.anyContains("Unable to send the robot program: hand guiding not started"));
    EXPECT_TRUE(log.anyContains("Quit the application (user request signal = 15)."));
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
