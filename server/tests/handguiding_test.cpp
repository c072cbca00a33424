// Hand guiding end to end: MoviraServer against the controller stand-in,
// whose emulated robot program connects back, sends a request every 8 ms
// and moves the simulated arm to each answer's targets, and, on G3, the
// sensor-driver stand-in that streams the operator's wrench (on G5 the
// controller's own TCP force over RTDE). The flange poses are the
// stand-in's own forward kinematics of the joints the arm reached.
//
// Addresses, fixture n: robot 127.0.110.n, sensor driver 127.0.111.n, the
// server's listeners 127.0.112.n.

#include "moviraserver.h"

#include "controllersim.h"
#include "logcapture.h"
#include "motionlimits.h"
#include "programlink.h"
#include "robotprograms.h"
#include "sensordriverstandin.h"
#include "servertestsupport.h"
#include "sshstandin.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using controllersim::AcceptedAnswer;
using controllersim::ControllerSim;
using controllersim::RobotPrograms;
using servertest::address;
using servertest::answerCounter;
using servertest::programRequest;
using servertest::waitUntil;

// The server's internals that the tables below set and read.
class MoviraServerTestAccess
{
public:
    explicit MoviraServerTestAccess(MoviraServer& s) : server(s) {}
    MoviraServer& server;

    void setFilteredWrench(std::array<double, 6> const& w)
    {
        for (int i = 0; i < 6; ++i) {
            server.filteredWrench[i] = w[std::size_t(i)];
        }
    }
    void setDeadzoneWrench(std::array<double, 6> const& w)
    {
        for (int i = 0; i < 6; ++i) {
            server.filteredDeadzoneWrench[i] = w[std::size_t(i)];
        }
    }
    void setRawWrench(std::array<double, 6> const& w)
    {
        for (int i = 0; i < 6; ++i) {
            server.rawWrench[i] = w[std::size_t(i)];
        }
    }
    void setState(int s) { server.setState(s); }
    bool holdsProgramLink() const { return server.programLink->link() != nullptr; }
    bool reportsProgramRunning() const
    {
        return server.primaryClient->robotModeData.isProgramRunning;
    }
    int reportedRobotMode() const { return server.primaryClient->robotModeData.robotMode; }
    void setStateWaitCounter(int ticks) { server.stateWaitCounter = ticks; }
    // Targets as a control step computed them from measured joints, answered
    // on the link held.
    void answerTargets(double v)
    {
        server.jointTargets.setConstant(v);
        server.targetsMeasured = true;
        server.sendDataToURScript();
    }
    void step() { server.updateSpeedCmd(false); }
    // What the run's start does to the motion, from the joints measured.
    void restartMotion() { server.restartMotionFromRest(); }
    // The program link has gone its silence without an answer.
    bool linkSilent() const { return server.programLink->isStale(); }
    void resetStep() { server.updateSpeedCmd(true); }
    void impactCheck() { server.checkIfImpactOccurred(); }
    void startSequence() { server.startSequence(); }
    Eigen::Wrench const& drift() const { return server.zeroWrenchDrift; }
    Eigen::Wrench const& deadzoneWrench() const { return server.filteredDeadzoneWrench; }
    Eigen::Wrench const& rawWrench() const { return server.rawWrench; }
    Eigen::Vector6d const& gains() const { return server.speedGains; }
    int impactRampCounter() const { return server.impactRampCounter; }
    double amplification() const { return server.forceNode->amplificationFactor; }
    UR::ForceNodeZOZudParameters const& nodeParameters() const
    {
        return server.forceNode->zoZudParameters;
    }
    void setStiffness(std::array<double, 6> const& s)
    {
        MoviraServer::Vector6 v;
        for (unsigned i = 0; i < 6; ++i) {
            v[i] = s[i];
        }
        server.forceNode->setStiffnesses(v);
    }
    UR::NodeBase::NodeOutputs const& nodeOutputs() const { return server.nodeOutputs; }
    UR::URPose const& referencePose() const { return server.referencePose; }
    Eigen::Vector3d reorientationVelocity() const
    {
        return server.getAngularVelocityTowardClosestOrthogonalFrameToBase();
    }
    void configureDominantAxis(std::array<double, 6> const& w)
    {
        Eigen::Wrench wrench(w.data());
        server.configureDominantAxis(wrench);
    }
    int dominantAxis() const { return server.dominantAxis; }
    bool cooldownActive() const { return server.reorientCooldownTimer->isActive(); }
    void setForceDeadzone(double d) { server.forceDeadzone = d; }
    bool connectRtde() { return server.connectRTDE(); }
    bool rtdeDataReceived() const { return server.rtdeDataReceived; }
    void setJointTargets(double v) { server.jointTargets.setConstant(v); }
    void filter() { server.filterWrench(); }
    Eigen::Screw const& filterAlpha() const { return server.wrenchFilterAlpha; }
    void setSpeedCommand(std::array<double, 6> const& v)
    {
        for (int i = 0; i < 6; ++i) {
            server.speedCommand[i] = v[std::size_t(i)];
        }
    }
    UR::URPose keep(UR::URPose const& pose, UR::URPose const& reference,
                    std::array<double, 6> const& selection) const
    {
        MoviraServer::Vector6 s;
        for (unsigned i = 0; i < 6; ++i) {
            s[i] = selection[i];
        }
        return server.elementWiseKeepPoseDisplacement(pose, reference, s);
    }
};

namespace {

// A UR5 pose away from singularities and joint limits.
std::array<double, 6> const kHome = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

// The interval of the server's repeating lines in the pieces: short, so that
// a case about a line's cause finds it again after a short wait (the bound
// itself is the log-line table's, serverloglines_test).
constexpr int kLineIntervalMs = 20;

struct Generation
{
    int type;
    int subType;
    char const* name;
};

Eigen::Isometry3d toIsometry(std::array<double, 6> const& pose)
{
    Eigen::Vector3d const rv(pose[3], pose[4], pose[5]);
    double const angle = rv.norm();
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    if (angle > 0.0) {
        T.linear() = Eigen::AngleAxisd(angle, rv / angle).toRotationMatrix();
    }
    T.translation() = Eigen::Vector3d(pose[0], pose[1], pose[2]);
    return T;
}

class HandGuidingFixture : public ::testing::Test
{
protected:
    explicit HandGuidingFixture(Generation robot, int tickPeriodMs = 16,
                                int repeatedLineIntervalMs = 10000)
        : generation(robot), n(servertest::nextFixture()), sim(address(110, n)),
          driver(address(111, n))
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(robot.type, robot.subType);
        sim.primary().setPeriodMs(20);
        MoviraServer::Settings settings;
        settings.listenAddress = address(112, n);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        settings.tickPeriodMs = tickPeriodMs;
        settings.repeatedLineIntervalMs = repeatedLineIntervalMs;
        server = std::make_unique<MoviraServer>(address(110, n), address(111, n), settings);
    }

    void SetUp() override
    {
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
        sim.programs().placeArm(kHome);
        ASSERT_TRUE(server->start());
    }

    bool isG5() const { return generation.subType == 3; }

    // The operator's wrench in the sensor's (G3) or the tool's (G5) axes.
    void push(std::array<double, 6> const& wrench)
    {
        if (isG5()) {
            sim.programs().setTcpForce(wrench, true);
        } else {
            driver.setWrench(wrench);
        }
    }

    std::array<double, 6> flange(std::array<double, 6> const& q) const
    {
        return RobotPrograms::flangePose(q, generation.type, generation.subType);
    }

    controllersim::ProgramRun run() { return sim.programs().runs().back(); }
    std::size_t answers() { return run().answers.size(); }

    // The server's lines of each end of hand guiding so far.
    std::string endsOfHandGuiding() const
    {
        std::string lines;
        for (QString const& text : log.texts()) {
            if (text.startsWith(QLatin1String("Hand guiding ends"))) {
                lines += text.toStdString() + "\n";
            }
        }
        return lines;
    }

    // Lets `count` more answers pass (about count x 8 ms); false, with the
    // run's end and the server's, when the run ended meanwhile.
    bool answersPass(std::size_t count)
    {
        std::size_t const target = answers() + count;
        bool const passed =
            waitUntil([&] { return answers() >= target || run().ended; }, 20000) && !run().ended;
        if (!passed) {
            auto const r = run();
            std::string messages;
            for (auto const& m : r.messages) {
                messages += m + "; ";
            }
            ADD_FAILURE() << "run ended: " << r.endReason << " (" << messages << "), server state "
                          << server->currentState() << "\n"
                          << endsOfHandGuiding();
        }
        return passed;
    }

