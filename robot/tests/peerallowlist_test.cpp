/*
 * Checks which peer addresses a PeerAllowList accepts, for each factory: front ends, driver peers
 * and the robot. Host settings are split at commas and trimmed; non-addresses are logged and
 * dropped, and the settings can come from environment variables. On real loopback sockets, admit()
 * keeps an allowed link and closes a refused one with a log line, including a peer that a
 * dual-stack listener reports in IPv4-mapped form.
 */
#include "peerallowlist.h"

#include "testsupport.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One acceptance check: a label printed on failure, the list, the peer address as text, and
// whether the peer is expected to be accepted.
struct AcceptCase
{
    char const* what;
    PeerAllowList list;
    char const* peer;
    bool accepted;
};

// Builds a front-end list from text. The hosts are comma-separated, and the empty default adds no
// setting hosts beyond the robot.
PeerAllowList frontEnds(char const* robot, char const* hosts = "")
{
    return PeerAllowList::forFrontEnds(QHostAddress(QString::fromLatin1(robot)),
                                       QString::fromLatin1(hosts));
}

PeerAllowList driverPeers(char const* robot, char const* hosts = "")
{
    return PeerAllowList::forDriverPeers(QHostAddress(QString::fromLatin1(robot)),
                                         QString::fromLatin1(hosts));
}

TEST(PeerAllowList, AcceptsWhatItsKindAllows)
{
    AcceptCase const cases[] = {
        {"front end: loopback", frontEnds("10.2.3.4"), "127.0.0.1", true},
        {"front end: the whole 127/8", frontEnds("10.2.3.4"), "127.200.1.9", true},
        {"front end: IPv6 loopback", frontEnds("10.2.3.4"), "::1", true},
        {"front end: mapped loopback", frontEnds("10.2.3.4"), "::ffff:127.0.0.1", true},
        {"front end: the robot", frontEnds("10.2.3.4"), "10.2.3.4", true},
        {"front end: the robot, mapped", frontEnds("10.2.3.4"), "::ffff:10.2.3.4", true},
        {"front end: a neighbour of the robot", frontEnds("10.2.3.4"), "10.2.3.5", false},
        {"front end: another host", frontEnds("10.2.3.4"), "192.168.1.7", false},
        {"front end: IPv6 host", frontEnds("10.2.3.4"), "fe80::1", false},
        {"front end: a host of the setting", frontEnds("10.2.3.4", "192.168.1.7,192.168.1.8"),
         "::ffff:192.168.1.8", true},
        {"front end: IPv6 host of the setting", frontEnds("10.2.3.4", "fd00::5"), "fd00::5", true},
        {"front end: unspecified address", frontEnds("10.2.3.4"), "0.0.0.0", false},
        {"front end: null peer", frontEnds("10.2.3.4"), "", false},
        // ::1 is not the IPv4 address 0.0.0.1, nor :: the address 0.0.0.0.
        {"robot: IPv6 loopback for 0.0.0.1", PeerAllowList::forRobot(QHostAddress("0.0.0.1")),
         "::1", false},
        {"robot: its address", PeerAllowList::forRobot(QHostAddress("10.2.3.4")), "10.2.3.4", true},
        {"robot: mapped", PeerAllowList::forRobot(QHostAddress("10.2.3.4")), "::ffff:10.2.3.4",
         true},
        {"robot: no loopback for a remote robot", PeerAllowList::forRobot(QHostAddress("10.2.3.4")),
         "127.0.0.1", false},
        {"robot: no setting hosts", PeerAllowList::forRobot(QHostAddress("10.2.3.4")),
         "192.168.1.7", false},
        {"local robot: 127.0.0.1", PeerAllowList::forRobot(QHostAddress("127.0.0.1")), "127.0.0.1",
         true},
        {"local robot: mapped 127.0.0.1", PeerAllowList::forRobot(QHostAddress("127.0.0.1")),
         "::ffff:127.0.0.1", true},
        // Another loopback address is another program on this host.
        {"local robot: no other loopback address",
         PeerAllowList::forRobot(QHostAddress("127.0.0.1")), "::ffff:127.0.45.3", false},
        {"local robot: no IPv6 loopback", PeerAllowList::forRobot(QHostAddress("127.0.0.1")), "::1",
         false},
        {"robot on another loopback address: itself",
         PeerAllowList::forRobot(QHostAddress("127.0.45.2")), "127.0.45.2", true},
        {"robot on another loopback address: 127.0.0.1",
         PeerAllowList::forRobot(QHostAddress("127.0.45.2")), "127.0.0.1", true},
        {"robot on another loopback address: a neighbour",
         PeerAllowList::forRobot(QHostAddress("127.0.45.2")), "127.0.45.3", false},
        {"local robot: not a remote host", PeerAllowList::forRobot(QHostAddress("127.0.0.1")),
         "10.2.3.4", false},
        {"driver: loopback", driverPeers("10.2.3.4"), "127.0.0.1", true},
        {"driver: the whole 127/8", driverPeers("10.2.3.4"), "127.0.9.4", true},
        {"driver: the robot", driverPeers("10.2.3.4"), "::ffff:10.2.3.4", true},
        {"driver: another host", driverPeers("10.2.3.4"), "192.0.2.1", false},
        {"driver: a host of the setting", driverPeers("10.2.3.4", "192.0.2.1, fd00::7"),
         "192.0.2.1", true},
        {"driver: IPv6 host of the setting", driverPeers("10.2.3.4", "192.0.2.1, fd00::7"),
         "fd00::7", true},
        {"empty list", PeerAllowList(), "127.0.0.1", false},
    };
    // The label goes into the failure message, so a failing case names itself.
    for (AcceptCase const& c : cases) {
        EXPECT_EQ(c.list.accepts(QHostAddress(QString::fromLatin1(c.peer))), c.accepted) << c.what;
    }
}

