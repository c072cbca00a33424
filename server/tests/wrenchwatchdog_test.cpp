// The server's two 200 ms watchdogs (the sensor driver's wrench stream and
// RTDE) after its thread was held: MoviraServer guiding against the
// controller stand-in, whose emulated robot program sends a request every
// 8 ms, and, on G3, the sensor-driver stand-in; both stream from threads of
// their own. The test holds this thread, the server's, for 300 ms with a
// plain sleep while the stand-ins go on streaming (or not), and then makes
// the watchdogs' timers, due by then, run before the sockets' notifications,
// as the event loop of a loaded machine now and then does on resuming: a
// watchdog whose data came in time and waits unread must let the run go on;
// one whose source really stopped ends it with its line.
//
// Addresses, fixture n: robot 127.0.140.n, sensor driver 127.0.141.n, the
// server's listeners 127.0.142.n.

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
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using controllersim::ControllerSim;
using servertest::address;
using servertest::waitUntil;

// The watchdog timers, to see that they ran.
class MoviraServerTestAccess
{
public:
    explicit MoviraServerTestAccess(MoviraServer& s) : server(s) {}
    MoviraServer& server;

    QTimer* sensorWatchdog() const { return server.sensorWatchdogTimer; }
    QTimer* rtdeWatchdog() const { return server.rtdeWatchdogTimer; }
    Eigen::Wrench const& rawWrench() const { return server.rawWrench; }
};

namespace {

// What stops before the watchdogs run.
enum class Stops
{
    Nothing,
    // The driver's stream pauses before the hold.
    Sensor,
    // The driver's stream pauses before the hold and its connection is
    // closed during it: the watchdog's own read finds the end.
    SensorLink,
    // The RTDE stream stalls before the hold.
    Rtde,
};

struct Case
{
    char const* name;
    int subType; // 2: G3 (the driver's stream), 3: G5 (RTDE's TCP force)
    Stops stops;
    // The line that ends the run; empty: the run goes on.
    char const* endLine;
};

void PrintTo(Case const& c, std::ostream* out)
{
    *out << c.name;
}

Case const kCases[] = {
    // G3: the wrench from the driver's stream, the joints from RTDE; both
    // watchdogs run and both sources' samples wait in their sockets.
    {"G3BothStreaming", 2, Stops::Nothing, ""},
    // G5: the wrench and the joints from RTDE, one watchdog.
    {"G5RtdeStreaming", 3, Stops::Nothing, ""},
    {"G3SensorPaused", 2, Stops::Sensor,
     "Hand guiding ends (ACTIVE -> ON_INIT): force sensor silent for 200 ms"},
    {"G3SensorClosedWhileHeld", 2, Stops::SensorLink,
     "Hand guiding ends (ACTIVE -> ON_INIT): force sensor disconnected"},
    {"G3RtdeStalled", 2, Stops::Rtde,
     "Hand guiding ends (ACTIVE -> ON_READY): RTDE silent for 200 ms"},
    {"G5RtdeStalled", 3, Stops::Rtde,
     "Hand guiding ends (ACTIVE -> ON_READY): RTDE silent for 200 ms"},
};

// A UR5 pose away from singularities and joint limits.
std::array<double, 6> const kHome = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

// The wrench the source carries from the hold on, in the sensor's (G3) or
// the tool's (G5) axes: below the impact thresholds and the push of a
// start, so that it reaches the filter as it is.
std::array<double, 6> const kHeldWrench = {3.0, -2.0, 4.0, 0.1, -0.2, 0.3};

constexpr int kHoldMs = 300;

class HeldThread : public ::testing::TestWithParam<Case>
{
protected:
    HeldThread() : n(servertest::nextFixture()), sim(address(140, n)), driver(address(141, n))
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(1, GetParam().subType);
        sim.primary().setPeriodMs(20);
        // The server's watchdogs are the subject: the program's own (0.3 s)
        // would end its servo loop during the hold.
        sim.programs().setWatchdogMs(3000);
        MoviraServer::Settings settings;
        settings.listenAddress = address(142, n);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        server = std::make_unique<MoviraServer>(address(140, n), address(141, n), settings);
    }

