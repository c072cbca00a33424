// A quit signal while the server waits for the dashboard's reply to "stop"
// (a paused program is stopped before the hand-guiding program goes up)
// abandons the start: no program reaches the controller, and the start
// fails as when the upload fails. The tick runs from the application's own
// event loop, as in the program, and SIGTERM goes through the server's quit
// handling; the controller stand-in records every program it received. The
// quit comes alone during the wait, or its pipe is ready in the same
// event-loop pass as the reply (ctest runs these cases in GLib's event
// dispatcher and, as quitbeforeupload_noglib_test, in Qt's own).
//
// Then the moviraserver program itself, SIGTERM in the same wait, alone or
// pending while the program is held with the reply in its socket: it sends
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
#include "unixsignals.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <poll.h>

// The server's dashboard link, whose reply the race test holds in its
// socket.
class MoviraServerTestAccess
{
public:
    static QAbstractSocket* dashboardLink(MoviraServer& server)
    {
        return dynamic_cast<QAbstractSocket*>(server.dashboardClient->getConnection());
    }
};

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
        // As the program catches them: before the server makes its links.
        MoviraServer::catchUnixSignals({SIGTERM}, {});
        server = std::make_unique<MoviraServer>(address(125, n), address(126, n), settings);
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    }

    void TearDown() override
    {
        server.reset();
        std::signal(SIGTERM, SIG_DFL);
        takeQuitSignals();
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

    // Hand guiding asked for with a program paused on the controller, up to
    // the tick that starts the run (and stops the paused program first).
    void comeToTheUpload()
    {
        pauseAProgram(sim);
        ASSERT_TRUE(
            waitUntil([&] { return server->getPrimaryClient()->robotModeData.isProgramPaused; }));
        server->onSetVeltra("ON");
        ASSERT_TRUE(
            tickUntil([&] { return inState(MoviraServer::WAITING_FOR_ACCEPTABLE_WRENCH); }));
        programsBefore = mainProgramsReceived(sim);
    }

    // What the tick left once it came back from the quit.
    void expectNoProgramSent(testsupport::QuitDuringRun const& run)
    {
        EXPECT_EQ(run.exitCode, 0);
        ASSERT_TRUE(run.raised) << "the quit came while the tick waited for the dashboard";
        EXPECT_TRUE(run.returned);
        // Whatever the server wrote is on its way; the stand-in takes it
        // within a moment.
        testsupport::runEventsFor(300);
        EXPECT_EQ(mainProgramsReceived(sim), programsBefore) << "no program went to the controller";
        EXPECT_FALSE(inState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM));
        EXPECT_TRUE(log.anyContains("Robot program not sent: the server is quitting"));
        EXPECT_TRUE(log.anyContains("Unable to send the robot program: hand guiding not started"));
        EXPECT_TRUE(log.anyContains("Quit the application (user request signal = 15)."));
    }

    int n = nextFixture();
    testlog::LogCapture log;
    SshStandIn ssh;
    ControllerSim sim{address(125, n)};
    sensordriversim::SensorDriverStandIn driver{address(126, n)};
    std::unique_ptr<MoviraServer> server;

    int programsBefore = 0;
};

TEST_F(QuitBeforeUpload, AQuitWhileTheDashboardStopIsAwaitedSendsNoProgram)
{
    // The reply comes well within the read's time-out, after the quit.
    sim.dashboard().setReplyTiming({300, 0, 0});
    ASSERT_NO_FATAL_FAILURE(comeToTheUpload());

    // The tick that starts the run asks the dashboard to stop the paused
    // program; once the stand-in has the request, the server waits for the
    // reply, and the quit comes.
    expectNoProgramSent(testsupport::runRaisingQuitSignal(
        [&] { server->tick(); }, [&](qint64) { return dashboardGot(sim, "stop"); }));
}