TEST(PeerAllowList, SettingEntriesAreTrimmedAndBadOnesLogged)
{
    testsupport::LogCapture log;
    PeerAllowList list = frontEnds("10.2.3.4", " 192.168.1.7 ,, robot.local,10.9.9.300 ,fd00::5,");
    ASSERT_EQ(list.hosts().size(), 3); // the robot, 192.168.1.7, fd00::5
    EXPECT_TRUE(list.accepts(QHostAddress("192.168.1.7")));
    EXPECT_TRUE(list.accepts(QHostAddress("fd00::5")));
    EXPECT_EQ(log.count("PeerAllowList: ignoring \"robot.local\" in MOVIRA_FRONTEND_HOSTS (not an "
                        "IPv4 or IPv6 address)"),
              1);
    EXPECT_EQ(log.count("PeerAllowList: ignoring \"10.9.9.300\" in MOVIRA_FRONTEND_HOSTS (not an "
                        "IPv4 or IPv6 address)"),
              1);
    EXPECT_EQ(log.countStartingWith("PeerAllowList:"), 2); // empty entries are no fault
}

TEST(PeerAllowList, FrontEndHostsComeFromTheEnvironment)
{
    // The one-argument factory reads the variable when it is called. So the list built while it is
    // set keeps the host, and the list built after unsetenv has only the robot and loopback.
    ASSERT_EQ(setenv(PeerAllowList::__frontEndHostsVariable, "192.168.1.7", 1), 0);
    PeerAllowList const withHost = PeerAllowList::forFrontEnds(QHostAddress("10.2.3.4"));
    ASSERT_EQ(unsetenv(PeerAllowList::__frontEndHostsVariable), 0);
    PeerAllowList const without = PeerAllowList::forFrontEnds(QHostAddress("10.2.3.4"));
    EXPECT_TRUE(withHost.accepts(QHostAddress("192.168.1.7")));
    EXPECT_FALSE(without.accepts(QHostAddress("192.168.1.7")));
    EXPECT_TRUE(without.accepts(QHostAddress("10.2.3.4")));
    EXPECT_TRUE(without.accepts(QHostAddress("127.0.0.1")));
}

TEST(PeerAllowList, DriverHostsComeFromTheirOwnVariable)
{
    testsupport::LogCapture log;
    ASSERT_EQ(setenv(PeerAllowList::__driverHostsVariable, "192.0.2.1,server.local", 1), 0);
    ASSERT_EQ(setenv(PeerAllowList::__frontEndHostsVariable, "192.0.2.9", 1), 0);
    PeerAllowList const driver = PeerAllowList::forDriverPeers(QHostAddress("10.2.3.4"));
    PeerAllowList const frontEnds = PeerAllowList::forFrontEnds(QHostAddress("10.2.3.4"));
    ASSERT_EQ(unsetenv(PeerAllowList::__driverHostsVariable), 0);
    ASSERT_EQ(unsetenv(PeerAllowList::__frontEndHostsVariable), 0);
    EXPECT_TRUE(driver.accepts(QHostAddress("192.0.2.1")));
    EXPECT_FALSE(driver.accepts(QHostAddress("192.0.2.9")));
    EXPECT_TRUE(frontEnds.accepts(QHostAddress("192.0.2.9")));
    EXPECT_FALSE(frontEnds.accepts(QHostAddress("192.0.2.1")));
    EXPECT_EQ(log.count("PeerAllowList: ignoring \"server.local\" in MOVIRA_DRIVER_HOSTS (not an "
                        "IPv4 or IPv6 address)"),
              1);
    // With the variable gone, a newly built driver list no longer has the setting host.
    EXPECT_FALSE(
        PeerAllowList::forDriverPeers(QHostAddress("10.2.3.4")).accepts(QHostAddress("192.0.2.1")));
}

