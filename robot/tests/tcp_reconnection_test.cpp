// Automatic reconnection of the TCP connection: retries at the reconnection
// interval (shortened here, so that the tests do not wait out the real
// 5 s), a link once up stays up, and an attempt never blocks the thread.
// The tests count attempts and look at their order; they assert no rates.
//
// Addresses: 127.0.2.0/24, one per fixture.

#include "tcp_connection.h"

#include "controllersim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::Greeting;
using std::chrono::milliseconds;
using testsupport::LogCapture;
using testsupport::runEventsFor;
using testsupport::runEventsUntil;

namespace {

constexpr int kPort = 29999;
constexpr milliseconds kInterval{200};
// Generous: a loaded machine may be slow, but a retry that never comes
// still fails.
constexpr int kWaitMs = 15000;

QHostAddress nextAddress()
{
    return testsupport::nextLoopbackAddress(2);
}

class TcpReconnectionTest : public ::testing::Test
{
protected:
    TcpReconnectionTest() : sim(nextAddress(), ConnectionMode::Refusing), host(sim.host())
    {
        sim.dashboard().setGreeting(Greeting::Missing);
        QObject::connect(&connection, &TcpConnection::noConnection, [this] { ++noConnections; });
        QObject::connect(&connection, &QAbstractSocket::stateChanged,
                         [this](QAbstractSocket::SocketState s) {
                             if (s == QAbstractSocket::ConnectingState) {
                                 ++attempts;
                             }
                         });
        connection.setAutoReconnection(true);
        connection.setReconnectionInterval(kInterval);
    }

    void SetUp() override { ASSERT_TRUE(sim.started()); }

    std::string line(std::string const& text) const
    {
        return text + " " + host + " : " + std::to_string(kPort);
    }

    bool connected() const { return connection.state() == QAbstractSocket::ConnectedState; }

    LogCapture log;
    ControllerSim sim;
    std::string host;
    int noConnections = 0;
    int attempts = 0; // connects begun, connectSocket's included
    TcpConnection connection;
};

int getIntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

TEST(TcpReconnectionInterval, IsFiveSecondsUnlessSet)
{
    TcpConnection connection;
    EXPECT_EQ(connection.reconnectionInterval(), milliseconds(5000));
    connection.setReconnectionInterval(milliseconds(250));
    EXPECT_EQ(connection.reconnectionInterval(), milliseconds(250));
}

TEST_F(TcpReconnectionTest, LinkComesBackAtAnAttemptAndStaysUp)
{
    EXPECT_FALSE(connection.connectSocket(host, kPort));
    EXPECT_EQ(noConnections, 0);

    // Attempts go on while nothing listens...
    ASSERT_TRUE(runEventsUntil([&] { return attempts >= 3; }, kWaitMs));
    EXPECT_FALSE(connected());
    EXPECT_EQ(log.count(line("Reconnection succeeds to")), 0);
    // ... and one of them finds the stand-in once it listens.
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::Accepting));
    ASSERT_TRUE(runEventsUntil([&] { return connected(); }, kWaitMs));
    int const back = log.indexOf(line("Reconnection succeeds to"));
    EXPECT_GE(back, 0);

    int const fd = static_cast<int>(connection.socketDescriptor());
    EXPECT_NE(getIntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);

    // Past the time of several further attempts: the link is left alone.
    int const attemptsUp = attempts;
    runEventsFor(static_cast<int>(4 * kInterval.count()));
    EXPECT_TRUE(connected());
    EXPECT_EQ(attempts, attemptsUp);
    EXPECT_EQ(sim.dashboard().acceptedCount(), 1);
    EXPECT_EQ(log.indexOf(line("QTcpSocket onDisconnected"), back), -1);
    EXPECT_EQ(log.count(line("Reconnection succeeds to")), 1);
    EXPECT_EQ(noConnections, 0);
}

TEST_F(TcpReconnectionTest, ConnectEndsPendingRetriesAndALaterLossIsRetried)
{
    // A failed connect leaves a retry pending; the next connect succeeds at
    // once and must end it.
    EXPECT_FALSE(connection.connectSocket(host, kPort));
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::Accepting));
    ASSERT_TRUE(connection.connectSocket(host, kPort));
    int const up = log.indexOf(line("Connect success to socket to"));
    ASSERT_GE(up, 0);
    int const attemptsUp = attempts;
    runEventsFor(static_cast<int>(4 * kInterval.count()));
    EXPECT_TRUE(connected());
    EXPECT_EQ(attempts, attemptsUp);
    EXPECT_EQ(sim.dashboard().acceptedCount(), 1);
    EXPECT_EQ(log.indexOf(line("QTcpSocket onDisconnected"), up), -1);
    EXPECT_EQ(log.count(line("Reconnection succeeds to")), 0);

    // The peer drops the link: it is retried and comes back, once.
    sim.dashboard().dropClients();
    ASSERT_TRUE(runEventsUntil([&] { return !connected(); }, kWaitMs));
    int const lost = log.indexOf(line("QTcpSocket onDisconnected"), up);
    ASSERT_TRUE(runEventsUntil([&] { return connected(); }, kWaitMs));
    EXPECT_GT(log.indexOf(line("Reconnection succeeds to"), lost), lost);
    EXPECT_EQ(log.count(line("Reconnection succeeds to")), 1);
    EXPECT_TRUE(
        testsupport::pollUntil([&] { return sim.dashboard().acceptedCount() == 2; }, kWaitMs));
    EXPECT_EQ(noConnections, 0);
}

// A controller that never answers a connect: each periodic attempt only
// starts connecting and gives the thread back, so the thread's own timers
// run while it is pending; an attempt still pending after the time-out is
// abandoned and the next one follows.
TEST_F(TcpReconnectionTest, AnAttemptThatHangsDoesNotBlockTheThread)
{
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::NeverAccept));
    connection.timeout = milliseconds(100);
    EXPECT_FALSE(connection.connectSocket(host, kPort)); // this one waits
    connection.timeout = milliseconds(3 * kInterval.count() / 2);

    int seenPending = 0;
    int abandoned = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&connection, &QAbstractSocket::stateChanged, &context,
                     [&](QAbstractSocket::SocketState s) {
                         if (s == QAbstractSocket::UnconnectedState) {
                             ++abandoned;
                         }
                     });
    QTimer servo; // the thread's own work, every 8 ms
    QObject::connect(&servo, &QTimer::timeout, [&] {
        if (connection.state() == QAbstractSocket::ConnectingState) {
            ++seenPending;
        }
    });
    servo.start(8);
    int const before = attempts;
    ASSERT_TRUE(runEventsUntil([&] { return attempts >= before + 3 && abandoned >= 2; }, kWaitMs));
    EXPECT_GT(seenPending, 0) << "the thread ran while an attempt was pending";
    EXPECT_FALSE(connected());
    EXPECT_EQ(noConnections, 0);
    EXPECT_EQ(log.count(line("Reconnection succeeds to")), 0);
}

} // namespace