    bool inState(int s) const { return server->currentState() == s; }

    Generation generation;
    int n;
    testlog::LogCapture log;
    SshStandIn ssh;
    ControllerSim sim;
    sensordriversim::SensorDriverStandIn driver;
    std::unique_ptr<MoviraServer> server;
};

class EndToEnd : public HandGuidingFixture, public ::testing::WithParamInterface<Generation>
{
protected:
    EndToEnd() : HandGuidingFixture(GetParam()) {}

    // READY, "ON", and the program's link answered in ACTIVE.
    void startGuiding()
    {
        ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
        QElapsedTimer clock;
        clock.start();
        server->onSetVeltra("ON");
        // A start that falls back (ON_INIT or ON_READY) fails, with the
        // server's line that says why.
        bool fellBack = false;
        ASSERT_TRUE(waitUntil([&] {
            fellBack =
                fellBack || inState(MoviraServer::ON_INIT) || inState(MoviraServer::ON_READY);
            return inState(MoviraServer::ACTIVE) || fellBack;
        }));
        ASSERT_FALSE(fellBack) << endsOfHandGuiding();
        qint64 const toActive = clock.elapsed();
        // Reported rather than asserted (a loaded machine, an emulator):
        // the run is timed by the benchmarks.
        std::printf("[ %s ] ON to STATE 7: %lld ms\n", GetParam().name, (long long)toActive);
        ASSERT_TRUE(waitUntil([&] { return !sim.programs().runs().empty() && answers() > 0; }));
    }

    // Every exchange of the run so far inside the step, joint-speed, flange
    // speed and joint-position limits (the clamp range the server keeps);
    // the counters rise.
    void expectEveryExchangeWithinLimits()
    {
        RobotLimits const* limits = server->getRobotLimits();
        controllersim::MotionLimits keep;
        for (unsigned j = 0; j < 6; ++j) {
            keep.qMin[j] = limits->getJointPositionMinLimits()[j];
            keep.qMax[j] = limits->getJointPositionMaxLimits()[j];
            keep.speed[j] = limits->getAdjustedMaxJointSpeed()[j];
        }
        keep.robotType = generation.type;
        keep.robotSubType = generation.subType;
        std::vector<AcceptedAnswer> const all = run().answers;
        auto const faults = controllersim::motionFaults(kHome, all, keep);
        for (auto const& f : faults) {
            ADD_FAILURE() << f;
        }
        EXPECT_TRUE(faults.empty()) << "over " << all.size() << " answers";
    }

    // The flange's displacement since `start`, in the start's axes, and its
    // rotation vector relative to the start.
    void motionSince(std::array<double, 6> const& startQ, Eigen::Vector3d& translation,
                     Eigen::Vector3d& rotation)
    {
        Eigen::Isometry3d const from = toIsometry(flange(startQ));
        Eigen::Isometry3d const to = toIsometry(flange(run().answers.back().q));
        translation = from.linear().transpose() * (to.translation() - from.translation());
        Eigen::AngleAxisd const turn(from.linear().transpose() * to.linear());
        rotation = turn.angle() * turn.axis();
    }
};

TEST_P(EndToEnd, ZeroWrenchHoldsAPushMovesAlongItATorqueTurnsAndReleaseStops)
{
    // The motion is the subject here, not the program's 0.3 s watchdog: a
    // machine loaded with sanitizers and emulators may pause this process
    // longer than that.
    sim.programs().setWatchdogMs(3000);
    startGuiding();
    ASSERT_FALSE(HasFatalFailure());

    // Zero wrench for about 1 s: the arm holds, gain 100 (free space).
    ASSERT_TRUE(answersPass(125));
    for (AcceptedAnswer const& a : run().answers) {
        for (unsigned j = 0; j < 6; ++j) {
            ASSERT_LT(std::fabs(a.q[j] - kHome[j]), 1e-5) << "answer " << a.counter;
        }
        ASSERT_EQ(a.gain, 100);
    }

    // 20 N along +x for about 1 s.
    std::array<double, 6> const start = run().answers.back().q;
    push({20, 0, 0, 0, 0, 0});
    ASSERT_TRUE(answersPass(125));
    Eigen::Vector3d moved;
    Eigen::Vector3d turned;
    motionSince(start, moved, turned);
    EXPECT_GT(moved.x(), 0.01);
    EXPECT_LT(std::fabs(moved.y()), 0.2 * moved.x());
    EXPECT_LT(std::fabs(moved.z()), 0.2 * moved.x());
    EXPECT_LT(turned.norm(), M_PI / 180.0);

    // Release: the flange comes to rest (below 1 mm/s). The filtered wrench
    // decays at the filter's pace per wrench sample; on an idle machine that
    // takes well under 1 s (125 answers), a loaded one delivers fewer
    // samples per answer.
    push({0, 0, 0, 0, 0, 0});
    std::size_t const released = answers();
    auto const flangeSpeed = [&] {
        auto const all = run().answers;
        Eigen::Isometry3d const a = toIsometry(flange(all[all.size() - 2].q));
        Eigen::Isometry3d const b = toIsometry(flange(all.back().q));
        return (b.translation() - a.translation()).norm() / 0.008;
    };
    for (int i = 0; i < 20 && !(answers() > released + 25 && flangeSpeed() < 0.001); ++i) {
        ASSERT_TRUE(answersPass(25));
    }
    EXPECT_LT(flangeSpeed(), 0.001);
    std::printf("[ %s ] release to rest: %d answers\n", GetParam().name, int(answers() - released));

    // 1 N m about z turns the tool positively about its z.
    std::array<double, 6> const beforeTurn = run().answers.back().q;
    push({0, 0, 0, 0, 0, 1});
    ASSERT_TRUE(answersPass(125));
    motionSince(beforeTurn, moved, turned);
    EXPECT_GT(turned.z(), 0.0);
    EXPECT_LT(std::fabs(turned.x()), 0.2 * turned.z());
    EXPECT_LT(std::fabs(turned.y()), 0.2 * turned.z());
    push({0, 0, 0, 0, 0, 0});

    expectEveryExchangeWithinLimits();
    EXPECT_FALSE(run().ended) << run().endReason;
    EXPECT_TRUE(inState(MoviraServer::ACTIVE));
}

TEST_P(EndToEnd, AStalledRtdeStreamEndsInReady)
{
    startGuiding();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(answersPass(10));
    sim.rtde().setStreamStalled(true);
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_TRUE(log.anyContains("RTDE silent for 200 ms"));
    // No answer any more: the program's watchdog ends the run.
    ASSERT_TRUE(waitUntil([&] { return run().ended; }));
    EXPECT_EQ(run().endReason, "watchdog timeout");
    sim.rtde().setStreamStalled(false);
}

// The controller closes the RTDE link (it restarts, say): the run ends, and
// the next run waits for its own session's first data package. Taking the
// new session's empty package for the arm's joints would answer all zeros,
// a step the program halts on.
TEST_P(EndToEnd, ARtdeLinkTheControllerClosedLeavesNothingForTheNextRun)
{
    startGuiding();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(answersPass(10));
    sim.rtde().dropClients();
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY) && run().ended; }));
    // The next run's first targets are the subject, not the program's 0.3 s
    // watchdog: a loaded machine may pause a stand-in longer than that.
    sim.programs().setWatchdogMs(3000);
    std::size_t const runsBefore = sim.programs().runs().size();
    server->onSetVeltra("ON");
    ASSERT_TRUE(waitUntil([&] {
        return sim.programs().runs().size() > runsBefore && (answers() > 10 || run().ended);
    }));
    EXPECT_FALSE(run().ended) << run().endReason;
    ASSERT_FALSE(run().answers.empty());
    for (unsigned j = 0; j < 6; ++j) {
        EXPECT_NEAR(run().answers.front().q[j], kHome[j], 0.01) << "joint " << j;
    }
    expectEveryExchangeWithinLimits();
}

