// The driver's log lines that a peer coming and going can repeat, one table
// row each (testsupport/repeatedlines.h): a client of each port lost, a
// command client's connection, a client dropped because it does not read, a
// foreign peer refused; and the lines of the port checks that every search
// of the sensor writes again while an adapter is plugged in and its sensor
// does not answer.
// Each kind, per peer (and port and cause), is written the first time, then
// once an interval with the count of those left out; a new peer, port or
// cause is told at once.
//
// No sensor and no controller: the driver searches and retries meanwhile,
// as it does while they are absent. Addresses: 127.0.93.0/24.

#include "server.h"

#include "repeatedlines.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>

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

    // A client from `from` of `port` that the driver closes at once.
    bool refused(QHostAddress const& from, quint16 port)
    {
        QTcpSocket client;
        if (!client.bind(from, 0)) {
            return false;
        }
        client.connectToHost(address, port);
        return testsupport::processEventsUntil(
                   [&] { return client.state() == QAbstractSocket::UnconnectedState; }, kWaitMs) &&
               server->trackedClients() == 0;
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
                              1,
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
                              1,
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
                              1,
                              dropped(otherPeer),
                              [&] { return comeAndGo(otherPeer, options.clientPort, "GET VER"); }};
    testsupport::expectBoundedRepeats(row, kInterval);
}

// A host not on the driver's list that keeps coming back to a port: its
// refusal is told the first time, then once an interval with the count;
// another such host, or the same one on another port, is told at once.
TEST_F(DriverLogLinesTest, AForeignPeerConnectingOverAndOver)
{
    options.peers = PeerAllowList().allow(peer);
    startServer();
    QHostAddress const foreign = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const otherForeign = testsupport::nextLoopbackAddress(kSubnet);
    auto const refusal = [&](QHostAddress const& from, quint16 port) {
        return QStringLiteral("Refused connection from %1 on port %2")
            .arg(from.toString())
            .arg(port);
    };
    quint16 const commands = options.clientPort;
    RepeatedLineRow const row{"a foreign command client, closed at once each time",
                              refusal(foreign, commands),
                              [&] { return refused(foreign, commands); },
                              1,
                              refusal(otherForeign, commands),
                              [&] { return refused(otherForeign, commands); }};
    testsupport::expectBoundedRepeats(row, kInterval);
    testlog::LogCapture log;
    ASSERT_TRUE(refused(foreign, options.eventPort));
    EXPECT_EQ(log.repeatsOf(refusal(foreign, options.eventPort)).written, 1);
}

// The sensor's search while an adapter is plugged in and nothing answers on
// it: the port check runs and its lines are written at every search. The
// adapters are listed at locations where nothing is, so that each search
// fails at once after the checks.
class PortSearchLines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Ends with the code the file "code" holds, or not at all while the
        // file "hang" is there.
        QFile script(check);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        QTextStream(&script) << "#!/bin/sh\n"
                             << "[ -e '" << dir.filePath("hang") << "' ] && exec sleep 60\n"
                             << "exit $(cat '" << dir.filePath("code") << "')\n";
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        exitWith(1);
        plugIn(QStringLiteral("ttyUSB0"));
        sensor.setRepeatedLineInterval(kInterval);
    }

    void exitWith(int code)
    {
        QFile file(dir.filePath("code"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(code));
    }
    void hang()
    {
        QFile file(dir.filePath("hang"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    void plugIn(QString const& name) { ports.append({name, dir.filePath(name)}); }

    // One search, which finds no sensor.
    bool search() { return !sensor.connectToDevice() && !sensor.isConnected(); }

    QString checkLine(QString const& port, QString const& outcome) const
    {
        return QStringLiteral("command : ") + check + QStringLiteral(" /dev/") + port + outcome;
    }

    QTemporaryDir dir;
    QString const check = dir.filePath("check");
    QVector<SerialPortEntry> ports;
    Sensor sensor{[this] { return ports; }, check};
};

TEST_F(PortSearchLines, ThePortCheckOverAndOver)
{
    RepeatedLineRow const row{"an adapter whose sensor does not answer, searched again and again",
                              checkLine(QStringLiteral("ttyUSB0"), "; return code : 1"),
                              [&] { return search(); },
                              1,
                              checkLine(QStringLiteral("ttyUSB0"), "; return code : 2"),
                              [&] {
                                  exitWith(2);
                                  return search();
                              }};
    testsupport::expectBoundedRepeats(row, kInterval);
}

TEST_F(PortSearchLines, ThePortAppendedOverAndOver)
{
    RepeatedLineRow const row{"a free adapter whose sensor does not answer",
                              QStringLiteral("port appended: ttyUSB0"),
                              [&] { return search(); },
                              1,
                              QStringLiteral("port appended: ttyUSB1"),
                              [&] {
                                  plugIn(QStringLiteral("ttyUSB1"));
                                  return search();
                              }};
    testsupport::expectBoundedRepeats(row, kInterval);
}

TEST_F(PortSearchLines, APortCheckThatNeverEndsOverAndOver)
{
    hang();
    sensor.setPortCheckTimeout(std::chrono::milliseconds(100));
    QString const busy = QStringLiteral("; no end after 100 ms, port taken as busy");
    RepeatedLineRow const row{"a port check that never ends, at every search",
                              checkLine(QStringLiteral("ttyUSB0"), busy),
                              [&] { return search(); },
                              1,
                              checkLine(QStringLiteral("ttyUSB1"), busy),
                              [&] {
                                  plugIn(QStringLiteral("ttyUSB1"));
                                  return search();
                              }};
    testsupport::expectBoundedRepeats(row, kInterval);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
