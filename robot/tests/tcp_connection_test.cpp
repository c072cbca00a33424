// The TCP connection against the controller stand-in: connect outcomes and
// their reports, keep-alive options, reads, writes and the nested-loop wait.
// Reconnection over time is in tcp_reconnection_test.cpp.
//
// Addresses: 127.0.1.0/24, one per fixture.

#include "tcp_connection.h"

#include "controllersim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::Greeting;
using testsupport::LogCapture;

namespace {

constexpr int kPort = 29999;

QHostAddress nextAddress()
{
    return testsupport::nextLoopbackAddress(1);
}

class TcpConnectionTest : public ::testing::Test
{
protected:
    TcpConnectionTest() : sim(nextAddress()), host(sim.host())
    {
        // A plain peer: the dashboard service without its greeting.
        sim.dashboard().setGreeting(Greeting::Missing);
        QObject::connect(&connection, &TcpConnection::noConnection, [this] { ++noConnections; });
        // These tests count every line of the link: none is bounded away
        // (repeatedlines_test shows the bounds).
        connection.setRepeatedLineInterval(std::chrono::milliseconds(0));
    }

    void SetUp() override { ASSERT_TRUE(sim.started()); }

    // A log line of the connection: the text, then host ":" port.
    std::string line(std::string const& text) const
    {
        return text + " " + host + " : " + std::to_string(kPort);
    }

    bool connectNow() { return connection.connectSocket(host, kPort); }

    // Connects and waits until the stand-in took the link up, so that what
    // it is asked to send next reaches this link.
    bool connectServed()
    {
        int const before = sim.dashboard().acceptedCount();
        return connectNow() && testsupport::pollUntil(
                                   [&] { return sim.dashboard().acceptedCount() > before; }, 3000);
    }

    // Waits until the stand-in got `bytes` bytes in all, then a little more
    // so that anything extra would show.
    QByteArray receivedAfter(int bytes)
    {
        testsupport::pollUntil([&] { return sim.dashboard().received().size() >= bytes; }, 3000);
        QThread::msleep(100);
        return sim.dashboard().received();
    }

    LogCapture log;
    ControllerSim sim;
    std::string host;
    int noConnections = 0;
    TcpConnection connection;
};

int getIntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

TEST_F(TcpConnectionTest, RefusedConnectFailsAtOnceAndReportsTheLossOnce)
{
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::Refusing));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(connectNow());
    // "At once", generously: a loaded machine is slow, a wait for the
    // time-out or a hang is slower still.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(noConnections, 1);

    int const start = log.indexOf("TcpConnection::connect( " + host + " : 29999 )");
    int const error =
        log.indexOf(line("QTcpSocket error : QAbstractSocket::ConnectionRefusedError"), start);
    int const lost = log.indexOf(line("QTcpSocket onDisconnected"), start);
    int const failed = log.indexOf(line("Unable du connect to socket"), lost);
    EXPECT_GE(start, 0);
    EXPECT_GT(error, start);
    EXPECT_GT(lost, start);
    EXPECT_GT(failed, lost);
    EXPECT_EQ(log.count(line("QTcpSocket onDisconnected")), 1);

    // Nothing follows later: no second report and no retry.
    testsupport::runEventsFor(300);
    EXPECT_EQ(noConnections, 1);
    EXPECT_EQ(log.count(line("QTcpSocket onDisconnected")), 1);
}

TEST_F(TcpConnectionTest, RefusedConnectWithAutoReconnectionLeavesTheLossToTheRetries)
{
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::Refusing));
    connection.setAutoReconnection(true);
    EXPECT_FALSE(connectNow());
    EXPECT_EQ(noConnections, 0);
    EXPECT_GE(log.indexOf(line("QTcpSocket onDisconnected")), 0);
    EXPECT_GE(log.indexOf(line("Unable du connect to socket")), 0);
}

TEST_F(TcpConnectionTest, UnansweredConnectTimesOut)
{
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::NeverAccept));
    for (int ms : {500, 200}) {
        SCOPED_TRACE(ms);
        connection.timeout = std::chrono::milliseconds(ms);
        noConnections = 0;
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(connectNow());
        qint64 const took = clock.elapsed();
        EXPECT_GE(took, ms - 20);
        EXPECT_LT(took, ms + 5000);
        EXPECT_EQ(noConnections, 1);
    }
    EXPECT_EQ(log.count(line("Unable du connect to socket")), 2);
}