// A real arm reaches a target a servo period after it was answered, so the
// joints the server reads lag its own last target by a period. The arm moves
// from target to target: every answered step keeps the caps all the same,
// and a push still moves the flange along it.
TEST_P(EndToEnd, WithTheArmAPeriodBehindEveryAnsweredStepKeepsTheCaps)
{
    sim.programs().setWatchdogMs(3000); // the motion is the subject, as above
    sim.programs().setOneCycleLag(true);
    startGuiding();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(answersPass(25));
    std::array<double, 6> const start = run().answers.back().q;
    push({20, 0, 0, 0, 0, 0});
    ASSERT_TRUE(answersPass(125));
    Eigen::Vector3d moved;
    Eigen::Vector3d turned;
    motionSince(start, moved, turned);
    EXPECT_GT(moved.x(), 0.01);
    EXPECT_LT(std::hypot(moved.y(), moved.z()), 0.2 * moved.x());
    // The hand turns the push around at full speed.
    push({-20, 0, 0, 0, 0, 0});
    ASSERT_TRUE(answersPass(60));
    push({0, 0, 0, 0, 0, 0});
    expectEveryExchangeWithinLimits();
}

INSTANTIATE_TEST_SUITE_P(Robots, EndToEnd,
                         ::testing::Values(Generation{1, 2, "G3"}, Generation{1, 3, "G5"}),
                         [](auto const& info) { return std::string(info.param.name); });

class EndToEndG3 : public HandGuidingFixture
{
protected:
    EndToEndG3() : HandGuidingFixture({1, 2, "G3"}) {}
};

class ModelOneSensor : public HandGuidingFixture
{
protected:
    ModelOneSensor() : HandGuidingFixture({1, 2, "G3"}) { driver.setModel(1); }
};

TEST_F(EndToEndG3, APausedWrenchStreamEndsInOnInitAndTheProgramsWatchdogStopsTheArm)
{
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    server->onSetVeltra("ON");
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::ACTIVE); }));
    ASSERT_TRUE(waitUntil([&] { return answers() > 20; }));
    driver.setPaused(true);
    ASSERT_TRUE(waitUntil([&] { return run().ended; }));
    EXPECT_EQ(run().endReason, "watchdog timeout");
    EXPECT_TRUE(log.anyContains("force sensor silent for 200 ms"));
    auto const ended = run();
    qint64 const silent = ended.endedAtMs - ended.answers.back().atMs;
    // The program's watchdog (0.3 s, checked every 8 ms) after the last answer.
    EXPECT_GE(silent, 200);
    EXPECT_LE(silent, 600);
    driver.setPaused(false);
}

TEST_F(ModelOneSensor, ItsAxesReachTheServerTurned)
{
    // Model 1 reports sensor x as tool -y and sensor y as tool x.
    driver.setWrench({10, 0, 0, 0, 0, 0});
    ASSERT_TRUE(waitUntil([&] { return server->getSensor() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] {
        auto const& f = server->getFilteredWrench();
        return f[1] < -5.0;
    }));
    EXPECT_NEAR(server->getFilteredWrench()[0], 0.0, 1e-9);
}

// --- the control step, impacts, modes and re-orientation, piece by piece --

// Integer k of an answer (0 the counter, 1 to 6 the joint targets x 1e6).
std::int32_t answerInteger(QByteArray const& answer, int k)
{
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u = (u << 8) | std::uint8_t(answer[4 * k + i]);
    }
    return std::int32_t(u);
}

// A server in READY (sensor attached, dead zones 4 N and 0.4 N m) that only
// ticks when told to; the tests set its inputs and run one piece at a time.
class Pieces : public HandGuidingFixture
{
protected:
    Pieces() : HandGuidingFixture({1, 2, "G3"}, 0, kLineIntervalMs), access(*server) {}

    void SetUp() override
    {
        HandGuidingFixture::SetUp();
        for (int i = 0; i < 400 && !inState(MoviraServer::READY); ++i) {
            server->tick();
            testsupport::runEventsFor(5);
        }
        ASSERT_TRUE(inState(MoviraServer::READY));
        // The sensor streams the zero wrench; the pieces set their inputs
        // and run without the event loop in between.
    }

    std::array<double, 6> speed() const
    {
        std::array<double, 6> v{};
        for (int i = 0; i < 6; ++i) {
            v[std::size_t(i)] = server->getSpeedCommand()[i];
        }
        return v;
    }

    // A connection to the program link from the robot's address.
    bool connectFromRobot(QTcpSocket& socket)
    {
        socket.bind(address(110, n));
        socket.connectToHost(address(112, n), 63354);
        return socket.waitForConnected(5000);
    }

    // The server's end of a client's connection (its sockets are its
    // children).
    QTcpSocket* serverEndOf(QTcpSocket const& client) const
    {
        return servertest::serverEndOf(*server, client);
    }

    // The controller's RTDE stream connected and delivering: the arm's
    // joints are measured, so the control step computes targets that may be
    // answered.
    void measureJoints()
    {
        ASSERT_TRUE(access.connectRtde());
        ASSERT_TRUE(waitUntil([&] { return access.rtdeDataReceived(); }));
    }

    // In ACTIVE, one request (counter 1, zero torques) on a program link
    // from the robot's address: the run ends and the link gets no answer.
    void expectRequestUnansweredAndRunEnded()
    {
        access.setState(MoviraServer::ACTIVE);
        QTcpSocket link;
        ASSERT_TRUE(connectFromRobot(link));
        link.write(programRequest(1));
        ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::ON_READY); }));
        testsupport::runEventsFor(50);
        EXPECT_EQ(link.bytesAvailable(), 0);
        EXPECT_TRUE(log.anyContains("no answer to the robot program"));
    }

    MoviraServerTestAccess access;
};

TEST_F(Pieces, SpeedLayerDeadZoneGainsAndDrift)
{
    struct Case
    {
        char const* name;
        std::array<double, 6> wrench; // filtered and dead-zone wrench alike
        int steps;
        double gain0;
        double speed0;
        double drift0;
    };
    // (10, 0, ...) with dead zone 4: w 6, gain 0.003 + 0.0015 x 6, speed
    // 0.072 m/s. Exactly on the dead zone: inside (drift 0.2 x 4, no speed).
    // A steady 3 N: the drift approaches 3 N, the command stays zero.
    Case const cases[] = {
        {"outside", {10, 0, 0, 0, 0, 0}, 1, 0.012, 0.072, 0.0},
        {"on the dead zone", {4, 0, 0, 0, 0, 0}, 1, 0.003, 0.0, 0.8},
        {"steady 3 N", {3, 0, 0, 0, 0, 0}, 60, 0.003, 0.0, 3.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        access.resetStep();
        access.setState(MoviraServer::ACTIVE);
        for (int k = 0; k < c.steps; ++k) {
            access.setFilteredWrench(c.wrench);
            if (k == 0) {
                access.setDeadzoneWrench(c.wrench);
            }
            access.step();
        }
        EXPECT_NEAR(access.gains()[0], c.gain0, 1e-12);
        EXPECT_NEAR(speed()[0], c.speed0, 1e-12);
        EXPECT_NEAR(access.drift()[0], c.drift0, 1e-4);
        for (int i = 1; i < 6; ++i) {
            EXPECT_EQ(speed()[std::size_t(i)], 0.0);
        }
        EXPECT_TRUE(inState(MoviraServer::ACTIVE));
    }
}

TEST_F(Pieces, ADriftBeyondItsLimitEndsTheRunAndClearsBothWrenches)
{
    // A dead zone wider than the drift limit lets a steady 8 N drift past 5 N.
    access.setForceDeadzone(10.0);
    access.resetStep();
    access.setState(MoviraServer::ACTIVE);
    int steps = 0;
    while (inState(MoviraServer::ACTIVE) && steps < 100) {
        access.setFilteredWrench({8, 0, 0, 0, 0, 0});
        access.step();
        ++steps;
    }
    EXPECT_TRUE(inState(MoviraServer::ON_READY));
    // 8 (1 - 0.8^k) passes 5 at the fifth step.
    EXPECT_EQ(steps, 5);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(access.drift()[i], 0.0);
        EXPECT_EQ(access.deadzoneWrench()[i], 0.0);
    }
}

