// The driver's log lines that a peer coming and going can repeat, one table
// row each (testsupport/repeatedlines.h): a client of each port lost, a
// command client's connection, a client dropped because it does not read.
// Each kind, per peer (and port and cause), is told at once a few times
// (clients of one peer that end together are each told), then once an
// interval with the count of those left out; a new peer is told at once.
//
// No sensor and no controller: the driver searches and retries meanwhile,
// as it does while they are absent. Addresses: 127.0.93.0/24.

#include "server.h"

#include "repeatedlines.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpSocket>

#include <memory>

namespace {

constexpr int kSubnet = 93;
constexpr int kWaitMs = 10000;
constexpr std::chrono::milliseconds kInterval{1000};

using testsupport::RepeatedLineRow;

class DriverLogLinesTest : public ::testing::Test
{
protected:
    void startServer(qint64 maxPendingBytes = ServerOptions().maxPendingBytes)
    {
        options.listenAddress = address;
        options.portLister = [] { return QVector<SerialPortEntry>(); };
        options.maxPendingBytes = maxPendingBytes;
        options.repeatedLineIntervalMs = kInterval.count();
        // The robot's interfaces are not served: the controller is down.
        server = std::make_unique<Server>(address, options);
    }

    void TearDown() override
    {
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A client from `peer` of `port`, taken by the driver; `beforeClosing`
    // sent first; closed, and done once the driver has dropped it.
    bool comeAndGo(QHostAddress const& peer, quint16 port, QByteArray const& beforeClosing = {})
    {
        int const before = server->trackedClients();
        QTcpSocket client;
        if (!client.bind(peer, 0)) {
            return false;
        }
        client.connectToHost(address, port);
        if (!testsupport::processEventsUntil([&] { return server->trackedClients() == before + 1; },
                                             kWaitMs)) {
            return false;
        }
        if (!beforeClosing.isEmpty()) {
            client.write(beforeClosing);
        }
        client.disconnectFromHost();
        return testsupport::processEventsUntil([&] { return server->trackedClients() == before; },
                                               kWaitMs);
    }

    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const peer = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const otherPeer = testsupport::nextLoopbackAddress(kSubnet);
    ServerOptions options;
    std::unique_ptr<Server> server;
};

TEST_F(DriverLogLinesTest, AClientOfAPortLostOverAndOver)
{
    startServer();
    quint16 const stream = options.streamCompensatedPort;
    auto const lost = [&](QHostAddress const& from) {
        return QStringLiteral("Lost the client %1 of port %2: ").arg(from.toString()).arg(stream);
    };
    RepeatedLineRow const row{"a stream client that comes and goes, as a probe does",
                              lost(peer),
                              [&] { return comeAndGo(peer, stream); },
                              Server::__clientLinesAtOnce,
                              lost(otherPeer),
                              [&] { return comeAndGo(otherPeer, stream); }};
    testsupport::expectBoundedRepeats(row, kInterval);
    // Another port of the same peer is told at once too.
    testlog::LogCapture log;
    ASSERT_TRUE(comeAndGo(peer, options.eventPort));
    EXPECT_EQ(log.repeatsOf(QStringLiteral("Lost the client %1 of port %2: ")
                                .arg(peer.toString())
                                .arg(options.eventPort))
                  .written,
              1);
}

TEST_F(DriverLogLinesTest, ACommandClientConnectingOverAndOver)
{
    startServer();
    testlog::LogCapture log;
    RepeatedLineRow const row{"a command client that connects and leaves",
                              QStringLiteral("Client Socket Connection QTcpSocket("),
                              [&] { return comeAndGo(peer, options.clientPort); },
                              Server::__clientLinesAtOnce,
                              QStringLiteral("Client Socket Connection QTcpSocket("),
                              [&] { return comeAndGo(otherPeer, options.clientPort); }};
    testsupport::expectBoundedRepeats(row, kInterval);
}

TEST_F(DriverLogLinesTest, ACommandClientThatDoesNotReadOverAndOver)
{
    // Every reply is more than such a client may leave unread.
    startServer(0);
    auto const dropped = [](QHostAddress const& from) {
        return QStringLiteral("Dropping a client that does not read: ") + from.toString();
    };
    RepeatedLineRow const row{"a command client that never reads its reply",
                              dropped(peer),
                              [&] { return comeAndGo(peer, options.clientPort, "GET VER"); },
                              Server::__clientLinesAtOnce,
                              dropped(otherPeer),
                              [&] { return comeAndGo(otherPeer, options.clientPort, "GET VER"); }};
    testsupport::expectBoundedRepeats(row, kInterval);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