TEST_F(TcpConnectionTest, ConnectSetsTheKeepAliveOptions)
{
    ASSERT_TRUE(connectNow());
    EXPECT_GE(log.indexOf(line("Connect success to socket to")), 0);
    EXPECT_EQ(connection.state(), QAbstractSocket::ConnectedState);
    int const fd = static_cast<int>(connection.socketDescriptor());
    ASSERT_GE(fd, 0);
    EXPECT_NE(getIntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(noConnections, 0);
}

TEST_F(TcpConnectionTest, ConnectOnALiveLinkDropsItAndReportsTheLoss)
{
    ASSERT_TRUE(connectServed());
    ASSERT_TRUE(connectServed());
    EXPECT_EQ(noConnections, 1);
    EXPECT_EQ(log.count(line("QTcpSocket onDisconnected")), 1);
    EXPECT_EQ(sim.dashboard().acceptedCount(), 2);
    EXPECT_TRUE(
        testsupport::pollUntil([&] { return sim.dashboard().openClientCount() == 1; }, 3000));
}

TEST_F(TcpConnectionTest, LostLinkIsReportedOnceAndNotRetried)
{
    ASSERT_TRUE(connectServed());
    sim.dashboard().dropClients();
    EXPECT_TRUE(testsupport::runEventsUntil([&] { return noConnections > 0; }, 3000));
    testsupport::runEventsFor(300);
    EXPECT_EQ(noConnections, 1);
    EXPECT_EQ(log.count(line("QTcpSocket onDisconnected")), 1);
    EXPECT_EQ(connection.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(sim.dashboard().acceptedCount(), 1);
}

TEST_F(TcpConnectionTest, PeerThatClosesAtOnceGivesALinkThatIsThenLost)
{
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::AcceptAndClose));
    // The kernel completes the handshake before the peer closes.
    EXPECT_TRUE(connectNow());
    EXPECT_TRUE(testsupport::runEventsUntil([&] { return noConnections > 0; }, 3000));
    EXPECT_EQ(noConnections, 1);
}

struct ReadKind
{
    char const* name;
    bool (TcpConnection::*read)(std::string&);
    char const* timeoutText;
};

ReadKind const readKinds[] = {
    {"read", &TcpConnection::read, "Synchronous read time out on"},
    {"asynchronousRead", &TcpConnection::asynchronousRead, "Asynchronous read time out on"},
};

TEST_F(TcpConnectionTest, ReadsWithoutDataTimeOutAndLeaveTheTextAlone)
{
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::AcceptSilent));
    ASSERT_TRUE(connectNow());
    for (auto const& kind : readKinds) {
        SCOPED_TRACE(kind.name);
        std::string out = "previous";
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE((connection.*kind.read)(out));
        EXPECT_GE(clock.elapsed(), 480);
        EXPECT_EQ(out, "previous");
        EXPECT_EQ(log.count(line(kind.timeoutText)), 1);
    }
}

TEST_F(TcpConnectionTest, ReadsDeliverTheBytesUpToTheFirstNul)
{
    ASSERT_TRUE(connectServed());
    for (auto const& kind : readKinds) {
        SCOPED_TRACE(kind.name);
        sim.dashboard().sendToClients(QByteArray("abc\0def", 7));
        std::string out;
        EXPECT_TRUE((connection.*kind.read)(out));
        EXPECT_EQ(out, "abc");
        EXPECT_EQ(connection.bytesAvailable(), 0);
    }
}

TEST_F(TcpConnectionTest, ReadsReturnDataAlreadyBufferedAtOnce)
{
    ASSERT_TRUE(connectServed());
    for (auto const& kind : readKinds) {
        SCOPED_TRACE(kind.name);
        sim.dashboard().sendToClients("Stopped\n");
        // The reply is in before the read is asked for it.
        ASSERT_TRUE(connection.waitForReadyRead(3000));
        ASSERT_GT(connection.bytesAvailable(), 0);
        std::string out;
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE((connection.*kind.read)(out));
        // No wait for a further arrival: no time-out line (below), and well
        // within the 500 ms time-out even on a loaded machine.
        EXPECT_LT(clock.elapsed(), 450);
        EXPECT_EQ(out, "Stopped\n");
    }
    EXPECT_EQ(log.countStartingWith("Synchronous read time out"), 0);
    EXPECT_EQ(log.countStartingWith("Asynchronous read time out"), 0);
}

struct WriteKind
{
    char const* name;
    bool (TcpConnection::*write)(std::string const&);
    char const* timeoutText;
};