TEST_F(Pieces, TranslationZeroesTheTorquesAndKeepsTheReferenceOrientation)
{
    server->onSetMode("TRANSLATION");
    EXPECT_EQ(server->currentMode(), 1);
    access.resetStep();
    access.setState(MoviraServer::ACTIVE);
    access.setFilteredWrench({10, 0, 0, 0, 0, 2});
    access.setDeadzoneWrench({10, 0, 0, 0, 0, 2});
    access.step();
    EXPECT_NEAR(speed()[0], 0.072, 1e-12);
    EXPECT_EQ(speed()[5], 0.0);

    UR::URPose const reference(0.1, 0.2, 0.3, 0.0, 0.0, 0.5);
    UR::URPose const pose(0.15, 0.1, 0.35, 0.2, -0.1, 0.9);
    UR::URPose const kept = access.keep(pose, reference, {1, 1, 1, 0, 0, 0});
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(kept[i], pose[i], 1e-12);
        EXPECT_NEAR(kept[3 + i], reference[3 + i], 1e-12);
    }
    // Unselected translations stay at the reference.
    UR::URPose const plane = access.keep(pose, UR::URPose(), {1, 1, 0, 1, 1, 1});
    EXPECT_NEAR(plane[2], 0.0, 1e-12);
    EXPECT_NEAR(plane[0], pose[0], 1e-12);
}

TEST_F(Pieces, ImpactZeroesTheSampleAndRampsItBackOver50Samples)
{
    // 30 N on z is no impact (strict), 30.5 N is.
    access.setState(MoviraServer::ACTIVE);
    access.setRawWrench({0, 0, 30, 0, 0, 0});
    access.impactCheck();
    EXPECT_EQ(access.impactRampCounter(), -1);
    EXPECT_EQ(access.rawWrench()[2], 30.0);
}

TEST_F(Pieces, ImpactRampScalesTheKthSampleByKOver50)
{
    access.setState(MoviraServer::ACTIVE);
    access.setRawWrench({0, 0, 30.5, 0, 0, 0});
    access.impactCheck();
    EXPECT_EQ(access.rawWrench()[2], 0.0);
    EXPECT_DOUBLE_EQ(access.amplification(), 0.1);
    EXPECT_EQ(access.impactRampCounter(), 49);
    EXPECT_TRUE(server->isContactOn());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(server->getSpeedCommand()[i], 0.0);
    }
    for (int k = 1; k <= 51; ++k) {
        access.setRawWrench({0, 0, 10, 0, 0, 0});
        access.impactCheck();
        double const r = k <= 50 ? k / 50.0 : 1.0;
        ASSERT_NEAR(access.rawWrench()[2], 10.0 * r, 1e-12) << "sample " << k;
        if (k <= 50) {
            ASSERT_NEAR(access.amplification(), 0.1 + 0.4 * r, 1e-12) << "sample " << k;
        }
    }
    EXPECT_EQ(access.impactRampCounter(), -1);
    // Contact off cancels a ramp.
    access.setRawWrench({0, 0, 60, 0, 0, 0});
    access.impactCheck();
    server->onSetContact("OFF");
    EXPECT_EQ(access.impactRampCounter(), -1);
}

TEST_F(Pieces, AnImpactIsLoggedWhenItStartsAndWhenItEndsWithItsLength)
{
    // One overflowing sample, then an ordinary push: the reference the check
    // compares with halves its way back, so the impact lasts many samples.
    // Each restarts the ramp; the log has one line for the start and one,
    // with the count, for the end.
    access.setState(MoviraServer::ACTIVE);
    log.clear();
    int impactSamples = 0;
    for (int k = 0; k < 600; ++k) {
        access.setRawWrench({0, 0, k == 0 ? 1e100 : 10.0, 0, 0, 0});
        access.impactCheck();
        impactSamples += access.impactRampCounter() == 49 ? 1 : 0;
    }
    ASSERT_GT(impactSamples, 300);
    ASSERT_LT(impactSamples, 400); // it ended within the loop
    auto countOf = [&](QString const& text) {
        std::vector<QString> const lines = log.infoLines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](QString const& line) { return line.startsWith(text); });
    };
    EXPECT_EQ(countOf("impact detected"), 1);
    EXPECT_EQ(countOf("impact ended after"), 1);
    EXPECT_TRUE(log.anyContains(QString("impact ended after %1 samples").arg(impactSamples)));

    // A second impact, past the interval of these lines, has lines of its
    // own; one still under way when the next run starts is closed by that
    // start.
    testsupport::runEventsFor(2 * kLineIntervalMs);
    log.clear();
    access.setRawWrench({0, 0, 60, 0, 0, 0});
    access.impactCheck();
    access.setRawWrench({0, 0, -60, 0, 0, 0});
    access.impactCheck();
    EXPECT_EQ(log.infoLines(), (std::vector<QString>{"impact detected"}));
    access.startSequence();
    EXPECT_TRUE(log.anyContains("impact ended after 2 samples"));
}

TEST_F(Pieces, ModesSetTheAxesAndStiffness)
{
    struct Case
    {
        char const* mode;
        int code;
        std::array<bool, 6> axes;
        std::array<double, 6> stiffness; // from (10, 20, 30, 40, 50, 60)
    };
    Case const cases[] = {
        {"PLAN", 4, {true, true, false, false, false, true}, {10, 20, 100, 100, 100, 60}},
        {"TRANSLATION", 1, {true, true, true, false, false, false}, {10, 20, 30, 100, 100, 100}},
        {"SCARA", 3, {true, true, true, false, false, true}, {10, 20, 30, 100, 100, 60}},
        // FREE guides all axes as at start (0 %), not at what a fixing mode
        // raised them to.
        {"FREE", 0, {true, true, true, true, true, true}, {0, 0, 0, 0, 0, 0}},
        {"DOMINANTAXIS", 5, {false, false, false, false, false, false}, {10, 20, 30, 40, 50, 60}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        server->onSetMode("FREE");
        access.setStiffness({10, 20, 30, 40, 50, 60});
        server->onSetMode(c.mode);
        EXPECT_EQ(server->currentMode(), c.code);
        for (unsigned i = 0; i < 6; ++i) {
            EXPECT_EQ(access.nodeParameters().isForceMode[i], c.axes[i]) << i;
            EXPECT_EQ(access.nodeParameters().stiffness[i], c.stiffness[i]) << i;
        }
    }
    server->onSetMode("free"); // case-sensitive: nothing changes
    EXPECT_EQ(server->currentMode(), 5);
}

TEST_F(Pieces, FreeAfterTranslationGuidesRotationsAsFreeAtStart)
{
    server->onSetMode("TRANSLATION");
    server->onSetMode("FREE");
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(access.nodeParameters().stiffness[i], 0.0) << i;
        EXPECT_TRUE(access.nodeParameters().isForceMode[i]) << i;
    }
}

TEST_F(Pieces, DominantAxisWithHysteresis)
{
    server->onSetMode("DOMINANTAXIS");
    EXPECT_EQ(access.dominantAxis(), -1);
    access.configureDominantAxis({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(access.dominantAxis(), -1);
    // Torques count double: (6, ..., 3.5) loads rz with 7.
    access.configureDominantAxis({6, 0, 0, 0, 0, 3.5});
    EXPECT_EQ(access.dominantAxis(), 5);
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(access.nodeParameters().isForceMode[i], i == 5);
    }
    struct Case
    {
        double x; // load on x while y carries 10 N
        int chosen;
    };
    // x chosen first; it stays while its load is at least the 4 N dead zone.
    Case const cases[] = {{4.0, 0}, {3.9, 1}};
    for (Case const& c : cases) {
        access.configureDominantAxis({20, 0, 0, 0, 0, 0});
        ASSERT_EQ(access.dominantAxis(), 0);
        access.configureDominantAxis({c.x, 10, 0, 0, 0, 0});
        EXPECT_EQ(access.dominantAxis(), c.chosen) << c.x;
    }
}

TEST_F(Pieces, ReorientationOnTwiceThenOffRestoresTheModesAxes)
{
    server->onSetMode("TRANSLATION");
    access.setState(MoviraServer::ACTIVE);
    server->onSetReorient("ON");
    server->onSetReorient("ON");
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_TRUE(access.nodeParameters().isForceMode[i]);
    }
    server->onSetReorient("OFF");
    EXPECT_FALSE(server->isReorientationOn());
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(access.nodeParameters().isForceMode[i], i < 3) << i;
        EXPECT_EQ(access.nodeParameters().stiffness[i], i < 3 ? 0.0 : 100.0) << i;
    }
    EXPECT_EQ(server->currentMode(), 1);
    // Guiding that was active stays active after the cool-down.
    ASSERT_TRUE(waitUntil([&] { return !access.cooldownActive(); }));
    EXPECT_TRUE(inState(MoviraServer::ACTIVE));
}

