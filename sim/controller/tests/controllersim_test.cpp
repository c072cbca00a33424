// The controller stand-in on its own, seen through a bare socket: what it
// sends, and how each connection mode meets a client.
//
// Addresses: 127.0.4.0/24, one per fixture.

#include "controllersim.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::DashboardService;
using controllersim::Greeting;

namespace {

QHostAddress nextAddress()
{
    static int last = 1;
    return QHostAddress(QString("127.0.4.%1").arg(++last));
}

class ControllerSimTest : public ::testing::Test
{
protected:
    ControllerSimTest() : sim(nextAddress()) {}

    void SetUp() override { ASSERT_TRUE(sim.started()); }

    // The timeout is shortened only for the NeverAccept check, where the connect is expected to
    // time out.
    bool connectPeer(int timeoutMs = 2000)
    {
        peer.connectToHost(sim.address(), DashboardService::defaultPort);
        return peer.waitForConnected(timeoutMs);
    }

    // Reads for `ms` milliseconds and returns each arrival on its own.
    std::vector<QByteArray> arrivals(int ms)
    {
        std::vector<QByteArray> pieces;
        QElapsedTimer clock;
        clock.start();
        // Each readyRead batch is kept on its own, so a reply sent in two timed pieces shows up as
        // two entries; the wait is at least 1 ms, so it is never 0 or negative near the end.
        while (clock.elapsed() < ms) {
            if (peer.waitForReadyRead(
                    static_cast<int>(std::max<qint64>(1, ms - clock.elapsed())))) {
                pieces.push_back(peer.readAll());
            }
        }
        return pieces;
    }

    QByteArray joined(std::vector<QByteArray> const& pieces)
    {
        QByteArray all;
        for (auto const& p : pieces) {
            all += p;
        }
        return all;
    }

    ControllerSim sim;
    QTcpSocket peer;
};

TEST_F(ControllerSimTest, GreetsAndAnswersEachLine)
{
    ASSERT_TRUE(connectPeer());
    ASSERT_TRUE(peer.waitForReadyRead(2000));
    EXPECT_EQ(peer.readAll(), "Connected: Universal Robots Dashboard Server\n");
    peer.write("robotmode\nget serial number\r\nnonsense\n");
    QByteArray replies;
    // Up to 20 waits of 200 ms, stopping as soon as three newline-ended replies have come.
    for (int i = 0; i < 20 && replies.count('\n') < 3; ++i) {
        peer.waitForReadyRead(200);
        replies += peer.readAll();
    }
    EXPECT_EQ(replies, "Robotmode: RUNNING\n20185500571\ncould not understand: 'nonsense'\n");
    // The "\r\n" line is recorded without its carriage return.
    EXPECT_EQ(sim.dashboard().receivedLines(),
              (std::vector<std::string>{"robotmode", "get serial number", "nonsense"}));
}

TEST_F(ControllerSimTest, GreetingVariants)
{
    struct Case
    {
        Greeting greeting;
        std::size_t pieces;
        QByteArray bytes;
    };
    QByteArray const whole("Connected: Universal Robots Dashboard Server\n");
    // The piece count tells Split from Normal with the same bytes; Missing sends nothing within
    // the 400 ms window.
    Case const cases[] = {{Greeting::Normal, 1, whole},
                          {Greeting::Split, 2, whole},
                          {Greeting::SplitWithoutEnd, 2, whole.left(whole.size() - 1)},
                          {Greeting::WithoutEnd, 1, whole.left(whole.size() - 1)},
                          {Greeting::Wrong, 1, "Connected: Some Other Text Server\n"},
                          {Greeting::Missing, 0, ""}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        sim.dashboard().setGreeting(c.greeting);
        ASSERT_TRUE(connectPeer());
        auto const pieces = arrivals(400);
        EXPECT_EQ(pieces.size(), c.pieces);
        EXPECT_EQ(joined(pieces), c.bytes);
        // Abort gives each case a fresh link, so its greeting is sent again.
        peer.abort();
    }
}

TEST_F(ControllerSimTest, RepliesCanBeSplitDelayedOrReplaced)
{
    ASSERT_TRUE(connectPeer());
    arrivals(200); // the greeting
    // Delay 0, split after 4 bytes, second piece 150 ms later: both pieces fall inside the 500 ms
    // window.
    sim.dashboard().setReplyTiming({0, 4, 150});
    peer.write("stop\n");
    auto pieces = arrivals(500);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "Fail");
    EXPECT_EQ(pieces[1], "ed to execute: stop\n");

