// Automatic reconnection of the TCP connection over real time: retries every
// 5 s, and a link once up stays up. Each test runs for about 10 s.
//
// Addresses: 127.0.2.0/24, one per fixture.

#include "tcp_connection.h"

#include "controllersim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::Greeting;
using testsupport::LogCapture;
using testsupport::runEventsFor;
using testsupport::runEventsUntil;

namespace {

constexpr int kPort = 29999;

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
        connection.setAutoReconnection(true);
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
    TcpConnection connection;
};

int getIntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

TEST_F(TcpReconnectionTest, LinkComesBackAtTheNextAttemptAndStaysUp)
{
    QElapsedTimer sinceFailure;
    EXPECT_FALSE(connection.connectSocket(host, kPort));
    sinceFailure.start();
    EXPECT_EQ(noConnections, 0);

    // The stand-in starts listening a second later; the retry 5 s after the
    // failure finds it.
    runEventsFor(1000);
    EXPECT_FALSE(connected());
    ASSERT_TRUE(sim.dashboard().setMode(ConnectionMode::Accepting));
    ASSERT_TRUE(runEventsUntil([&] { return connected(); }, 9000));
    qint64 const after = sinceFailure.elapsed();
    EXPECT_GE(after, 4500);
    EXPECT_LT(after, 7500);
    int const back = log.indexOf(line("Reconnection succeeds to"));
    EXPECT_GE(back, 0);

    int const fd = static_cast<int>(connection.socketDescriptor());
    EXPECT_NE(getIntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
    EXPECT_EQ(getIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);

    // Past the time of a further attempt: the link is left alone.
    runEventsFor(5500);
    EXPECT_TRUE(connected());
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
    runEventsFor(6000);
    EXPECT_TRUE(connected());
    EXPECT_EQ(sim.dashboard().acceptedCount(), 1);
    EXPECT_EQ(log.indexOf(line("QTcpSocket onDisconnected"), up), -1);

    // The peer drops the link: it is retried 5 s later.
    sim.dashboard().dropClients();
    ASSERT_TRUE(runEventsUntil([&] { return !connected(); }, 3000));
    QElapsedTimer sinceLoss;
    sinceLoss.start();
    ASSERT_TRUE(runEventsUntil([&] { return connected(); }, 9000));
    EXPECT_GE(sinceLoss.elapsed(), 4500);
    EXPECT_LT(sinceLoss.elapsed(), 7500);
    EXPECT_EQ(log.count(line("Reconnection succeeds to")), 1);
    EXPECT_TRUE(testsupport::pollUntil([&] { return sim.dashboard().acceptedCount() == 2; }, 3000));
    EXPECT_EQ(noConnections, 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