// The quit's pipe and the reply "Stopped" ready in one event-loop pass: the
// pipe's slot asks the application to quit, then the reply's slot ends the
// wait as its own end (its exit code is the last one set). Only the note
// the signal's handler made tells the wait that the quit came.
TEST_F(QuitBeforeUpload, AQuitReadyInTheSamePassAsTheDashboardsStoppedSendsNoProgram)
{
    SCOPED_TRACE(QAbstractEventDispatcher::instance()->metaObject()->className());
    // The stand-in holds its reply to "stop": the test sends it.
    sim.dashboard().setReply("stop", QByteArray());
    ASSERT_NO_FATAL_FAILURE(comeToTheUpload());
    QAbstractSocket* const dashboard = MoviraServerTestAccess::dashboardLink(*server);
    ASSERT_NE(dashboard, nullptr);

    // Once the stand-in has "stop", the server's thread is held (in the
    // poll timer of its wait) until the reply waits in the link's socket;
    // then the signal comes, its handler writes the pipe, and the thread
    // goes on: the wait's next pass finds both ready.
    bool held = false;
    bool replyWaiting = false;
    auto const holdUntilTheReplyWaits = [&](qint64) {
        if (!dashboardGot(sim, "stop")) {
            return false;
        }
        sim.dashboard().sendToClients("Stopped\n");
        pollfd reply{int(dashboard->socketDescriptor()), POLLIN, 0};
        replyWaiting = ::poll(&reply, 1, 5000) == 1;
        held = true;
        return true; // raised at once
    };
    // The dispatcher takes the ready ones in an order of its own. Should it
    // take the reply first, this slot (connected before the wait's) lets
    // the event loop take the pipe before the wait's own end, as a pass
    // that takes the pipe first does.
    bool replyTakenInTheWait = false;
    QObject context;
    QObject::connect(dashboard, &QIODevice::readyRead, &context, [&] {
        if (held && !replyTakenInTheWait) {
            replyTakenInTheWait = true;
            QCoreApplication::processEvents();
        }
    });

    testsupport::QuitDuringRun const run =
        testsupport::runRaisingQuitSignal([&] { server->tick(); }, holdUntilTheReplyWaits);
    EXPECT_TRUE(replyWaiting) << "the reply waited in the socket when the signal came";
    EXPECT_TRUE(replyTakenInTheWait) << "the reply was taken in the wait";
    expectNoProgramSent(run);
}

// The state letter of a process ("T" when stopped), "" when it is gone.
QByteArray processState(long pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    QByteArray const line = stat.readAll();
    int const afterName = line.lastIndexOf(')');
    return afterName < 0 ? QByteArray() : line.mid(afterName + 2, 1);
}

// The bytes received and not read yet on the open link of this network
// namespace that goes to a dashboard (its peer's port 29999); links of
// earlier tests may still be listed, closed.
int bytesWaitingFromTheDashboard()
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return -1;
    }
    table.readLine(); // the column names
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        QList<QByteArray> const fields = line.simplified().split(' ');
        bool const established = fields.size() > 4 && fields[3] == "01";
        if (established && fields[2].endsWith(":752F")) {
            return fields[4].mid(fields[4].indexOf(':') + 1).toInt(nullptr, 16);
        }
    }
    return -1;
}

