// The robot folder's log lines that an outage or a repeating peer can
// repeat, one table row each (testsupport/repeatedlines.h): the controller
// link's reconnection while the service refuses or never answers, its loss
// and reconnection while the service accepts and closes, an explicit connect
// repeated while the service refuses, the dashboard client's lines while its
// service accepts and closes on every connection, and a listening
// port's lines for a foreign peer, for an allowed peer beyond the cap and
// for a connection gone before it was accepted. Each is written the first time,
// then once an interval with the count of those left out; a new cause or
// peer is told at once.
//
// Addresses: 127.0.12.0/24, one per row.

#include "peerlistener.h"
#include "tcp_connection.h"
#include "ur_dashboard_server.h"

#include "controllersim.h"
#include "repeatedlines.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QTcpSocket>

#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using std::chrono::milliseconds;
using testsupport::RepeatedLineRow;

namespace {

constexpr int kSubnet = 12;
constexpr int kPort = 29999;
// The rows' bound: short, so that a row waits out one interval in a second.
constexpr milliseconds kInterval{1000};
constexpr int kWaitMs = 10000;

QHostAddress nextAddress()
{
    return testsupport::nextLoopbackAddress(kSubnet);
}

// A controller link with auto-reconnection whose attempts the row makes one
// at a time (the periodic ones are an hour apart), against the dashboard
// service of a stand-in.
class ReconnectingLink
{
public:
    explicit ReconnectingLink(ConnectionMode mode) : sim(nextAddress(), mode), host(sim.host())
    {
        sim.dashboard().setGreeting(controllersim::Greeting::Missing);
        connection.setAutoReconnection(true);
        connection.setReconnectionInterval(std::chrono::hours(1));
        connection.setRepeatedLineInterval(kInterval);
        connection.timeout = milliseconds(100);
        QObject::connect(&connection, &QAbstractSocket::errorOccurred, [this] { ++errors; });
        QObject::connect(&connection, &QAbstractSocket::stateChanged,
                         [this](QAbstractSocket::SocketState s) {
                             unconnected += s == QAbstractSocket::UnconnectedState ? 1 : 0;
                         });
    }

    bool started() const { return sim.started(); }
    bool connectNow() { return connection.connectSocket(host, kPort); }

    // One reconnection attempt, as the periodic timer makes it; done when
    // `ended()` says its outcome came.
    bool attempt(std::function<bool()> const& ended)
    {
        QMetaObject::invokeMethod(&connection, "onReconnect", Qt::DirectConnection);
        return testsupport::runEventsUntil(ended, kWaitMs);
    }
    bool refusedAttempt()
    {
        int const before = errors;
        return attempt([&] { return errors > before; });
    }
    // Given up after the connection's time-out.
    bool unansweredAttempt()
    {
        int const before = unconnected;
        return attempt([&] { return unconnected > before; });
    }
    // The service closes the link, and the next attempt makes it again: a
    // controller that accepts and then closes, over and over.
    bool closedAndRemade()
    {
        // The service's thread has taken the link it is to close.
        if (!testsupport::pollUntil([&] { return sim.dashboard().openClientCount() == 1; },
                                    kWaitMs)) {
            return false;
        }
        int const before = unconnected;
        sim.dashboard().dropClients();
        return testsupport::runEventsUntil([&] { return unconnected > before; }, kWaitMs) &&
               attempt([&] { return connection.state() == QAbstractSocket::ConnectedState; });
    }

    QString line(char const* text) const
    {
        return QStringLiteral("%1 %2 : %3").arg(QLatin1String(text)).arg(host.c_str()).arg(kPort);
    }

