// The controller stand-in running URScript programs received on its primary
// interface: program kinds, the speed-slider line, the dashboard's "stop",
// and the emulated hand-guiding program's link with its checks, seen from a
// bare socket and a bare listener.
//
// Addresses: 127.0.30.0/24, one per fixture (even: controller, odd: the
// listener that plays the server).

#include "controllersim.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <functional>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

using controllersim::ControllerSim;
using controllersim::ReceivedProgram;

namespace {

// A program watchdog for tests whose subject is not the watchdog: this
// thread may pause between a request and its answer on a loaded machine.
constexpr int kPatientWatchdogMs = 5000;
// The program's own watchdog.
constexpr int kWatchdogMs = 300;

int nextHost()
{
    static int last = 0;
    last += 2;
    return last;
}

QByteArray frame(std::array<std::int32_t, 8> const& values)
{
    QByteArray out;
    for (std::int32_t v : values) {
        auto const u = static_cast<std::uint32_t>(v);
        out.append(char(u >> 24)).append(char(u >> 16)).append(char(u >> 8)).append(char(u));
    }
    return out;
}

std::array<std::int32_t, 8> decode(QByteArray const& bytes)
{
    std::array<std::int32_t, 8> values{};
    for (int i = 0; i < 8; ++i) {
        std::uint32_t u = 0;
        for (int b = 0; b < 4; ++b) {
            u = (u << 8) | static_cast<unsigned char>(bytes.at(4 * i + b));
        }
        values[std::size_t(i)] = static_cast<std::int32_t>(u);
    }
    return values;
}

// Bytes this side sent that its peer has not acknowledged yet: 0 once
// everything written is in the peer's socket.
int unacknowledged(QTcpSocket const& socket)
{
    int queued = -1;
    return ::ioctl(int(socket.socketDescriptor()), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool waitUntil(std::function<bool()> const& done, int timeoutMs = 3000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

class RobotProgramsTest : public ::testing::Test
{
protected:
    RobotProgramsTest()
        : host(nextHost()), sim(QHostAddress(QString("127.0.30.%1").arg(host))),
          serverAddress(QString("127.0.30.%1").arg(host + 1))
    {}

    void SetUp() override
    {
        ASSERT_TRUE(sim.started());
        primary.connectToHost(sim.address(), 30001);
        ASSERT_TRUE(primary.waitForConnected(2000));
    }

    void send(QByteArray const& text)
    {
        primary.write(text);
        ASSERT_TRUE(primary.waitForBytesWritten(2000));
    }

    QByteArray linkProgram() const
    {
        return "def veltra():\n  socket_open(\"" + serverAddress.toString().toUtf8() +
               "\", 63354, \"server\")\n  while True:\n    sync()\n  end\nend\n";
    }

    // Listens as the server does and takes the program's link.
    QTcpSocket* acceptLink(QTcpServer& listener)
    {
        EXPECT_TRUE(listener.listen(serverAddress, 63354));
        send(linkProgram());
        if (!listener.waitForNewConnection(3000)) {
            return nullptr;
        }
        return listener.nextPendingConnection();
    }

    // The next request of the link.
    bool request(QTcpSocket* link, std::array<std::int32_t, 8>& out, int timeoutMs = 2000)
    {
        QElapsedTimer clock;
        clock.start();
        while (link->bytesAvailable() < 32 && clock.elapsed() < timeoutMs) {
            link->waitForReadyRead(100);
        }
        if (link->bytesAvailable() < 32) {
            return false;
        }
        out = decode(link->read(32));
        return true;
    }

    // Answers as the server does.
    static void reply(QTcpSocket* link, std::array<std::int32_t, 8> const& values)
    {
        link->write(frame(values));
        link->flush();
    }

    // Takes the program's link and its first request; null when either
    // does not come.
    QTcpSocket* linkWithFirstRequest(QTcpServer& listener, std::array<std::int32_t, 8>& req)
    {
        QTcpSocket* link = acceptLink(listener);
        return link != nullptr && request(link, req) ? link : nullptr;
    }

    int host;
    ControllerSim sim;
    QHostAddress serverAddress;
    QTcpSocket primary;
};

TEST_F(RobotProgramsTest, TellsProgramKindsApartAndMovesTheSliderWithinItsRange)
{
    // Runs until stopped (no sleep): its state is looked at while it runs.
    send("def waiting():\n  sync()\nend\nsec zero():\n  zero_ftsensor()\nend\n");
    send("set speed0.25\n");
    ASSERT_TRUE(waitUntil([&] { return sim.programs().received().size() == 3; }));
    EXPECT_TRUE(sim.programs().programRunning());
    EXPECT_TRUE(sim.primary().state().robotMode.programRunning);
    EXPECT_EQ(sim.primary().state().robotMode.targetSpeedFraction, 0.25);

    auto units = sim.programs().received();
    EXPECT_EQ(units[0].kind, ReceivedProgram::Kind::Main);
    EXPECT_EQ(units[0].text, "def waiting():\n  sync()\nend\n");
    EXPECT_EQ(units[1].kind, ReceivedProgram::Kind::Secondary);
    EXPECT_EQ(units[2].kind, ReceivedProgram::Kind::SpeedLine);

    // Values outside [0, 1] are recorded and change nothing.
    send("set speed-1\nset speed1.5\n");
    ASSERT_TRUE(waitUntil([&] { return sim.programs().received().size() == 5; }));
    EXPECT_EQ(sim.primary().state().robotMode.targetSpeedFraction, 0.25);

    // A program with sleeps runs for their sum, then ends.
    send("def sleeping():\n  sleep(0.1)\n  sleep(0.2)\nend\n");
    ASSERT_TRUE(waitUntil([&] {
        auto const runs = sim.programs().runs();
        return runs.size() == 2 && runs[1].ended;
    }));
    EXPECT_FALSE(sim.programs().programRunning());
    EXPECT_FALSE(sim.primary().state().robotMode.programRunning);
    auto const runs = sim.programs().runs();
    EXPECT_EQ(runs[0].endReason, "replaced");
    EXPECT_EQ(runs[1].endReason, "program end");
    EXPECT_GE(runs[1].endedAtMs, 300);
}

TEST_F(RobotProgramsTest, ProgramArrivingInPiecesStartsOnceWholeAndANewOneReplacesIt)
{
    send("def first():\n  textmsg(\"x\")\n  if True:\n    sync()\n  end");
    QThread::msleep(50);
    EXPECT_TRUE(sim.programs().received().empty());
    send("\nend\n");
    ASSERT_TRUE(waitUntil([&] { return sim.programs().programRunning(); }));
    send("def second():\nend\n");
    ASSERT_TRUE(waitUntil([&] { return sim.programs().runs().size() == 2; }));
    auto const runs = sim.programs().runs();
    EXPECT_EQ(runs[0].endReason, "replaced");
    EXPECT_FALSE(runs[1].ended);
    EXPECT_TRUE(sim.programs().programRunning());
}

TEST_F(RobotProgramsTest, DashboardStopEndsARunningProgramAndPausedShowsInRuntimeState)
{
    QTcpSocket dashboard;
    dashboard.connectToHost(sim.address(), 29999);
    ASSERT_TRUE(dashboard.waitForConnected(2000));
    ASSERT_TRUE(waitUntil([&] { return dashboard.canReadLine(); }));
    dashboard.readLine();

    auto ask = [&](QByteArray const& line) {
        dashboard.write(line);
        EXPECT_TRUE(waitUntil([&] { return dashboard.canReadLine(); }));
        return dashboard.readLine();
    };
    EXPECT_EQ(ask("stop\n"), "Failed to execute: stop\n");
    sim.programs().startByHand();
    sim.programs().pauseProgram();
    EXPECT_TRUE(sim.programs().programPaused());
    EXPECT_FALSE(sim.primary().state().robotMode.programRunning);
    EXPECT_TRUE(sim.primary().state().robotMode.programPaused);
    EXPECT_EQ(ask("stop\n"), "Stopped\n");
    EXPECT_FALSE(sim.programs().programRunning());
    EXPECT_EQ(sim.programs().runs()[0].endReason, "stopped");
}

TEST_F(RobotProgramsTest, LinkProgramConnectsFromTheControllerAndFollowsGoodAnswers)
{
    // The answers are the subject until the silence: this thread may pause
    // between a request and its answer on a loaded machine.
    sim.programs().setWatchdogMs(kPatientWatchdogMs);
    sim.programs().setJointTorques({1.5, -2.0, 0, 0, 0, 0.000001});
    QTcpServer listener;
    QTcpSocket* link = acceptLink(listener);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->peerAddress(), sim.address());

    std::array<std::int32_t, 8> req{};
    std::int32_t lastCounter = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(request(link, req));
        EXPECT_EQ(req[0], 7);
        EXPECT_GT(req[1], lastCounter);
        lastCounter = req[1];
        EXPECT_EQ(req[2], 1500000);
        EXPECT_EQ(req[3], -2000000);
        EXPECT_EQ(req[7], 1);
        reply(link, {req[1], 10000 * (i + 1), 0, 0, 0, 0, 0, 100});
    }
    ASSERT_TRUE(waitUntil([&] { return sim.programs().runs()[0].answersAccepted == 5; }));
    EXPECT_DOUBLE_EQ(sim.primary().state().joints[0].qActual, 0.05);
    EXPECT_TRUE(sim.programs().programRunning());

    // Silence: the program's own watchdog ends it.
    sim.programs().setWatchdogMs(0);
    ASSERT_TRUE(waitUntil([&] { return !sim.programs().programRunning(); }));
    auto const run = sim.programs().runs()[0];
    EXPECT_EQ(run.endReason, "watchdog timeout");
    EXPECT_EQ(run.messages.back(), "watchdog timeout");
}

TEST_F(RobotProgramsTest, LinkProgramEndsOnEachBadAnswer)
{
    struct Case
    {
        char const* what;
        std::function<std::array<std::int32_t, 8>(std::int32_t counter)> answer;
        char const* reason;
    };
    Case const cases[] = {
        {"counter",
         [](std::int32_t c) { return std::array<std::int32_t, 8>{c + 1, 0, 0, 0, 0, 0, 0, 100}; },
         "bad data received from server"},
        {"gain 99",
         [](std::int32_t c) { return std::array<std::int32_t, 8>{c, 0, 0, 0, 0, 0, 0, 99}; },
         "halt: servo gain"},
        {"gain 501",
         [](std::int32_t c) { return std::array<std::int32_t, 8>{c, 0, 0, 0, 0, 0, 0, 501}; },
         "halt: servo gain"},
        {"step 0.21",
         [](std::int32_t c) { return std::array<std::int32_t, 8>{c, 0, 210000, 0, 0, 0, 0, 500}; },
         "halt: joint displacement"},
    };
    // Each bad answer is the subject, not the time this thread takes to
    // send it.
    sim.programs().setWatchdogMs(kPatientWatchdogMs);
    std::size_t run = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        QTcpServer listener;
        std::array<std::int32_t, 8> req{};
        QTcpSocket* link = linkWithFirstRequest(listener, req);
        ASSERT_NE(link, nullptr);
        reply(link, c.answer(req[1]));
        ASSERT_TRUE(waitUntil([&] { return !sim.programs().programRunning(); }));
        EXPECT_EQ(sim.programs().runs()[run].endReason, c.reason);
        ++run;
    }
}

// Lost and late frames: the program waits for the answer it is owed, as on
// the robot, so a lost request, a dropped answer or a request later than
// the watchdog ends it ("watchdog timeout") with nothing more sent, while a
// request late by less than the watchdog is answered and the program goes
// on (also when every request is late). The cases that go on run with a
// watchdog far longer than the delay: what they show is the late request
// answered, not this thread answering within what is left of 0.3 s.
TEST_F(RobotProgramsTest, LostAndLateFramesLeaveTheProgramWaitingForItsAnswer)
{
    struct Case
    {
        char const* what;
        controllersim::LinkFaults faults;
        bool goesOn; // the next request arrives and the program survives
    };
    Case const cases[] = {
        {"request lost", {1, 0, 0, 0}, false},
        {"answer dropped", {0, 1, 0, 0}, false},
        {"request 150 ms late", {0, 0, 1, 150}, true},
        {"request 600 ms late", {0, 0, 1, 600}, false},
        {"every request 40 ms late", {0, 0, -1, 40}, true},
    };
    std::size_t run = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        sim.programs().setWatchdogMs(c.goesOn ? kPatientWatchdogMs : 0);
        QTcpServer listener;
        std::array<std::int32_t, 8> req{};
        QTcpSocket* link = linkWithFirstRequest(listener, req);
        ASSERT_NE(link, nullptr);
        sim.programs().setLinkFaults(c.faults);
        QElapsedTimer sinceAnswer;
        sinceAnswer.start();
        reply(link, {req[1], 10000, 0, 0, 0, 0, 0, 100});
        if (c.goesOn) {
            ASSERT_TRUE(request(link, req));
            EXPECT_GE(sinceAnswer.elapsed(), c.faults.delayMs - 2);
            reply(link, {req[1], 20000, 0, 0, 0, 0, 0, 100});
            ASSERT_TRUE(waitUntil([&] { return sim.programs().runs()[run].answersAccepted == 2; }));
            EXPECT_DOUBLE_EQ(sim.primary().state().joints[0].qActual, 0.02);
            EXPECT_TRUE(request(link, req)); // the next one follows
            EXPECT_TRUE(sim.programs().programRunning());
            sim.programs().stopProgram();
        }
        ASSERT_TRUE(waitUntil([&] { return !sim.programs().programRunning(); }));
        auto const r = sim.programs().runs()[run];
        if (!c.goesOn) {
            EXPECT_EQ(r.endReason, "watchdog timeout");
            // Nothing more went out while the program waited.
            EXPECT_EQ(r.requestsSent, 1);
            EXPECT_FALSE(request(link, req, 200));
        }
        EXPECT_EQ(r.answersAccepted, c.goesOn ? 2 : c.faults.dropAnswers ? 0 : 1);
        EXPECT_EQ(r.requestsLost, c.faults.loseRequests);
        EXPECT_EQ(r.answersDropped, c.faults.dropAnswers);
        // A negative count: every request after the first.
        EXPECT_EQ(r.requestsDelayed,
                  c.faults.delayRequests < 0 ? r.requestsSent - 1 : c.faults.delayRequests);
        ++run;
    }
}