TEST_F(Pieces, ReorientationStartsGuidingInReadyAndItsEndStopsIt)
{
    server->onSetReorient("ON");
    EXPECT_TRUE(inState(MoviraServer::ON_START_RTDE));
    access.setState(MoviraServer::ACTIVE); // as the start would
    server->onSetReorient("OFF");
    ASSERT_TRUE(access.cooldownActive());
    EXPECT_TRUE(inState(MoviraServer::ACTIVE));
    ASSERT_TRUE(waitUntil([&] { return !access.cooldownActive(); }));
    EXPECT_TRUE(inState(MoviraServer::ON_READY));
}

TEST_F(Pieces, AStrayReorientationOffNeverStopsGuiding)
{
    access.setState(MoviraServer::ACTIVE);
    server->onSetReorient("OFF");
    ASSERT_TRUE(waitUntil([&] { return !access.cooldownActive(); }));
    EXPECT_TRUE(inState(MoviraServer::ACTIVE));
}

TEST_F(Pieces, ReorientationVelocityTurnsTowardTheNearestBaseAlignedFrame)
{
    ASSERT_TRUE(access.connectRtde());
    ASSERT_TRUE(waitUntil([&] { return access.rtdeDataReceived(); }));
    UR::URPose const flange = server->getKinematics()->getToolFlangePose(kHome.data());
    // actual_TCP_pose turned about the base z from the base axes.
    for (double angle : {0.0, 20.0 * M_PI / 180.0, -20.0 * M_PI / 180.0}) {
        sim.rtde().setOutput("actual_TCP_pose", QVariantList{0.3, 0.1, 0.4, 0.0, 0.0, angle});
        // Back in base axes: about -z by 1.25 x the angle still to go.
        auto const inBaseAxes = [&] {
            return Eigen::Vector3d(flange.angleAxis().toRotationMatrix() *
                                   access.reorientationVelocity());
        };
        ASSERT_TRUE(waitUntil([&] { return std::fabs(inBaseAxes().z() + 1.25 * angle) < 1e-9; }))
            << angle;
        Eigen::Vector3d const inBase = inBaseAxes();
        EXPECT_NEAR(inBase.z(), -1.25 * angle, 1e-9);
        EXPECT_NEAR(inBase.x(), 0.0, 1e-9);
        EXPECT_NEAR(inBase.y(), 0.0, 1e-9);
    }
    // Re-orientation on with no wrench: the command is only that velocity.
    access.setState(MoviraServer::ACTIVE);
    server->onSetReorient("ON");
    access.resetStep();
    access.setFilteredWrench({0, 0, 0, 0, 0, 0});
    access.step();
    Eigen::Vector3d const omega = access.reorientationVelocity();
    Eigen::Vector3d const angular(speed()[3], speed()[4], speed()[5]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(speed()[std::size_t(i)], 0.0);
    }
    // The limits may only scale it down.
    EXPECT_GT(angular.norm(), 0.0);
    EXPECT_LE(angular.norm(), omega.norm() + 1e-12);
    EXPECT_NEAR(angular.normalized().dot(omega.normalized()), 1.0, 1e-9);
}

// --- the robot program's link ------------------------------------------------

namespace {} // namespace

TEST_F(Pieces, TheNewestPendingProgramConnectionIsTakenWhenTheLinkEnds)
{
    ASSERT_NO_FATAL_FAILURE(measureJoints());
    access.setState(MoviraServer::ACTIVE);
    QTcpSocket first;
    QTcpSocket stale;
    QTcpSocket newest;
    ASSERT_TRUE(connectFromRobot(first));
    ASSERT_TRUE(waitUntil([&] { return access.holdsProgramLink(); }));
    ASSERT_TRUE(connectFromRobot(stale));
    ASSERT_TRUE(waitUntil([&] { return serverEndOf(stale) != nullptr; }));
    ASSERT_TRUE(connectFromRobot(newest));
    ASSERT_TRUE(waitUntil([&] { return serverEndOf(newest) != nullptr; }));
    first.disconnectFromHost();
    // The stale one is closed, the newest one answered.
    ASSERT_TRUE(waitUntil([&] { return stale.state() == QAbstractSocket::UnconnectedState; }));
    newest.write(programRequest(42));
    ASSERT_TRUE(waitUntil([&] { return newest.bytesAvailable() >= 32; }));
    QByteArray const answer = newest.readAll();
    EXPECT_EQ(answer.size(), 32);
    EXPECT_EQ(answer.mid(0, 4), QByteArray::fromHex("0000002a"));
}

