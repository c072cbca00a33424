// Sensor zeroing of MoviraServer against the controller and sensor-driver
// stand-ins: the order for each generation ("SET ZRO" to the driver on every
// generation that reads its stream, the zero program and RTDE on G5), and
// the verdict the server gives ("SET ZERO DONE"/"FAILED" come from it).
//
// Addresses, fixture n: robot 127.0.105.n, sensor driver 127.0.106.n, the
// server's listeners 127.0.107.n, a driver that never answers 127.0.108.n.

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

#include <functional>

namespace {

using controllersim::ControllerSim;

using servertest::address;
using servertest::nextFixture;
using servertest::waitUntil;

constexpr int kG1 = 0;
constexpr int kG2 = 1;
constexpr int kG3 = 2;
constexpr int kG5 = 3;

QByteArray const kZeroProgram = "sec zero():\n  zero_ftsensor()\nend\n";

struct Verdict
{
    bool done;
    qint64 atMs; // after the request
};

class Zeroing : public ::testing::Test
{
protected:
    // `driverAt`: the subnet of the sensor address the server is given.
    void make(int generation, int tickPeriodMs = 16, int driverAt = 106)
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(1, generation);
        sim.primary().setPeriodMs(20);
        MoviraServer::Settings settings;
        settings.listenAddress = address(107, n);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        settings.tickPeriodMs = tickPeriodMs;
        server = std::make_unique<MoviraServer>(address(105, n), address(driverAt, n), settings);
        QObject::connect(server.get(), &MoviraServer::setZeroResult, &context, [this](bool done) {
            verdicts.push_back({done, clock.elapsed()});
            wrenchAtVerdict = server->getFilteredWrench();
        });
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
        ASSERT_TRUE(server->start());
    }

    bool ready()
    {
        return waitUntil([&] { return server->currentState() == MoviraServer::READY; });
    }

    // "SET ZERO" and its verdict.
    void zero()
    {
        clock.start();
        server->onSetZero();
    }
    bool verdict()
    {
        return waitUntil([&] { return !verdicts.empty(); });
    }

    int zeroPrograms()
    {
        int count = 0;
        for (QByteArray const& script : sim.primary().scripts()) {
            count += script.count(kZeroProgram);
        }
        return count;
    }

    int n = nextFixture();
    testlog::LogCapture log;
    SshStandIn ssh;
    ControllerSim sim{address(105, n)};
    sensordriversim::SensorDriverStandIn driver{address(106, n)};
    std::unique_ptr<MoviraServer> server;
    QElapsedTimer clock;
    std::vector<Verdict> verdicts;
    MoviraWrench wrenchAtVerdict;
    QObject context; // declared last: the lambdas connected through it end first
};

// --- generations that read the sensor driver's stream -------------------------

TEST_F(Zeroing, EveryGenerationThatReadsTheDriverSendsTheOrderAndIsZeroed)
{
    for (int const generation : {kG1, kG2, kG3}) {
        SCOPED_TRACE(generation);
        verdicts.clear();
        server.reset();
        make(generation);
        // The driver's zero stays from the generation before.
        double const scale = generation + 2.0;
        driver.setWrench({20.0 * scale, -3.0, 4.0, 0.3, 0.0, 0.2});
        ASSERT_TRUE(waitUntil([&] { return server->getFilteredWrench().forceMagnitude() > 15.0; }));
        int const ordersBefore = driver.commands().count("SET ZRO");
        zero();
        ASSERT_TRUE(verdict());
        EXPECT_TRUE(verdicts[0].done);
        EXPECT_GE(verdicts[0].atMs, 60);
        EXPECT_EQ(driver.commands().count("SET ZRO"), ordersBefore + 1);
        EXPECT_EQ(wrenchAtVerdict, MoviraWrench(Eigen::Wrench::Zero()));
        // No RTDE for a zeroing of the driver's sensor, no zero program.
        EXPECT_EQ(sim.rtde().sessionCount(), 0);
        EXPECT_EQ(zeroPrograms(), 0);
    }
}