// A listener on 127.0.40.2 and clients that connect from chosen loopback
// source addresses; the allow-list names 127.0.40.3 only.
class PeerAllowListSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port; the tests read it back from serverPort().
        ASSERT_TRUE(server.listen(listenAddress, 0)) << server.errorString().toStdString();
    }

    // Connects from `source` and returns the server's side of the link.
    std::unique_ptr<QTcpSocket> accept(QTcpSocket& client, QHostAddress const& source)
    {
        // Binding the client to `source` makes that the peer address the server sees. Null comes
        // back if the bind fails or no connection is pending within 5000 ms.
        if (!client.bind(source, 0)) {
            return nullptr;
        }
        client.connectToHost(listenAddress, server.serverPort());
        if (!testsupport::processEventsUntil([&] { return server.hasPendingConnections(); },
                                             5000)) {
            return nullptr;
        }
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        // Clearing the server as parent leaves the unique_ptr as the sole owner, so the server's
        // destruction does not delete the socket as well.
        accepted->setParent(nullptr);
        return accepted;
    }

    QHostAddress const listenAddress{QStringLiteral("127.0.40.2")};
    QTcpServer server;
    PeerAllowList const list = PeerAllowList().allow(QHostAddress("127.0.40.3"));
};

TEST_F(PeerAllowListSocket, ForeignPeerIsClosedWithALogLineAndAllowedOneKept)
{
    struct Case
    {
        char const* source;
        bool admitted;
    };
    // The refused case runs first. Each case has its own LogCapture, so the log counts belong to
    // that case alone.
    for (Case const c : {Case{"127.0.40.4", false}, Case{"127.0.40.3", true}}) {
        testsupport::LogCapture log;
        QTcpSocket client;
        std::unique_ptr<QTcpSocket> accepted = accept(client, QHostAddress(c.source));
        ASSERT_NE(accepted, nullptr) << c.source;
        EXPECT_EQ(list.admit(*accepted), c.admitted) << c.source;
        // A refused link is closed inside admit(), so its socket has left ConnectedState when
        // admit() returns.
        EXPECT_EQ(accepted->state() == QAbstractSocket::ConnectedState, c.admitted) << c.source;
        QString const refusal =
            QString("Refused connection from %1 on port %2").arg(c.source).arg(server.serverPort());
        EXPECT_EQ(log.count(refusal.toStdString()), c.admitted ? 0 : 1) << c.source;
        if (!c.admitted) { // the client learns it at once
            EXPECT_TRUE(testsupport::processEventsUntil(
                [&] { return client.state() == QAbstractSocket::UnconnectedState; }, 5000));
        }
    }
}

// A dual-stack listener reports an IPv4 peer in its mapped form: an IPv6
// listening socket on ::ffff:127.0.40.5, its accepted link handed to Qt.
TEST(PeerAllowListDualStack, MappedPeerOfAnIPv6ListenerIsRecognised)
{
    // A raw socket, because the listener needs IPV6_V6ONLY switched off before it binds. Hosts
    // without IPv6 skip the test.
    int const listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (listener < 0) {
        GTEST_SKIP() << "no IPv6 sockets here";
    }
    int off = 0;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.40.5", &where.sin6_addr);
    socklen_t size = sizeof where;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        ::close(listener);
        GTEST_SKIP() << "no IPv4-mapped listener here";
    }
    QTcpSocket client;
    ASSERT_TRUE(client.bind(QHostAddress("127.0.40.6"), 0));
    // The client connects over plain IPv4. ntohs turns the port from network byte order.
    client.connectToHost(QHostAddress("127.0.40.5"), ntohs(where.sin6_port));
    ASSERT_TRUE(client.waitForConnected(5000));
    // The handshake is done and the link waits in the backlog, so accept returns at once. The
    // listener is not needed after that one link.
    int const link = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(link, 0);
    QTcpSocket accepted;
    // Qt takes the accepted descriptor and reports the peer as IPv6, which the next check
    // confirms.
    ASSERT_TRUE(accepted.setSocketDescriptor(link));
    ASSERT_EQ(accepted.peerAddress().protocol(), QAbstractSocket::IPv6Protocol)
        << accepted.peerAddress().toString().toStdString();
    EXPECT_TRUE(PeerAllowList().allow(QHostAddress("127.0.40.6")).admit(accepted));
    EXPECT_TRUE(PeerAllowList().allowLoopback().admit(accepted));
    EXPECT_FALSE(PeerAllowList().allow(QHostAddress("127.0.40.7")).admit(accepted));
}

} // namespace

int main(int argc, char** argv)
{
    // Created before the tests run, since they turn its event loop to connect and accept sockets.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