// A held link that has gone 0.3 s (the program's own watchdog) without an
// answered request belongs to no running program: a peer that stopped
// sending and reading without closing (half-open, as a controller that
// rebooted leaves it). While the link is answered, a connection behind it
// waits; once the link has been unanswered that long the newest waiting
// connection takes it, and with none waiting the link stays (a program that
// ends on its own watchdog is not cut short) until the next connection takes
// it at once.
TEST_F(Pieces, AHeldLinkUnansweredFor300MsGivesWayToTheNewestConnection)
{
    ASSERT_NO_FATAL_FAILURE(measureJoints());
    access.setState(MoviraServer::ACTIVE);
    int const silenceMs = 300;

    // Lock-step for longer than 0.3 s: the connection behind it waits. A
    // machine that keeps this thread (the server's and its peers') from
    // running as long as the silence leaves the link unanswered that long,
    // and it rightly gives way: such a round (its wait for a processor
    // shows it) is made again with new connections, and fails the third
    // time. A gap this thread could have run in is the server's, and fails.
    std::unique_ptr<QTcpSocket> halfOpen;
    std::unique_ptr<QTcpSocket> waiting;
    servertest::LockStepGaps gaps;
    log.clear();
    for (int round = 1;; ++round) {
        if (halfOpen) {
            waiting->abort();
            halfOpen->abort();
            ASSERT_TRUE(waitUntil([&] { return !access.holdsProgramLink(); }));
        }
        halfOpen = std::make_unique<QTcpSocket>();
        waiting = std::make_unique<QTcpSocket>();
        gaps = servertest::LockStepGaps();
        ASSERT_TRUE(connectFromRobot(*halfOpen));
        ASSERT_TRUE(waitUntil([&] { return serverEndOf(*halfOpen) != nullptr; }));
        ASSERT_TRUE(connectFromRobot(*waiting));
        waiting->write(programRequest(7));

        if (servertest::servedInLockStep(*halfOpen, 2 * silenceMs, silenceMs, gaps, programRequest,
                                         answerCounter)) {
            break;
        }
        ASSERT_LT(round, servertest::kLockStepRounds)
            << "this thread waited for a processor past the link's silence in every round";
    }
    EXPECT_EQ(waiting->bytesAvailable(), 0);
    EXPECT_EQ(waiting->state(), QAbstractSocket::ConnectedState);

    // Half-open from here on: nothing sent, nothing read, never closed. The
    // waiting one takes the link the silence after the last answer left
    // (which was after its request).
    ASSERT_TRUE(waitUntil([&] { return waiting->bytesAvailable() >= 32; }));
    EXPECT_GE(gaps.sinceLastRequest(), silenceMs);
    EXPECT_EQ(answerCounter(waiting->read(32)), 7);
    EXPECT_TRUE(waitUntil([&] { return halfOpen->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(halfOpen->bytesAvailable(), 0);
    // Written the first time in this case: a round made again after its
    // link rightly gave way has that round's line, and its own is counted.
    EXPECT_TRUE(log.anyContains("Robot program link unanswered for 300 ms"));

    // The new link goes silent too, with no one behind it: it stays.
    testsupport::runEventsFor(400);
    EXPECT_EQ(waiting->state(), QAbstractSocket::ConnectedState);
    QTcpSocket next;
    ASSERT_TRUE(connectFromRobot(next));
    next.write(programRequest(99));
    ASSERT_TRUE(waitUntil([&] { return next.bytesAvailable() >= 32; }));
    EXPECT_EQ(answerCounter(next.read(32)), 99);
    EXPECT_TRUE(waitUntil([&] { return waiting->state() == QAbstractSocket::UnconnectedState; }));
}

// A peer that keeps sending requests but reads none of its answers (its
// end half gone): once the kernel holds no more of them, nothing more is
// queued for it, and its link counts as unanswered, so the connection
// waiting behind it takes the link 0.3 s later.
TEST_F(Pieces, ALinkThatLeavesItsAnswersUnreadGetsNoMoreQueuedAndGivesWay)
{
    ASSERT_NO_FATAL_FAILURE(measureJoints());
    access.setState(MoviraServer::ACTIVE);
    QTcpSocket deaf;
    QTcpSocket waiting;
    ASSERT_TRUE(deaf.bind(address(110, n)));
    // Small windows on both ends, so that the unread answers soon fill them.
    deaf.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 2048);
    deaf.setReadBufferSize(64);
    deaf.connectToHost(address(112, n), 63354);
    ASSERT_TRUE(deaf.waitForConnected(5000));
    QPointer<QTcpSocket> end;
    ASSERT_TRUE(waitUntil([&] { return (end = serverEndOf(deaf)) != nullptr; }));
    end->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    ASSERT_TRUE(connectFromRobot(waiting));
    waiting.write(programRequest(7));

    qint64 mostQueued = 0;
    QElapsedTimer sending;
    sending.start();
    for (std::int32_t counter = 1;
         counter <= 5000 && waiting.bytesAvailable() < 32 && sending.elapsed() < 10000; ++counter) {
        deaf.write(programRequest(counter));
        testsupport::runEventsFor(1); // a read of its own for each request
        if (end) {
            mostQueued = std::max(mostQueued, end->bytesToWrite());
        }
    }
    EXPECT_LE(mostQueued, 32);
    ASSERT_TRUE(waitUntil([&] { return waiting.bytesAvailable() >= 32; }));
    EXPECT_EQ(answerCounter(waiting.read(32)), 7);
    EXPECT_TRUE(log.anyContains("not answered: the previous answer is still unsent"));
    // Closed by the server (the peer, reading nothing, does not see it).
    EXPECT_TRUE(
        waitUntil([&] { return !end || end->state() == QAbstractSocket::UnconnectedState; }));
}

namespace {

// The lines of the capture that contain `text`.
int linesContaining(testlog::LogCapture const& log, QString const& text)
{
    int count = 0;
    for (QString const& line : log.infoLines()) {
        count += line.contains(text) ? 1 : 0;
    }
    return count;
}

// Runs `onLine` for every log line written while it lives, after the
// handler in place before it.
class LogLineHook
{
public:
    explicit LogLineHook(std::function<void(QString const&)> run)
    {
        onLine() = std::move(run);
        previous() = qInstallMessageHandler(&LogLineHook::handle);
    }
    ~LogLineHook()
    {
        qInstallMessageHandler(previous());
        onLine() = nullptr;
    }
    LogLineHook(LogLineHook const&) = delete;
    LogLineHook& operator=(LogLineHook const&) = delete;

private:
    static std::function<void(QString const&)>& onLine()
    {
        static std::function<void(QString const&)> f;
        return f;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
    static void handle(QtMsgType type, QMessageLogContext const& context, QString const& text)
    {
        if (previous() != nullptr) {
            previous()(type, context, text);
        }
        if (onLine()) {
            onLine()(text);
        }
    }
};

} // namespace

// Every request of the robot program left unanswered leaves a line naming
// its cause: the state outside hand guiding (how the server ends a motion),
// bytes that do not start with the count 7, and a second request in the
// same read (the first is answered). What a peer can repeat is rate-limited:
// the state's line once a second, the others ten a second.
TEST_F(Pieces, EveryUnansweredRequestLeavesALineNamingItsCause)
{
    ASSERT_NO_FATAL_FAILURE(measureJoints());
    QTcpSocket link;
    ASSERT_TRUE(connectFromRobot(link));
    ASSERT_TRUE(waitUntil([&] { return serverEndOf(link) != nullptr; }));
    QByteArray sixFirst = programRequest(5);
    sixFirst[3] = 6;
    struct Case
    {
        int state;
        QByteArray bytes;
        char const* line;
        std::int32_t answered; // -1: none
    };
    for (Case const& c :
         {Case{MoviraServer::READY, programRequest(1),
               "Robot program request 1 not answered: state READY", -1},
          Case{MoviraServer::ACTIVE, sixFirst,
               "Robot program link: 32 bytes that do not start with the count 7 (they start with "
               "6) thrown away, no answer",
               -1},
          Case{MoviraServer::ACTIVE, programRequest(3) + programRequest(4),
               "Robot program link: 32 bytes after request 3 in the same read discarded, no "
               "answer for them",
               3}}) {
        SCOPED_TRACE(c.line);
        access.setState(c.state);
        link.write(c.bytes); // one write: one read on loopback
        EXPECT_TRUE(waitUntil([&] { return log.anyContains(c.line); }));
        testsupport::runEventsFor(50); // time for an answer that should not come
        if (c.answered < 0) {
            EXPECT_EQ(link.bytesAvailable(), 0);
        } else {
            ASSERT_TRUE(waitUntil([&] { return link.bytesAvailable() >= 32; }));
            ASSERT_EQ(link.bytesAvailable(), 32);
            EXPECT_EQ(answerCounter(link.read(32)), c.answered);
        }
    }

    // Repeated, each in a read of its own.
    QElapsedTimer clock;
    clock.start();
    for (bool const outsideGuiding : {true, false}) {
        access.setState(outsideGuiding ? MoviraServer::READY : MoviraServer::ACTIVE);
        for (std::int32_t counter = 10; counter < 40; ++counter) {
            link.write(outsideGuiding ? programRequest(counter) : sixFirst);
            testsupport::runEventsFor(2);
        }
    }
    testsupport::runEventsFor(50);
    // Each cause once an interval at most (and the first).
    qint64 const intervals = 1 + clock.elapsed() / kLineIntervalMs;
    EXPECT_LE(linesContaining(log, "not answered: state READY"), 1 + intervals);
    EXPECT_LE(linesContaining(log, "do not start with the count 7"), 1 + intervals);
    EXPECT_EQ(link.bytesAvailable(), 0);
}

// Qt emits no readyRead() for bytes that arrive while the link's own
// readyRead() handler runs a nested event loop. Here the step's log line
// runs one (a message handler that waits), and the program's next request
// arrives meanwhile, a read of its own: it is answered once the handler has
// returned, not left waiting until the program's watchdog ends the run.
TEST_F(Pieces, ARequestThatArrivesWhileTheHandlerRunsANestedEventLoopIsAnswered)
{
    ASSERT_NO_FATAL_FAILURE(measureJoints());
    QTcpSocket link;
    ASSERT_TRUE(connectFromRobot(link));
    QPointer<QTcpSocket> end;
    ASSERT_TRUE(waitUntil([&] { return (end = serverEndOf(link)) != nullptr; }));
    bool nested = false;
    bool arrived = false;
    LogLineHook const hook([&](QString const& line) {
        if (nested || !line.contains("Robot program request 1 not answered: state READY")) {
            return;
        }
        nested = true;
        access.setState(MoviraServer::ACTIVE);
        link.write(programRequest(2));
        arrived = waitUntil([&] { return !end || end->bytesAvailable() >= 32; }, 5000);
    });
    link.write(programRequest(1));
    bool const answered = waitUntil([&] { return link.bytesAvailable() >= 32; }, 3000);
    ASSERT_TRUE(nested);
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answerCounter(link.read(32)), 2);
    testsupport::runEventsFor(50);
    EXPECT_EQ(link.bytesAvailable(), 0);
}

// Connections to the program link made before the robot program is sent
// belong to no program that runs after the send: one taken as the link
// (silent, or sending well-formed requests of its own with a counter) and
// one waiting behind it. The send closes both, unanswered, and the
// program's own connection is served at once: ACTIVE, every request
// answered, for longer than the program's watchdog.
TEST_F(EndToEndG3, ProgramLinksMadeBeforeTheSendAreClosedAndTheProgramIsServed)
{
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    for (bool const sendsRequests : {false, true}) {
        SCOPED_TRACE(sendsRequests ? "held link sends requests" : "held link silent");
        std::int32_t counter = 0;
        int taken = 0;
        QTcpSocket held;
        QTcpSocket behind;
        QTimer requests;
        QObject::connect(server.get(), &MoviraServer::veltraControlStarted, &requests,
                         [&taken] { ++taken; });
        QObject::connect(&requests, &QTimer::timeout, &requests,
                         [&] { held.write(programRequest(++counter)); });
        for (QTcpSocket* socket : {&held, &behind}) {
            socket->bind(address(110, n));
            socket->connectToHost(address(112, n), 63354);
            ASSERT_TRUE(socket->waitForConnected(5000));
            ASSERT_TRUE(waitUntil([&] { return taken == 1; })); // the first is the link
        }
        if (sendsRequests) {
            requests.start(8);
        }
        testsupport::runEventsFor(100);

        std::size_t const runsBefore = sim.programs().runs().size();
        server->onSetVeltra("ON");
        EXPECT_TRUE(waitUntil([&] {
            return held.state() == QAbstractSocket::UnconnectedState &&
                   behind.state() == QAbstractSocket::UnconnectedState;
        }));
        requests.stop();
        EXPECT_EQ(held.readAll(), QByteArray());
        EXPECT_EQ(behind.readAll(), QByteArray());
        EXPECT_TRUE(log.anyContains("earlier program link"));
        ASSERT_TRUE(waitUntil([&] {
            return sim.programs().runs().size() > runsBefore && (answers() > 60 || run().ended);
        }));
        EXPECT_FALSE(run().ended) << run().endReason;
        EXPECT_TRUE(inState(MoviraServer::ACTIVE));
        EXPECT_LE(run().requestsSent - run().answersAccepted, 1);

        server->onSetVeltra("OFF");
        ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY) && run().ended; }));
    }
}