    void SetUp() override
    {
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
        sim.programs().placeArm(kHome);
        ASSERT_TRUE(server->start());
    }

    bool isG5() const { return GetParam().subType == 3; }
    bool inState(int s) const { return server->currentState() == s; }
    std::size_t answers() { return sim.programs().runs().back().answers.size(); }

    // ACTIVE, its link answered and, on G3, the sensor streaming. The
    // watchdogs take what their sockets hold before they judge, so a run
    // that falls back before the hold is the server's fault, not the
    // machine's: it fails, with the line that ended the run.
    void guide()
    {
        ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
        server->onSetVeltra("ON");
        auto const fellBack = [&] {
            return inState(MoviraServer::ON_INIT) || inState(MoviraServer::ON_READY);
        };
        ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::ACTIVE) || fellBack(); }))
            << "state " << server->currentState();
        if (inState(MoviraServer::ACTIVE)) {
            std::size_t const from = answers();
            waitUntil([&] { return answers() >= from + 10 || !inState(MoviraServer::ACTIVE); });
        }
        ASSERT_TRUE(inState(MoviraServer::ACTIVE)) << "the run fell back before the hold, state "
                                                   << server->currentState() << ": " << endLines();
    }

    // The lines that ended a run, for a failure's message.
    std::string endLines() const
    {
        std::string lines;
        for (QString const& line : log.infoLines()) {
            if (line.startsWith(QStringLiteral("Hand guiding ends"))) {
                lines += line.toStdString() + "; ";
            }
        }
        return lines.empty() ? "no end line" : lines;
    }

    // The packages written so far by the stand-in of each source.
    long sensorWritten() { return driver.framesSent(); }
    long rtdeWritten()
    {
        int const session = sim.rtde().sessionCount();
        return session > 0 ? sim.rtde().dataPackagesSent(session) : 0;
    }

    // Holds this thread (no event loop) for 300 ms, running `whileHeld`
    // then, and on until every source still streaming has written during
    // the hold and then written again: a stand-in writes its packages to
    // the kernel before its next turn, so the server's kernel holds those
    // of the turn before.
    void hold(bool sensorStreams, bool rtdeStreams, std::function<void()> const& whileHeld)
    {
        long const sensorBefore = sensorWritten();
        long const rtdeBefore = rtdeWritten();
        QThread::msleep(kHoldMs);
        whileHeld();
        auto const wroteAgain = [this](long (HeldThread::*written)(), long since) {
            if (!testsupport::pollUntil([&] { return (this->*written)() > since; }, 10000)) {
                return false;
            }
            long const first = (this->*written)();
            return testsupport::pollUntil([&] { return (this->*written)() > first; }, 10000);
        };
        if (sensorStreams) {
            ASSERT_TRUE(wroteAgain(&HeldThread::sensorWritten, sensorBefore))
                << "the sensor-driver stand-in did not write twice in 10 s";
        } else {
            EXPECT_EQ(sensorWritten(), sensorBefore);
        }
        if (rtdeStreams) {
            ASSERT_TRUE(wroteAgain(&HeldThread::rtdeWritten, rtdeBefore))
                << "the RTDE stand-in did not write twice in 10 s";
        } else {
            EXPECT_EQ(rtdeWritten(), rtdeBefore);
        }
    }

    int infoLinesEqualTo(QString const& line) const
    {
        std::vector<QString> const lines = log.infoLines();
        return int(std::count(lines.begin(), lines.end(), line));
    }

    // Runs each watchdog that was running before anything else, as its
    // expiry does (a single-shot timer stops, then emits timeout()): the
    // timers are due, the hold was longer than they are, and the sockets'
    // notifications have not run.
    void fireWatchdogsFirst()
    {
        MoviraServerTestAccess const access(*server);
        std::vector<QTimer*> watchdogs = {access.rtdeWatchdog()};
        if (!isG5()) {
            watchdogs.push_back(access.sensorWatchdog());
        }
        for (QTimer* watchdog : watchdogs) {
            ASSERT_TRUE(watchdog->isActive());
            ASSERT_EQ(watchdog->remainingTime(), 0) << "not due after the hold";
        }
        for (QTimer* watchdog : watchdogs) {
            if (watchdog->isActive()) {
                watchdog->stop();
                ASSERT_TRUE(QMetaObject::invokeMethod(watchdog, "timeout", Qt::DirectConnection));
            }
        }
    }

    int n;
    testlog::LogCapture log;
    SshStandIn ssh;
    ControllerSim sim;
    sensordriversim::SensorDriverStandIn driver;
    std::unique_ptr<MoviraServer> server;
};