    sim.dashboard().setReplyTiming({300, 0, 0});
    QElapsedTimer clock;
    clock.start();
    peer.write("running\n");
    ASSERT_TRUE(peer.waitForReadyRead(2000));
    // 250 rather than 300 leaves slack for timer jitter.
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_EQ(peer.readAll(), "Program running: false\n");

    sim.dashboard().setReplyTiming({});
    // A replaced reply is sent exactly as given, without an added newline; an empty one sends
    // nothing.
    sim.dashboard().setReply("stop", "Stopped");
    peer.write("stop\n");
    EXPECT_EQ(joined(arrivals(300)), "Stopped");
    sim.dashboard().setReply("stop", "");
    peer.write("stop\n");
    EXPECT_TRUE(arrivals(300).empty());
}

TEST_F(ControllerSimTest, ProgramStateFollowsTheCommands)
{
    ASSERT_TRUE(connectPeer());
    arrivals(200);
    auto ask = [&](char const* line) {
        peer.write(line);
        QByteArray reply;
        for (int i = 0; i < 20 && !reply.endsWith('\n'); ++i) {
            peer.waitForReadyRead(200);
            reply += peer.readAll();
        }
        return reply;
    };
    // Play fails while no program is loaded.
    EXPECT_EQ(ask("play\n"), "Failed to execute: play\n");
    EXPECT_EQ(ask("load /programs/none.urp\n"), "File not found: /programs/none.urp\n");
    EXPECT_EQ(ask("load /programs/handguiding.urp\n"),
              "Loading program: /programs/handguiding.urp\n");
    EXPECT_EQ(ask("play\n"), "Starting program\n");
    EXPECT_EQ(ask("programState\n"), "PLAYING /programs/handguiding.urp\n");
    EXPECT_EQ(ask("pause\n"), "Pausing program\n");
    EXPECT_EQ(ask("stop\n"), "Stopped\n");
    EXPECT_EQ(ask("get loaded program\n"), "Loaded program: /programs/handguiding.urp\n");
    EXPECT_EQ(ask("quit\n"), "Disconnected\n");
    // The link may already be closed by the time the reply has been read.
    EXPECT_TRUE(peer.state() == QAbstractSocket::UnconnectedState ||
                peer.waitForDisconnected(2000));
}

TEST_F(ControllerSimTest, ConnectionModes)
{
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::Refusing));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(connectPeer());
    EXPECT_EQ(peer.error(), QAbstractSocket::ConnectionRefusedError);
    // A refusal comes back well under a second, unlike the NeverAccept timeout below.
    EXPECT_LT(clock.elapsed(), 1000);

    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::NeverAccept));
    clock.start();
    EXPECT_FALSE(connectPeer(400));
    // The connect waits out its whole 400 ms timeout; 380 allows for clock granularity.
    EXPECT_GE(clock.elapsed(), 380);
    EXPECT_EQ(peer.error(), QAbstractSocket::SocketTimeoutError);
    // Abort clears the failed connect attempt before the socket is used again.
    peer.abort();

    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::AcceptAndClose));
    ASSERT_TRUE(connectPeer());
    EXPECT_TRUE(peer.waitForDisconnected(2000));
    EXPECT_TRUE(peer.readAll().isEmpty());

    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::AcceptSilent));
    ASSERT_TRUE(connectPeer());
    peer.write("robotmode\n");
    EXPECT_TRUE(arrivals(300).empty());
    EXPECT_EQ(peer.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(sim.dashboard().received().endsWith("robotmode\n"));
    // A silent link's bytes appear in the raw record, but no line is parsed from them.
    EXPECT_TRUE(sim.dashboard().receivedLines().empty());

    // Back to listening: the silent link stays, a new one is served.
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::Accepting));
    EXPECT_EQ(sim.dashboard().openClientCount(), 1);
    QTcpSocket second;
    second.connectToHost(sim.address(), DashboardService::defaultPort);
    ASSERT_TRUE(second.waitForConnected(2000));
    ASSERT_TRUE(second.waitForReadyRead(2000));
    EXPECT_EQ(second.readAll(), "Connected: Universal Robots Dashboard Server\n");
    // The three are the AcceptAndClose link, the silent link and `second`; the refused and
    // never-accepted connects and the queue fillers never reach the QTcpServer.
    EXPECT_EQ(sim.dashboard().acceptedCount(), 3);

    sim.dashboard().dropClients();
    EXPECT_TRUE(second.waitForDisconnected(2000));
    // Both the silent link and the served one are closed.
    EXPECT_TRUE(peer.waitForDisconnected(2000));
}

} // namespace

int main(int argc, char** argv)
{
    // The QCoreApplication has to exist before any Qt socket is used.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