// The controller reports its state at its own pace. A report it made
// before it took the new program (the previous program had just ended, on
// its watchdog after "OFF") can be read after the new program's first
// answer; it must not end the run while this run's program is linked and
// answered. Once the program really stops (its link closes), the run ends,
// with a line that names the cause.
TEST_F(EndToEndG3, AReportOfNoProgramWhileTheProgramIsLinkedAndAnsweredDoesNotEndTheRun)
{
    // The run's end is the subject, not the program's 0.3 s watchdog, which a
    // machine loaded with sanitizers may outlast.
    sim.programs().setWatchdogMs(3000);
    MoviraServerTestAccess access(*server);
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    server->onSetVeltra("ON");
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::ACTIVE) && answers() > 10; }));

    sim.primary().setProgramRunning(false); // the late report, repeated
    ASSERT_TRUE(waitUntil([&] { return !access.reportsProgramRunning(); }));
    std::size_t const before = answers();
    // 20 exchanges take about ten of the server's 16 ms ticks.
    ASSERT_TRUE(
        waitUntil([&] { return answers() >= before + 20 || !inState(MoviraServer::ACTIVE); }));
    EXPECT_TRUE(inState(MoviraServer::ACTIVE));
    EXPECT_FALSE(run().ended) << run().endReason;
    sim.primary().setProgramRunning(true);
    ASSERT_TRUE(waitUntil([&] { return access.reportsProgramRunning(); }));

    sim.programs().stopProgram();
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_TRUE(log.anyContains("Hand guiding ends (ACTIVE -> ON_READY): the controller runs no "
                                "program"));
}

// A paused program, or a protective stop: the controller reports no
// program, and the program's link stays connected but goes silent. The run
// goes on while the link is answered within its 0.3 s silence, and ends at
// the first tick after that silence, with its line.
TEST_F(Pieces, AReportOfNoProgramEndsTheRunOnceTheConnectedLinkHasGoneSilent)
{
    ASSERT_FALSE(access.reportsProgramRunning());
    ASSERT_TRUE(waitUntil([&] {
        server->tick();
        return inState(MoviraServer::READY);
    }));
    ASSERT_NO_FATAL_FAILURE(measureJoints());
    access.setState(MoviraServer::ACTIVE);
    QTcpSocket link;
    ASSERT_TRUE(connectFromRobot(link));
    ASSERT_TRUE(waitUntil([&] { return serverEndOf(link) != nullptr; }));
    // Started before the last request: the silence counts from its answer.
    QElapsedTimer sinceRequest;
    for (std::int32_t counter = 1; counter <= 3; ++counter) {
        sinceRequest.start();
        link.write(programRequest(counter));
        ASSERT_TRUE(waitUntil([&] { return link.bytesAvailable() >= 32; }, 2000)) << counter;
        ASSERT_EQ(answerCounter(link.read(32)), counter);
        server->tick();
    }

    // Silent from here on, still connected.
    bool silent = false;
    for (int tick = 0; tick < 1000 && !silent && inState(MoviraServer::ACTIVE); ++tick) {
        testsupport::runEventsFor(16);
        silent = access.linkSilent();
        server->tick();
    }
    // Before the silence the run went on; the first tick after it ended it.
    EXPECT_TRUE(silent) << endsOfHandGuiding();
    EXPECT_TRUE(inState(MoviraServer::ON_READY));
    EXPECT_GE(sinceRequest.elapsed(), 300);
    EXPECT_EQ(link.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(log.anyContains("Hand guiding ends (ACTIVE -> ON_READY): the controller runs "
                                "no program and the robot program's link is closed or "
                                "silent"));
}

// A report that shows a program running before the program sent has
// connected back is the previous program's (or any other's): the server
// waits for its own, and says why when it does not come.
TEST_F(Pieces, ARunningProgramThatHasNotConnectedBackDoesNotMakeTheRunActive)
{
    sim.primary().setProgramRunning(true);
    ASSERT_TRUE(waitUntil([&] { return access.reportsProgramRunning(); }));
    access.setState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM);
    for (int i = 0; i < 5; ++i) {
        server->tick();
    }
    EXPECT_TRUE(inState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM));
    for (int i = 0; i < 90 && inState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM); ++i) {
        server->tick();
    }
    EXPECT_TRUE(inState(MoviraServer::ON_READY));
    EXPECT_TRUE(log.anyContains("Hand guiding ends (WAITING_FOR_ROBOT_PROGRAM -> ON_READY): the "
                                "robot program did not run within 90 ticks of its upload (it has "
                                "not connected back)"));

    // Its program connects back: the next tick makes the run ACTIVE.
    access.setState(MoviraServer::WAITING_FOR_ROBOT_PROGRAM);
    access.setStateWaitCounter(0);
    QTcpSocket link;
    ASSERT_TRUE(connectFromRobot(link));
    EXPECT_TRUE(waitUntil([&] {
        server->tick();
        return inState(MoviraServer::ACTIVE);
    }));
    sim.primary().setProgramRunning(false);
}

// Targets that were not computed from joints measured in this run (an
// earlier run's, or the initial ones, while RTDE holds no actual_q) are
// never answered; once the joints are measured, the answer carries targets
// at the arm.
TEST_F(Pieces, NoAnswerCarriesTargetsNotMeasuredInThisRun)
{
    access.setJointTargets(0.5); // an earlier run's last targets
    access.setState(MoviraServer::ACTIVE);
    QTcpSocket link;
    ASSERT_TRUE(connectFromRobot(link));
    link.write(programRequest(1));
    ASSERT_TRUE(
        waitUntil([&] { return log.anyContains("not answered: no joints measured in this run"); }));
    // No answer follows the line.
    testsupport::runEventsFor(50);
    EXPECT_EQ(link.bytesAvailable(), 0);

    ASSERT_NO_FATAL_FAILURE(measureJoints());
    link.write(programRequest(2));
    ASSERT_TRUE(waitUntil([&] { return link.bytesAvailable() >= 32; }));
    QByteArray const answer = link.read(32);
    EXPECT_EQ(answerCounter(answer), 2);
    for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(answerInteger(answer, 1 + j) * 1e-6, kHome[std::size_t(j)], 0.01) << j;
    }
}