TEST_P(HeldThread, TheWatchdogsTakeWhatTheirSocketsHoldBeforeTheyEndTheRun)
{
    Case const& c = GetParam();
    guide();
    ASSERT_FALSE(HasFatalFailure());

    bool const sensorPauses = c.stops == Stops::Sensor || c.stops == Stops::SensorLink;
    bool const sensorStreams = !isG5() && !sensorPauses;
    bool const rtdeStreams = c.stops != Stops::Rtde;
    if (sensorPauses) {
        driver.setPaused(true);
    } else if (c.stops == Stops::Rtde) {
        sim.rtde().setStreamStalled(true);
    }
    // What came before the stop is read; the watchdogs restart on it.
    testsupport::runEventsFor(20);
    ASSERT_TRUE(inState(MoviraServer::ACTIVE));

    // From here on the samples carry another wrench: the server can have
    // read it only through its watchdogs, before the sockets are served.
    if (c.stops == Stops::Nothing) {
        if (isG5()) {
            sim.programs().setTcpForce(kHeldWrench, true);
        } else {
            driver.setWrench(kHeldWrench);
        }
    }
    hold(sensorStreams, rtdeStreams, [&] {
        if (c.stops == Stops::SensorLink) {
            driver.closeStreamClients();
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    fireWatchdogsFirst();
    ASSERT_FALSE(HasFatalFailure());

    if (*c.endLine == '\0') {
        // The samples that waited counted, through the slots of an
        // arrival: the run goes on, and on with the sockets served again.
        EXPECT_TRUE(inState(MoviraServer::ACTIVE)) << "state " << server->currentState();
        Eigen::Wrench const& raw = MoviraServerTestAccess(*server).rawWrench();
        for (int i = 0; i < 6; ++i) {
            // The G5 wrench passes two rotations of the tool's pose.
            EXPECT_NEAR(raw[i], kHeldWrench[std::size_t(i)], 1e-9) << "element " << i;
        }
        std::size_t const from = answers();
        EXPECT_TRUE(waitUntil([&] { return answers() >= from + 10; }));
        EXPECT_TRUE(inState(MoviraServer::ACTIVE)) << "state " << server->currentState();
        EXPECT_FALSE(log.anyContains("Hand guiding ends"));
    } else {
        // Samples the stop left in flight may restart a watchdog once more;
        // the silence that follows ends the run.
        EXPECT_TRUE(waitUntil([&] { return !inState(MoviraServer::ACTIVE); }, 5000));
        EXPECT_TRUE(log.anyContains(c.endLine));
        EXPECT_EQ(log.repeatsOf("Hand guiding ends").written, 1);
    }
    // Each watchdog's own line only where its source stopped: a stream
    // found closed is not silent too.
    EXPECT_EQ(infoLinesEqualTo("force sensor silent for 200 ms"), c.stops == Stops::Sensor);
    EXPECT_EQ(infoLinesEqualTo("RTDE silent for 200 ms"), c.stops == Stops::Rtde);
    driver.setPaused(false);
    sim.rtde().setStreamStalled(false);
}

INSTANTIATE_TEST_SUITE_P(Sources, HeldThread, ::testing::ValuesIn(kCases),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