// The stand-in's own thread paused past the program's watchdog: an answer
// that came meanwhile and waits in its socket is taken before the watchdog
// decides, and the program goes on; with none waiting the watchdog ends it.
TEST_F(RobotProgramsTest, AfterItsThreadPausedPastTheWatchdogTheProgramTakesTheWaitingAnswer)
{
    std::size_t run = 0;
    for (bool const answered : {true, false}) {
        SCOPED_TRACE(answered ? "an answer waiting" : "no answer");
        QTcpServer listener;
        std::array<std::int32_t, 8> req{};
        QTcpSocket* link = linkWithFirstRequest(listener, req);
        ASSERT_NE(link, nullptr);
        // The pause: longer than the watchdog, which started with the
        // program, and not over before this thread's answer reached the
        // program's socket. It comes as the stand-in's event loop has found
        // its servo tick due and its socket not yet readable: a first call
        // waits out more than a servo period, then queues the pause, which
        // the loop's next pass runs ahead of the tick it found due.
        QSemaphore paused;
        QSemaphore resume;
        auto const pause = [&] {
            paused.release();
            QThread::msleep(kWatchdogMs + 50);
            resume.acquire();
        };
        QMetaObject::invokeMethod(
            &sim.programs(),
            [&] {
                QThread::msleep(20);
                QMetaObject::invokeMethod(&sim.programs(), pause, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        paused.acquire();
        bool delivered = true;
        if (answered) {
            reply(link, {req[1], 10000, 0, 0, 0, 0, 0, 100});
            delivered = waitUntil([&] { return unacknowledged(*link) == 0; });
        }
        resume.release();
        ASSERT_TRUE(delivered);
        ASSERT_TRUE(waitUntil([&] {
            auto const r = sim.programs().runs()[run];
            return r.ended || r.answersAccepted == 1;
        }));
        if (answered) {
            auto const r = sim.programs().runs()[run];
            ASSERT_FALSE(r.ended) << r.endReason;
            EXPECT_EQ(r.answersAccepted, 1);
            EXPECT_TRUE(request(link, req)); // the next one follows
            sim.programs().stopProgram();
        } else {
            auto const r = sim.programs().runs()[run];
            EXPECT_EQ(r.endReason, "watchdog timeout");
            EXPECT_EQ(r.answersAccepted, 0);
        }
        ++run;
    }
}

// A program stopped between its request and the read of its answer resets
// its link some time after the request: the request arrives whole, then
// the reset (not an orderly close), and the run ends on the stop.
TEST_F(RobotProgramsTest, AProgramStoppedAfterItsRequestResetsItsLink)
{
    sim.programs().setWatchdogMs(kPatientWatchdogMs); // the stop is the subject
    std::size_t run = 0;
    for (int const delayUs : {0, 2000}) {
        SCOPED_TRACE(delayUs);
        QTcpServer listener;
        std::array<std::int32_t, 8> req{};
        QTcpSocket* link = linkWithFirstRequest(listener, req);
        ASSERT_NE(link, nullptr);
        sim.programs().stopAfterNextRequest(delayUs);
        reply(link, {req[1], 10000, 0, 0, 0, 0, 0, 100});
        // Read below Qt, which would take the reset as a close: the second
        // request, then what follows it.
        int const fd = int(link->socketDescriptor());
        QByteArray second;
        int ending = 0;
        for (int turn = 0; turn < 300 && ending == 0; ++turn) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            char bytes[64];
            ssize_t const got = ::recv(fd, bytes, sizeof bytes, 0);
            if (got > 0) {
                second.append(bytes, int(got));
            } else {
                ending = got == 0 ? -1 : errno;
            }
        }
        EXPECT_EQ(ending, ECONNRESET) << "-1: an orderly close, 0: none";
        ASSERT_EQ(second.size(), 32);
        EXPECT_EQ(decode(second)[1], req[1] + 1);
        ASSERT_TRUE(waitUntil([&] { return !sim.programs().programRunning(); }));
        auto const r = sim.programs().runs()[run];
        EXPECT_EQ(r.endReason, "stopped after its request");
        EXPECT_EQ(r.requestsSent, 2);
        EXPECT_EQ(r.answersAccepted, 1);
        ++run;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