WriteKind const writeKinds[] = {
    {"write", &TcpConnection::write, "Synchronous write time out"},
    {"asynchronousWrite", &TcpConnection::asynchronousWrite, "Asynchronous write time out"},
};

TEST_F(TcpConnectionTest, WritesSendTheBytesUpToTheFirstNul)
{
    ASSERT_TRUE(connectNow());
    QByteArray expected;
    for (auto const& kind : writeKinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_TRUE((connection.*kind.write)(std::string("play\0stop\n", 10)));
        expected += "play";
        EXPECT_EQ(receivedAfter(expected.size()), expected);
    }
}

TEST_F(TcpConnectionTest, WritesOnAClosedSocketFail)
{
    for (auto const& kind : writeKinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_FALSE((connection.*kind.write)("stop"));
    }
    EXPECT_EQ(log.count("Socket write failed : stop 127.0.0.1 : 0"), 2);
}

TEST_F(TcpConnectionTest, LineReadGathersPiecesAndLeavesWhatFollows)
{
    ASSERT_TRUE(connectServed());
    // A reply in two pieces 150 ms apart, the line end in the second.
    sim.dashboard().setReplyTiming({0, 5, 150});
    ASSERT_TRUE(connection.asynchronousWrite("hello\n"));
    std::string out;
    EXPECT_TRUE(connection.asynchronousReadLine(out));
    EXPECT_EQ(out, "could not understand: 'hello'\n");

    sim.dashboard().sendToClients("first\nsecond");
    EXPECT_TRUE(connection.asynchronousReadLine(out));
    EXPECT_EQ(out, "first\n");
    // The rest has no line end: a time-out, with the piece that came.
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(connection.asynchronousReadLine(out));
    EXPECT_GE(clock.elapsed(), 480);
    EXPECT_EQ(out, "second");
    EXPECT_EQ(log.count(line("Asynchronous read time out on")), 1);
}

TEST_F(TcpConnectionTest, DiscardDropsBufferedAndWaitingBytes)
{
    ASSERT_TRUE(connectServed());
    sim.dashboard().sendToClients("buffered\n");
    ASSERT_TRUE(connection.waitForReadyRead(3000));
    // These stay in the system's socket: no event loop runs here. Wait until
    // they are there.
    sim.dashboard().sendToClients("waiting\n");
    pollfd arrived{static_cast<int>(connection.socketDescriptor()), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
    connection.discardPendingInput();
    EXPECT_EQ(connection.bytesAvailable(), 0);

    sim.dashboard().sendToClients("fresh\n");
    std::string out;
    EXPECT_TRUE(connection.asynchronousReadLine(out));
    EXPECT_EQ(out, "fresh\n");
    EXPECT_EQ(connection.state(), QAbstractSocket::ConnectedState);
}

TEST_F(TcpConnectionTest, DestroyingALiveConnectionReportsItsLossOnceWithoutRetry)
{
    int reports = 0;
    {
        TcpConnection doomed;
        QObject::connect(&doomed, &TcpConnection::noConnection, [&] { ++reports; });
        doomed.setAutoReconnection(true);
        ASSERT_TRUE(doomed.connectSocket(host, kPort));
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(log.count(line("QTcpSocket onDisconnected")), 1);
    testsupport::runEventsFor(300);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(sim.dashboard().acceptedCount(), 1);
}

TEST(WaitForSignal, EndsOnTheSignalOrTheTimeOut)
{
    using std::chrono::milliseconds;
    QTimer sender;
    sender.setSingleShot(true);
    // A coarse timer may fire up to 5 % early: the 400 ms signal below
    // would come before the 380 ms it is checked against.
    sender.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;

    // The signal comes first: false.
    sender.start(50);
    clock.start();
    EXPECT_FALSE(
        qWaitForSignalWhileProcessingEvents(&sender, &QTimer::timeout, milliseconds(5000)));
    EXPECT_LT(clock.elapsed(), 2500);

    // No signal: true once the time-out passed.
    clock.start();
    EXPECT_TRUE(qWaitForSignalWhileProcessingEvents(&sender, &QTimer::timeout, milliseconds(150)));
    EXPECT_GE(clock.elapsed(), 140);

    // A time-out of zero waits for the signal however long it takes.
    sender.start(400);
    clock.start();
    EXPECT_FALSE(qWaitForSignalWhileProcessingEvents(&sender, &QTimer::timeout, milliseconds(0)));
    EXPECT_GE(clock.elapsed(), 380);
}

} // namespace