    ControllerSim sim;
    std::string host;
    TcpConnection connection;
    int errors = 0;
    int unconnected = 0;
};

TEST(RepeatedLines, TheControllerLinkWhileItsServiceRefuses)
{
    ReconnectingLink link(ConnectionMode::Refusing);
    ASSERT_TRUE(link.started());
    testlog::LogCapture log;
    bool first = true;
    RepeatedLineRow const row{
        "refused: the connect, then each retry",
        link.line("QTcpSocket error : QAbstractSocket::ConnectionRefusedError"),
        [&] {
            if (first) {
                first = false;
                return !link.connectNow();
            }
            return link.refusedAttempt();
        },
        1,
        // The service stops answering: a new cause.
        link.line("QTcpSocket onStateChanged QAbstractSocket::UnconnectedState"),
        [&] {
            return link.sim.dashboard().setMode(ConnectionMode::NeverAccept) &&
                   link.unansweredAttempt();
        }};
    testsupport::expectBoundedRepeats(row, kInterval);
    // The retries that failed as the one before did not write the states
    // they passed through: those of the connect alone are there.
    EXPECT_EQ(log.repeatsOf(link.line("QTcpSocket onStateChanged QAbstractSocket::HostLookupState"))
                  .written,
              1);
    EXPECT_EQ(log.repeatsOf(link.line("QTcpSocket onStateChanged QAbstractSocket::ConnectingState"))
                  .written,
              1);

    // The service back: the reconnection is told at once.
    ASSERT_TRUE(link.sim.dashboard().setMode(ConnectionMode::Accepting));
    ASSERT_TRUE(
        link.attempt([&] { return link.connection.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_EQ(log.repeatsOf(link.line("Reconnection succeeds to")).written, 1);
    EXPECT_EQ(log.repeatsOf(link.line("QTcpSocket onStateChanged QAbstractSocket::ConnectedState"))
                  .written,
              1);
}

TEST(RepeatedLines, TheControllerLinkWhileItsServiceNeverAnswers)
{
    ReconnectingLink link(ConnectionMode::NeverAccept);
    ASSERT_TRUE(link.started());
    ASSERT_FALSE(link.connectNow()); // the outage's first lines, before the row
    RepeatedLineRow const row{
        "unanswered: each retry given up after the time-out",
        link.line("QTcpSocket onStateChanged QAbstractSocket::UnconnectedState"),
        [&] { return link.unansweredAttempt(); }, 1,
        // The service refuses now: a new cause.
        link.line("QTcpSocket error : QAbstractSocket::ConnectionRefusedError"),
        [&] {
            return link.sim.dashboard().setMode(ConnectionMode::Refusing) && link.refusedAttempt();
        }};
    testsupport::expectBoundedRepeats(row, kInterval);
}

// A service that accepts and closes again, each time the link retries: the
// loss and the reconnection are each told the first time, then once an
// interval with their count.
TEST(RepeatedLines, TheControllerLinkWhoseServiceAcceptsAndCloses)
{
    for (char const* text : {"QTcpSocket onDisconnected", "Reconnection succeeds to"}) {
        ReconnectingLink link(ConnectionMode::Accepting);
        ASSERT_TRUE(link.started());
        ASSERT_TRUE(link.connectNow());
        RepeatedLineRow const row{std::string("accepted, then closed: ") + text,
                                  link.line(text),
                                  [&] { return link.closedAndRemade(); },
                                  1,
                                  {},
                                  {}};
        testsupport::expectBoundedRepeats(row, kInterval);
    }
}

// A caller that connects again and again: to a service that refuses, the
// connect and its failure, and to one that accepts, its success, are each
// told the first time, then once an interval with their count; a connect to
// another service is told at once.
TEST(RepeatedLines, AnExplicitConnectRepeated)
{
    struct Case
    {
        ConnectionMode mode;
        char const* text;
    };
    for (Case const c : {Case{ConnectionMode::Refusing, "TcpConnection::connect("},
                         Case{ConnectionMode::Refusing, "Unable du connect to socket"},
                         Case{ConnectionMode::Accepting, "Connect success to socket to"}}) {
        ReconnectingLink link(c.mode);
        ControllerSim other(nextAddress(), c.mode);
        ASSERT_TRUE(link.started() && other.started());
        link.connection.setAutoReconnection(false);
        bool const succeeds = c.mode == ConnectionMode::Accepting;
        auto const lineOf = [&](std::string const& host) {
            return c.text == std::string("TcpConnection::connect(")
                       ? QStringLiteral("TcpConnection::connect( %1 : %2 )")
                             .arg(host.c_str())
                             .arg(kPort)
                       : QStringLiteral("%1 %2 : %3").arg(c.text).arg(host.c_str()).arg(kPort);
        };
        RepeatedLineRow const row{
            std::string("connected again: ") + c.text,
            lineOf(link.host),
            [&] { return link.connectNow() == succeeds; },
            1,
            lineOf(other.host()),
            [&] { return link.connection.connectSocket(other.host(), kPort) == succeeds; }};
        testsupport::expectBoundedRepeats(row, kInterval);
    }
}

// The dashboard client opened again and again on a service that accepts
// and closes at once: every line of each connection is told the first time,
// then once an interval with its count; another controller is told at once.
TEST(RepeatedLines, TheDashboardWhoseServiceAcceptsAndCloses)
{
    struct Case
    {
        char const* text;
        // The line ends in the host and port.
        bool withHost;
    };
    for (Case const c :
         {Case{"DashboardServer onConnected 0x", false},
          Case{"DashboardServer::onConnected message is not the one expected :  ", false},
          Case{"DashboardServer::onConnected Disconnecting the TcpConnection.", false},
          Case{"Link down (closed by its peer, or never made) during a line read on", true}}) {
        ControllerSim sim(nextAddress(), ConnectionMode::AcceptAndClose);
        ControllerSim other(nextAddress(), ConnectionMode::AcceptAndClose);
        ASSERT_TRUE(sim.started() && other.started());
        UR::DashboardServer client;
        auto* link = dynamic_cast<TcpConnection*>(client.getConnection());
        ASSERT_NE(link, nullptr);
        link->setRepeatedLineInterval(kInterval);
        client.setReadWriteTimout(milliseconds(100));
        auto const lineOf = [&](std::string const& host) {
            return c.withHost
                       ? QStringLiteral("%1 %2 : %3").arg(c.text).arg(host.c_str()).arg(kPort)
                       : QString::fromLatin1(c.text);
        };
        RepeatedLineRow const row{std::string("accepted, then closed: ") + c.text,
                                  lineOf(sim.host()),
                                  [&] { return !client.openConnection(sim.host()); },
                                  1,
                                  lineOf(other.host()),
                                  [&] { return !client.openConnection(other.host()); }};
        testsupport::expectBoundedRepeats(row, kInterval);
    }
}

// A listening port that takes `allowed` and `alsoAllowed`, with room for one
// client, the one held here; `foreign` and `alsoForeign` it refuses.
class FullPort
{
public:
    FullPort()
    {
        listener.setRepeatedLineInterval(kInterval);
        QObject::connect(&listener, &PeerListener::newConnection, [this] {
            while (QTcpSocket* socket = listener.nextPendingConnection()) {
                taken.emplace_back(socket);
            }
        });
    }

    bool listen() { return listener.listen(address, 0); }

    // A client from `source` that the kernel has connected, taken at once;
    // -1 when it could not connect.
    int connectFrom(QHostAddress const& source)
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source.toIPv4Address());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.serverPort());
        to.sin_addr.s_addr = htonl(address.toIPv4Address());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        clients.push_back(fd);
        return fd;
    }
    // A client from `source` whose connection is reset before the port
    // takes it, then taken.
    bool resetBeforeAccepted(QHostAddress const& source)
    {
        int const fd = connectFrom(source);
        if (fd < 0) {
            return false;
        }
        struct linger const now = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
        clients.pop_back();
        std::this_thread::sleep_for(milliseconds(20)); // the reset reaches the kernel
        return listener.acceptWaiting() == 1;
    }
    bool oneMoreFrom(QHostAddress const& source)
    {
        return connectFrom(source) >= 0 && listener.acceptWaiting() == 1;
    }

    QString line(char const* format, QHostAddress const& peer) const
    {
        return QString::fromLatin1(format).arg(peer.toString()).arg(listener.serverPort());
    }

    ~FullPort()
    {
        taken.clear();
        for (int fd : clients) {
            ::close(fd);
        }
    }

    QHostAddress const address = nextAddress();
    QHostAddress const allowed = nextAddress();
    QHostAddress const alsoAllowed = nextAddress();
    QHostAddress const foreign = nextAddress();
    QHostAddress const alsoForeign = nextAddress();
    PeerListener listener{PeerAllowList().allow(allowed).allow(alsoAllowed), 1};
    std::vector<std::unique_ptr<QTcpSocket>> taken;
    std::vector<int> clients;
};

TEST(RepeatedLines, AListeningPortWhoseAllowedPeerRepeatsBeyondItsCap)
{
    FullPort port;
    ASSERT_TRUE(port.listen());
    ASSERT_TRUE(port.oneMoreFrom(port.allowed));
    ASSERT_EQ(port.taken.size(), 1u);
    RepeatedLineRow const row{
        "one more client of the same peer, each closed at once",
        port.line("Closed connection from %1 on port %2: 1 clients are connected", port.allowed),
        [&] { return port.oneMoreFrom(port.allowed); },
        1,
        port.line("Closed connection from %1 on port %2: 1 clients are connected",
                  port.alsoAllowed),
        [&] { return port.oneMoreFrom(port.alsoAllowed); }};
    testsupport::expectBoundedRepeats(row, kInterval);
    EXPECT_EQ(port.taken.size(), 1u);
}

// A foreign peer that keeps coming back: its refusal is told the first
// time, then once an interval with the count; another foreign peer is told
// at once.
TEST(RepeatedLines, AListeningPortWhoseForeignPeerRepeats)
{
    FullPort port;
    ASSERT_TRUE(port.listen());
    RepeatedLineRow const row{"a foreign peer, closed at once each time",
                              port.line("Refused connection from %1 on port %2", port.foreign),
                              [&] { return port.oneMoreFrom(port.foreign); },
                              1,
                              port.line("Refused connection from %1 on port %2", port.alsoForeign),
                              [&] { return port.oneMoreFrom(port.alsoForeign); }};
    testsupport::expectBoundedRepeats(row, kInterval);
    EXPECT_TRUE(port.taken.empty());
}

TEST(RepeatedLines, AListeningPortWhoseConnectionsAreResetBeforeTheyAreAccepted)
{
    FullPort port;
    ASSERT_TRUE(port.listen());
    testlog::LogCapture log;
    RepeatedLineRow const row{
        "reset before it was accepted: no refusal, no client",
        QStringLiteral("Port %1: a connection closed by its peer before it was accepted")
            .arg(port.listener.serverPort()),
        [&] { return port.resetBeforeAccepted(port.allowed); },
        1,
        {},
        {}};
    testsupport::expectBoundedRepeats(row, kInterval);
    // Neither a refusal (its address is gone, not foreign) nor a client.
    EXPECT_EQ(log.repeatsOf(QStringLiteral("Refused")).written, 0);
    EXPECT_TRUE(port.taken.empty());
    EXPECT_EQ(port.listener.clientCount(), 0);
}

} // namespace