// The moviraserver program against stand-ins in this process, READY with a
// program paused on the controller; skipped outside a network namespace of
// its own.
class QuitBeforeUploadProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("MOVIRA_OWN_NETNS")) {
            GTEST_SKIP()
                << "needs a network namespace of its own (ctest quitbeforeupload_process_test)";
        }
        ASSERT_TRUE(ssh.isValid());
        // The program's files on the controller host come through the ssh
        // stand-in, which asks for no password; sshpass needs one.
        qputenv("MOVIRA_CONTROLLER_PASSWORD", "controllerpw");
        sim.primary().setRobotType(1, 2);
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
        ASSERT_TRUE(
            child.startServer({"-a", "127.0.128.1", "-f", "127.0.128.2", "-u", ssh.rootFolder()}));
        ASSERT_TRUE(child.waitForErrorLine("server initialization complete\n", kWaitMs))
            << child.standardError().constData();
        status.connectToHost(QHostAddress::LocalHost, 63356);
        ASSERT_TRUE(status.waitForConnected(5000));
        ASSERT_TRUE(servertest::statusSaysReady(status, kWaitMs));
        pauseAProgram(sim);
    }

    // Hand guiding asked for: the program asks the dashboard to stop the
    // paused program and waits for the reply.
    void askForHandGuidingUntilTheStopIsAwaited()
    {
        commands.connectToHost(QHostAddress::LocalHost, 63355);
        ASSERT_TRUE(commands.waitForConnected(5000));
        commands.write("SET VELTRA ON\n");
        ASSERT_TRUE(commands.waitForBytesWritten(5000));
        ASSERT_TRUE(testsupport::pollUntil([&] { return dashboardGot(sim, "stop"); }, kWaitMs))
            << child.standardError().constData();
    }

    void expectTheQuitWithoutAProgram()
    {
        ASSERT_TRUE(child.waitForExit(kWaitMs));
        EXPECT_EQ(child.exitCode(), 0) << child.standardError().constData();
        QByteArray const log = child.standardError();
        EXPECT_TRUE(log.contains("Quit the application (user request signal = 15)."))
            << log.constData();
        EXPECT_TRUE(log.contains("Robot program not sent: the server is quitting"))
            << log.constData();
        EXPECT_TRUE(log.contains("MoviraServer stopped")) << log.constData();
        // The stand-in has taken all the program wrote once it has seen its
        // links close.
        EXPECT_TRUE(
            testsupport::pollUntil([&] { return sim.primary().openClientCount() == 0; }, kWaitMs));
        EXPECT_EQ(mainProgramsReceived(sim), 0) << "no program went to the controller";
    }

    static constexpr int kWaitMs = 60000; // an emulated, sanitized program starts slowly

    SshStandIn ssh;
    ControllerSim sim{address(128, 1)};
    sensordriversim::SensorDriverStandIn driver{address(128, 2)};
    testprocess::ChildProcess child;
    QTcpSocket status;
    QTcpSocket commands;
};

TEST_F(QuitBeforeUploadProcess, SigtermWhileTheDashboardStopIsAwaitedEndsItWithZeroAndNoProgram)
{
    // No reply within the read's time-out: the quit comes during the wait.
    sim.dashboard().setReplyTiming({5000, 0, 0});
    ASSERT_NO_FATAL_FAILURE(askForHandGuidingUntilTheStopIsAwaited());
    ASSERT_TRUE(child.signal(SIGTERM));
    expectTheQuitWithoutAProgram();
}

// The program held (SIGSTOP) in its wait while "Stopped" comes into its
// socket and SIGTERM is sent; once it goes on (SIGCONT), the signal and the
// reply are ready in its next event-loop pass.
TEST_F(QuitBeforeUploadProcess, SigtermPendingWithTheStoppedReplyInTheHeldProgramsSocket)
{
    // The stand-in holds its reply to "stop": the test sends it.
    sim.dashboard().setReply("stop", QByteArray());
    ASSERT_NO_FATAL_FAILURE(askForHandGuidingUntilTheStopIsAwaited());
    ASSERT_TRUE(child.signal(SIGSTOP));
    ASSERT_TRUE(
        testsupport::pollUntil([&] { return processState(child.processId()) == "T"; }, kWaitMs));
    sim.dashboard().sendToClients("Stopped\n");
    ASSERT_TRUE(testsupport::pollUntil([] { return bytesWaitingFromTheDashboard() > 0; }, kWaitMs))
        << "the reply waits in the program's socket";
    ASSERT_TRUE(child.signal(SIGTERM));
    ASSERT_TRUE(child.signal(SIGCONT));
    expectTheQuitWithoutAProgram();
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