TEST_F(Zeroing, DriverVerdictsFollowTheStreamedWrench)
{
    make(kG3);
    ASSERT_TRUE(ready());
    struct Case
    {
        char const* what;
        sensordriversim::Wrench wrench;
        int zeroDelayMs; // the driver takes its new zero this late
        bool paused;     // the stream stops before the request
        bool done;
        qint64 earliestMs;
    };
    Case const cases[] = {
        {"already zero", {0.5, 0.0, 0.0, 0.0, 0.01, 0.0}, 0, false, true, 60},
        {"zeroed by the driver", {0.0, 30.0, 0.0, 0.0, 0.0, 2.0}, 0, false, true, 60},
        // (The driver's zero stays from the case before.)
        {"stays large", {0.0, 0.0, -30.0, 0.0, 0.0, 0.0}, 3000, false, false, 1000},
        // A small wrench that no longer arrives is no evidence of a zero.
        {"stream stopped", {0.1, 0.0, 0.0, 0.0, 0.0, 0.0}, 0, true, false, 1000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        driver.setPaused(false);
        driver.setZeroDelayMs(c.zeroDelayMs);
        driver.setWrench(c.wrench);
        ASSERT_TRUE(waitUntil([&] { return server->getSensor() != nullptr; }));
        testsupport::runEventsFor(100);
        driver.setPaused(c.paused);
        testsupport::runEventsFor(50); // what was on its way is taken in
        verdicts.clear();
        zero();
        ASSERT_TRUE(verdict());
        testsupport::runEventsFor(100); // no second verdict
        ASSERT_EQ(verdicts.size(), 1u);
        EXPECT_EQ(verdicts[0].done, c.done);
        EXPECT_GE(verdicts[0].atMs, c.earliestMs);
        // Let the driver's late zero land before the next case: the wrench
        // it streams is then the zero one.
        if (c.zeroDelayMs > 0) {
            EXPECT_TRUE(
                waitUntil([&] { return driver.streamedWrench() == sensordriversim::Wrench{}; },
                          c.zeroDelayMs + 10000));
        }
        driver.setZeroDelayMs(0);
    }
}

TEST_F(Zeroing, ARequestDuringARequestRestartsTheSecondWithOneVerdict)
{
    make(kG3);
    ASSERT_TRUE(ready());
    driver.setZeroDelayMs(5000); // the wrench stays large
    driver.setWrench({0.0, 0.0, 40.0, 0.0, 0.0, 0.0});
    testsupport::runEventsFor(100);
    zero();
    testsupport::runEventsFor(500);
    server->onSetZero();
    ASSERT_TRUE(verdict());
    testsupport::runEventsFor(300);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_FALSE(verdicts[0].done);
    EXPECT_GE(verdicts[0].atMs, 1500);
    EXPECT_EQ(driver.commands().count("SET ZRO"), 2);
}

TEST_F(Zeroing, NoSensorDriverFailsAtOnce)
{
    // Nothing listens at the sensor address.
    make(kG3, 16, 109);
    zero();
    ASSERT_TRUE(verdict());
    EXPECT_FALSE(verdicts[0].done);
    EXPECT_LT(verdicts[0].atMs, 1000);
    EXPECT_TRUE(
        log.anyContains("Unable to send the zeroing order to the sensor driver at 127.0.109."));
}

TEST_F(Zeroing, ADriverThatNeverAnswersDoesNotHoldTheThread)
{
    // A command port whose connects are never answered.
    controllersim::DashboardService silent(address(108, n), 63350);
    ASSERT_TRUE(silent.setMode(controllersim::ConnectionMode::NeverAccept));
    make(kG3, 16, 108);
    // The 8 ms robot-program link, as the ticks of a timer that this thread
    // serves: a thread held by the order's wait serves none of them until
    // the wait is over (and then one, the timer's missed ticks not being
    // made up), however many the wait's wall time would have held.
    int ticksOfEightMs = 0;
    int ticksAtVerdict = -1;
    QTimer link;
    QObject context; // the lambdas below end with it, before the counts
    QObject::connect(&link, &QTimer::timeout, &context, [&] { ++ticksOfEightMs; });
    QObject::connect(server.get(), &MoviraServer::setZeroResult, &context,
                     [&] { ticksAtVerdict = ticksOfEightMs; });
    link.start(8);
    zero();
    EXPECT_TRUE(verdicts.empty()); // the wait of the order is not in the call
    int const ticksAtCall = ticksOfEightMs;
    ASSERT_TRUE(verdict());
    EXPECT_FALSE(verdicts[0].done);
    EXPECT_GE(verdicts[0].atMs, 1000); // the connection's wait passed first
    // The link was served while the order waited.
    EXPECT_GE(ticksAtVerdict - ticksAtCall, 2);
    EXPECT_TRUE(log.anyContains("no connection within 1000 ms"));
}

// --- G5: the controller's own sensor through RTDE ------------------------------

TEST_F(Zeroing, G5WithHandGuidingOffRunsRtdeAroundTheZeroProgram)
{
    make(kG5);
    ASSERT_TRUE(ready());
    struct Case
    {
        double force;
        bool done;
    };
    int session = 0;
    for (Case const c : {Case{0.2, true}, Case{25.0, false}}) {
        SCOPED_TRACE(c.force);
        sim.rtde().setOutput("actual_TCP_force", QVariantList{c.force, 0.0, 0.0, 0.0, 0.0, 0.0});
        verdicts.clear();
        int const programsBefore = zeroPrograms();
        zero();
        ++session;
        EXPECT_EQ(sim.rtde().sessionCount(), session);
        EXPECT_TRUE(sim.rtde().sessionStarted(session));
        ASSERT_TRUE(waitUntil([&] { return zeroPrograms() == programsBefore + 1; }));
        ASSERT_TRUE(verdict());
        EXPECT_EQ(verdicts[0].done, c.done);
        ASSERT_TRUE(waitUntil([&] { return !sim.rtde().sessionOpen(session); }));
        EXPECT_EQ(server->currentState(), MoviraServer::READY);
    }
    EXPECT_TRUE(driver.commands().isEmpty());
}

TEST_F(Zeroing, G5WithoutRtdeFailsAndStillSendsTheZeroProgram)
{
    make(kG5);
    ASSERT_TRUE(ready());
    ASSERT_TRUE(sim.rtde().setMode(controllersim::ConnectionMode::Refusing));
    zero();
    ASSERT_TRUE(verdict());
    EXPECT_FALSE(verdicts[0].done);
    EXPECT_EQ(zeroPrograms(), 1);
}

TEST_F(Zeroing, G5WithHandGuidingOnLeavesRtdeAlone)
{
    make(kG5);
    ASSERT_TRUE(ready());
    server->onSetVeltra("ON");
    ASSERT_TRUE(waitUntil([&] { return server->currentState() == MoviraServer::ACTIVE; }));
    zero();
    ASSERT_TRUE(verdict());
    EXPECT_TRUE(verdicts[0].done);
    testsupport::runEventsFor(100);
    EXPECT_EQ(sim.rtde().sessionCount(), 1);
    EXPECT_TRUE(sim.rtde().sessionOpen(1));
    EXPECT_EQ(server->currentState(), MoviraServer::ACTIVE);
    EXPECT_EQ(zeroPrograms(), 1);
}

TEST_F(Zeroing, G5HandGuidingThatStartedDuringTheZeroingKeepsRtde)
{
    make(kG5);
    ASSERT_TRUE(ready());
    zero(); // RTDE up for the zeroing
    ASSERT_EQ(sim.rtde().sessionCount(), 1);
    server->onSetVeltra("ON");
    ASSERT_TRUE(verdict());
    ASSERT_GE(server->currentState(), MoviraServer::ON_START_RTDE);
    ASSERT_TRUE(waitUntil([&] { return server->currentState() == MoviraServer::ACTIVE; }));
    int const last = sim.rtde().sessionCount();
    testsupport::runEventsFor(200);
    EXPECT_TRUE(sim.rtde().sessionOpen(last));
    EXPECT_EQ(server->currentState(), MoviraServer::ACTIVE);
}

TEST_F(Zeroing, G5DuringTheStartOfHandGuidingUsesItsRtdeLink)
{
    make(kG5, 0); // ticks by hand
    for (int i = 0; i < 400 && server->currentState() != MoviraServer::READY; ++i) {
        server->tick();
        testsupport::runEventsFor(5);
    }
    ASSERT_EQ(server->currentState(), MoviraServer::READY);
    server->onSetVeltra("ON");
    server->tick(); // connects RTDE
    ASSERT_EQ(server->currentState(), MoviraServer::WAITING_FOR_RTDE);
    ASSERT_EQ(sim.rtde().sessionCount(), 1);
    zero(); // before any data package was taken in
    ASSERT_TRUE(verdict());
    EXPECT_EQ(sim.rtde().sessionCount(), 1);
    EXPECT_TRUE(sim.rtde().sessionOpen(1));
    EXPECT_EQ(zeroPrograms(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