// Each end of hand guiding names its cause.
TEST_F(Pieces, EveryEndOfHandGuidingNamesItsCause)
{
    struct Case
    {
        char const* name;
        std::function<void()> end;
        char const* line;
    };
    std::vector<Case> const cases = {
        {"off", [&] { server->onSetVeltra("OFF"); },
         "Hand guiding ends (ACTIVE -> ON_READY): hand guiding turned off (\"OFF\""},
        {"robot stopped",
         [&] {
             sim.primary().setRobotMode(5);
             waitUntil([&] { return access.reportedRobotMode() == 5; });
             waitUntil([&] {
                 server->tick();
                 return !inState(MoviraServer::ACTIVE);
             });
             sim.primary().setRobotMode(7);
             waitUntil([&] { return access.reportedRobotMode() == 7; });
         },
         "Hand guiding ends (ACTIVE -> ON_INIT): the robot is not running (robot mode 5)"},
        {"no program",
         [&] {
             for (int i = 0; i < 3; ++i) {
                 server->tick();
             }
         },
         "Hand guiding ends (ACTIVE -> ON_READY): the controller runs no program and the robot "
         "program's link is closed or silent"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        access.setState(MoviraServer::ACTIVE);
        c.end();
        EXPECT_FALSE(inState(MoviraServer::ACTIVE));
        EXPECT_TRUE(log.anyContains(c.line));
    }
}

TEST_F(Pieces, NonFiniteTargetsGetNoAnswerAndEndTheRun)
{
    access.setState(MoviraServer::ACTIVE);
    QTcpSocket link;
    ASSERT_TRUE(connectFromRobot(link));
    ASSERT_TRUE(waitUntil([&] { return serverEndOf(link) != nullptr; }));
    testsupport::runEventsFor(20);
    access.answerTargets(std::nan(""));
    EXPECT_TRUE(inState(MoviraServer::ON_READY));
    testsupport::runEventsFor(50);
    EXPECT_EQ(link.bytesAvailable(), 0);
    EXPECT_TRUE(
        log.anyContains("Joint targets without a wire form: no answer to the robot program"));
}

// Measured joints from which the control step itself computes targets
// without a wire form: at the start of a motion (the limits refuse to start
// from a joint that is not a number or infinite, and hold nothing), the
// step's targets are not numbers. The request gets no answer, so nothing
// reaches the wire, and the run ends with its cause.
TEST_F(Pieces, MeasuredJointsThatLeadTheStepToTargetsWithoutAWireFormEndTheRun)
{
    double const nan = std::nan("");
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        char const* name;
        QVariantList q;
    };
    QTcpSocket link;
    ASSERT_TRUE(connectFromRobot(link));
    ASSERT_TRUE(waitUntil([&] { return serverEndOf(link) != nullptr; }));
    std::int32_t counter = 0;
    for (Case const& c : {Case{"a joint not a number", {0.1, -1.2, nan, -1.6, -1.5, 0.2}},
                          Case{"an infinite joint", {inf, -1.2, 1.4, -1.6, -1.5, 0.2}},
                          Case{"a joint infinite below", {0.1, -1.2, 1.4, -1.6, -1.5, -inf}}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        sim.rtde().setOutput("actual_q", c.q);
        ASSERT_NO_FATAL_FAILURE(measureJoints());
        access.restartMotion();
        access.setState(MoviraServer::ACTIVE);
        link.write(programRequest(++counter));
        ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::ON_READY); }));
        testsupport::runEventsFor(50);
        EXPECT_EQ(link.bytesAvailable(), 0);
        EXPECT_TRUE(
            log.anyContains("Joint targets without a wire form: no answer to the robot program"));
        EXPECT_TRUE(log.anyContains("Hand guiding ends (ACTIVE -> ON_READY): joint targets "
                                    "without a wire form"));
    }
    EXPECT_EQ(link.state(), QAbstractSocket::ConnectedState);
}

// Joints that are not numbers on a fresh node and fresh limits: nothing
// measured gives a target to hold, so the request gets no answer (never six
// zeros) and the run ends.
TEST_F(Pieces, NonFiniteJointsBeforeAnyTargetGetNoAnswer)
{
    double const nan = std::nan("");
    sim.rtde().setOutput("actual_q", QVariantList{0.1, -1.2, nan, -1.6, -1.5, 0.2});
    ASSERT_TRUE(access.connectRtde());
    ASSERT_TRUE(waitUntil([&] { return access.rtdeDataReceived(); }));
    expectRequestUnansweredAndRunEnded();
    EXPECT_TRUE(log.anyContains("Force node fault 1"));
}

TEST_F(Pieces, FilterWeightsGrowWithThePushAndTheSpeed)
{
    struct Case
    {
        std::array<double, 6> raw;
        std::array<double, 6> command;
        double force;
        double torque;
    };
    Case const cases[] = {
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0.01, 0.01},
        {{245, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0.5, 0.01},
        {{0, 400, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0.5, 0.01},
        {{0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 2}, 0.01, 0.09}, // angular speed: no share
        {{0, 0, 10, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}, 0.04, 0.01},
    };
    for (Case const& c : cases) {
        access.setFilteredWrench({0, 0, 0, 0, 0, 0});
        access.setRawWrench(c.raw);
        access.setSpeedCommand(c.command);
        access.filter();
        for (int i = 0; i < 6; ++i) {
            double const a = i < 3 ? c.force : c.torque;
            EXPECT_NEAR(access.filterAlpha()[i], a, 1e-12) << i;
            EXPECT_NEAR(server->getFilteredWrench()[i], a * c.raw[std::size_t(i)], 1e-9) << i;
        }
    }
}

TEST_F(Pieces, ALostSensorStreamIsSurvivedAndLeavesReadiness)
{
    // The client is released while it still delivers its disconnected().
    driver.closeStreamClients();
    ASSERT_TRUE(waitUntil([&] { return server->getSensor() == nullptr; }));
    EXPECT_TRUE(inState(MoviraServer::ON_INIT));
    EXPECT_TRUE(server->errorBit(MoviraServer::SENSOR_ERROR));
    // The readiness tests attach it again.
    for (int i = 0; i < 400 && !inState(MoviraServer::READY); ++i) {
        server->tick();
        testsupport::runEventsFor(5);
    }
    EXPECT_TRUE(inState(MoviraServer::READY));
}

class G5Pieces : public HandGuidingFixture
{
protected:
    G5Pieces() : HandGuidingFixture({1, 3, "G5"}, 0), access(*server) {}
    MoviraServerTestAccess access;
};

TEST_F(G5Pieces, TheTcpForceIsReExpressedInTheFlangeAxes)
{
    // Tool turned half a turn about the base x, zero TCP offset.
    sim.rtde().setOutput("actual_TCP_pose", QVariantList{0.3, 0.1, 0.4, M_PI, 0.0, 0.0});
    sim.rtde().setOutput("actual_TCP_force", QVariantList{0.0, 0.0, 10.0, 0.0, 0.0, 0.0});
    ASSERT_TRUE(access.connectRtde());
    ASSERT_TRUE(waitUntil([&] { return access.rtdeDataReceived(); }));
    ASSERT_TRUE(waitUntil([&] { return std::fabs(access.rawWrench()[2] + 10.0) < 1e-9; }));
    EXPECT_NEAR(access.rawWrench()[0], 0.0, 1e-9);
    EXPECT_NEAR(access.rawWrench()[1], 0.0, 1e-9);
}

TEST_F(G5Pieces, TheFirstRtdePackageRestartsTheFilterAtTheSample)
{
    sim.rtde().setOutput("actual_TCP_pose", QVariantList{0.3, 0.1, 0.4, 0.0, 0.0, 0.0});
    sim.rtde().setOutput("actual_TCP_force", QVariantList{3.0, -2.0, 1.0, 0.1, 0.2, -0.3});
    ASSERT_TRUE(access.connectRtde());
    ASSERT_TRUE(waitUntil([&] { return access.rtdeDataReceived(); }));
    // Later packages filter the same sample into the same value.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(server->getFilteredWrench()[i], access.rawWrench()[i], 1e-12) << i;
    }
    EXPECT_NEAR(access.rawWrench()[0], 3.0, 1e-12);
}

// A TCP force that is not a number never reaches the filter: the samples
// are dropped as a silent stream's would be missing, the run ends after the
// watchdog, and the numbers that follow are taken again.
TEST_F(G5Pieces, ANanTcpForceIsDroppedAndNumbersAreTakenAgain)
{
    sim.rtde().setOutput("actual_TCP_pose", QVariantList{0.3, 0.1, 0.4, 0.0, 0.0, 0.0});
    sim.rtde().setOutput("actual_TCP_force", QVariantList{2.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    ASSERT_TRUE(access.connectRtde());
    ASSERT_TRUE(waitUntil([&] { return access.rtdeDataReceived(); }));
    double const nan = std::nan("");
    sim.rtde().setOutput("actual_TCP_force", QVariantList{nan, 0.0, 0.0, 0.0, 0.0, 0.0});
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return log.anyContains("RTDE silent for 200 ms"); }));
    EXPECT_GE(clock.elapsed(), 150);
    EXPECT_TRUE(log.anyContains("RTDE TCP force or pose not finite: samples dropped"));
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::isfinite(server->getFilteredWrench()[i])) << i;
        EXPECT_TRUE(std::isfinite(access.rawWrench()[i])) << i;
    }
    EXPECT_NEAR(access.rawWrench()[0], 2.0, 1e-12);
    // Numbers again: the samples are taken, the watchdog restarts.
    sim.rtde().setOutput("actual_TCP_force", QVariantList{1.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    ASSERT_TRUE(waitUntil([&] { return std::fabs(access.rawWrench()[0] - 1.0) < 1e-12; }));
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
