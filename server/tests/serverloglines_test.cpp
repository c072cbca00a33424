// The server's log lines that a repeating front-end, a churn of clients or
// an outage can repeat: each kind is written the first time, then at most
// once an interval with the count of those left out, and a new kind (another
// command, another state, another cause, another peer) is told at once. One
// table row per kind of line, run with a short interval so that the next
// line, with its count, comes within the test.
//
// Addresses, fixture n: the front-end sockets 127.0.151.n (a second peer
// 127.0.154.n), the robot 127.0.152.n, the server's listeners 127.0.153.n;
// the sensor address 127.0.155.n, where nothing listens.

#include "clientlistener.h"
#include "moviraserver.h"
#include "servermessagesender.h"

#include "applicationattributes.h"
#include "controllersim.h"
#include "logcapture.h"
#include "servertestsupport.h"
#include "sshstandin.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpSocket>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using servertest::address;
using servertest::nextFixture;
using servertest::waitUntil;

// The server's members the rows below drive and watch.
class MoviraServerTestAccess
{
public:
    explicit MoviraServerTestAccess(MoviraServer& s) : server(s) {}
    void setState(int s) { server.state = s; }
    int statusClients() const { return int(server.statusClients.size()); }
    std::int32_t lastRequest() const { return server.urScriptCounter; }
    bool connectRtde() { return server.connectRTDE(); }
    void disconnectRtde() { server.disconnectRTDE(); }
    bool linked() const { return server.urScriptSocket != nullptr; }
    void closeEarlierLinks() { server.closeEarlierProgramLinks(); }
    // One sample of the wrench through the impact check.
    void impactCheck(double force)
    {
        server.rawWrench.setZero();
        server.rawWrench[2] = force;
        server.checkIfImpactOccurred();
    }
    bool impactUnderWay() const { return server.impactSamples > 0; }
    // RTDE's data packages come in.
    bool rtdeStreaming() const { return server.rtdeDataReceived; }
    // The x of the TCP force in the latest RTDE package, 0 before one came.
    double rtdeForceX() const
    {
        MoviraServer::Vector6 force;
        return server.rtdeVector6(UR::RTDEOutputRegisterType::actual_TCP_force, force) ? force[0]
                                                                                       : 0.0;
    }
    // The latest RTDE package taken as a wrench sample, as on a G5 robot.
    void takeRtdeWrench() { server.onRTDEForceSensorDataReceived(); }
    // A run that re-orientation started ends when the cool-down is over.
    void endReorientationRun()
    {
        server.stateAtReorientationOn = MoviraServer::READY;
        server.onTimerAfterReorientTimeout();
    }

private:
    MoviraServer& server;
};

namespace {

// Occurrences of a line kind in a row's first interval.
constexpr int kRepeats = 5;
// The interval of the lines bounded by the setting, shortened for the test.
constexpr int kIntervalMs = 1000;

// A line the row expects, and how many times one occurrence writes it (a
// broadcast writes it once for each client).
struct Line
{
    QString text;
    int times = 1;
};

struct Row
{
    char const* what;
    int intervalMs;
    // Makes one occurrence and returns once it has been taken (its line, if
    // any, is written by then).
    std::function<void()> once;
    std::vector<Line> lines;
    // Another kind of the same line, told at once while the first is held
    // back; none where there is no other to make.
    std::function<void()> other;
    std::vector<Line> otherLines;
    // Occurrences made in the first interval, and how many of them the
    // bound lets through.
    int repeats = kRepeats;
    int perInterval = 1;
};

QString leftOutNote(int count)
{
    return QStringLiteral(" (%1 similar lines left out)").arg(count);
}

// Lines that hold `text`, and of those the ones that end with `end`.
int countHolding(testlog::LogCapture const& log, QString const& text,
                 QString const& end = QString())
{
    int count = 0;
    for (QString const& line : log.infoLines()) {
        count += line.contains(text) && line.endsWith(end) ? 1 : 0;
    }
    return count;
}

// Lines that hold `text` and carry no note, or exactly the note of `count`.
int countWithNote(testlog::LogCapture const& log, QString const& text, int count)
{
    if (count > 0) {
        return countHolding(log, text, leftOutNote(count));
    }
    return countHolding(log, text) - countHolding(log, text, QStringLiteral(" lines left out)"));
}

// Runs one row: its occurrences within the interval write each line once
// (or as often as the bound lets through, each time for every write of one
// occurrence); the other kind is told at once; then, with no further
// occurrence, once the interval has closed the last one left out is written
// with the count of the others, on the line itself (no line of the log holds
// a line break). The occurrences must fall within one interval: a round
// whose thread was held longer shows nothing and is made again, up to three
// tries.
void runRow(Row const& row, testlog::LogCapture& log)
{
    SCOPED_TRACE(row.what);
    for (int attempt = 1;; ++attempt) {
        // What an earlier round left out is written when its interval
        // closes; an interval after that line, the row's first is told at
        // once again.
        testsupport::runEventsFor((attempt == 1 ? 1 : 2) * row.intervalMs + 50);
        log.clear();
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < row.repeats; ++i) {
            row.once();
        }
        if (clock.elapsed() >= row.intervalMs) {
            std::printf("%s: %d occurrences took %lld ms, past the %d ms interval: the round shows "
                        "nothing\n",
                        row.what, row.repeats, static_cast<long long>(clock.elapsed()),
                        row.intervalMs);
            ASSERT_LT(attempt, 3) << "three rounds, none within the interval";
            continue;
        }
        for (Line const& line : row.lines) {
            EXPECT_EQ(countHolding(log, line.text), row.perInterval * line.times)
                << line.text.toStdString();
        }
        if (row.other) {
            row.other();
            for (Line const& line : row.otherLines) {
                EXPECT_EQ(countHolding(log, line.text), line.times) << line.text.toStdString();
            }
        }
        // No later occurrence: the count is written when the interval
        // closes, on the last line left out.
        auto const allWritten = [&] {
            for (Line const& line : row.lines) {
                if (countHolding(log, line.text) < row.perInterval * line.times + 1) {
                    return false;
                }
            }
            return true;
        };
        ASSERT_TRUE(testsupport::runEventsUntil(allWritten, row.intervalMs + 10000))
            << "no count written once the interval had closed";
        // Both clocks count whole milliseconds.
        EXPECT_GE(clock.elapsed(), row.intervalMs - 1) << "a count before its interval closed";
        for (Line const& line : row.lines) {
            int const leftOut = (row.repeats - row.perInterval) * line.times;
            EXPECT_EQ(countWithNote(log, line.text, leftOut - 1), 1)
                << line.text.toStdString() << leftOutNote(leftOut - 1).toStdString();
            EXPECT_EQ(countHolding(log, line.text), row.perInterval * line.times + 1)
                << line.text.toStdString();
        }
        EXPECT_EQ(countHolding(log, QStringLiteral("\n")), 0);
        return;
    }
}

// A front-end client: what it received.
struct Client
{
    explicit Client(QHostAddress from = QHostAddress()) : source(std::move(from)) {}

    bool connectTo(QHostAddress const& address, quint16 port)
    {
        if (!source.isNull()) {
            socket.bind(source);
        }
        socket.connectToHost(address, port);
        return socket.waitForConnected(5000);
    }
    // Writes and waits until `reply` has arrived (after what came before).
    bool ask(QByteArray const& command, QByteArray const& reply)
    {
        received.clear();
        socket.write(command);
        return waitUntil([&] {
            received += socket.readAll();
            return received.contains(reply);
        });
    }
    void drain() { socket.readAll(); }

    QHostAddress source;
    QTcpSocket socket;
    QByteArray received;
};

// --- the front-end sockets ---------------------------------------------------

class FrontEndLines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.startListening());
        ASSERT_TRUE(events.startListening());
        QObject::connect(&listener, &ClientListener::getState, &context,
                         [this] { listener.sendMoviraState(state); });
        ASSERT_TRUE(client.connectTo(here, ClientListener::__clientListenerPort));
        ASSERT_TRUE(eventClients[0].connectTo(here, ServerMessageSender::__messageListenerPort));
        ASSERT_TRUE(eventClients[1].connectTo(here, ServerMessageSender::__messageListenerPort));
        ASSERT_TRUE(waitUntil([&] { return events.clients().size() == 2; }));
    }

    // Waits until each of `clients` has received `line`.
    static void broadcastTaken(std::vector<Client*> const& clients, QByteArray const& line)
    {
        for (Client* one : clients) {
            ASSERT_TRUE(waitUntil([&] {
                one->received += one->socket.readAll();
                return one->received.contains(line);
            }));
            one->received.clear();
        }
    }

    int n = nextFixture();
    QHostAddress const here = address(151, n);
    testlog::LogCapture log;
    ClientListener listener{PeerAllowList().allowLoopback(), here,
                            ClientListener::__clientListenerPort, kIntervalMs};
    ServerMessageSender events{PeerAllowList().allowLoopback(), here,
                               ServerMessageSender::__messageListenerPort, kIntervalMs};
    QString state = QStringLiteral("READY");
    Client client;
    Client eventClients[2];
    QObject context; // the lambdas connected through it end first
};

QString commandLine(char const* text)
{
    return QStringLiteral("ClientListener::onReadyRead message: ") + QLatin1String(text);
}

QString writeLine(char const* text)
{
    return QStringLiteral("CommunicationSocket::writeQStringToSocket message: ") +
           QLatin1String(text);
}

TEST_F(FrontEndLines, EachRepeatingLineIsWrittenOnceThenWithItsCount)
{
    // A second peer of the command port: three clients get the zeroing
    // verdict.
    Client second;
    ASSERT_TRUE(second.connectTo(here, ClientListener::__clientListenerPort));
    Client otherPeer{address(154, n)};
    ASSERT_TRUE(otherPeer.connectTo(here, ClientListener::__clientListenerPort));
    ASSERT_TRUE(waitUntil([&] { return listener.clients().size() == 3; }));
    std::vector<Client*> const commandClients = {&client, &second, &otherPeer};
    std::vector<Client*> const eventTakers = {&eventClients[0], &eventClients[1]};
    QString const overlongLine =
        QStringLiteral("ClientListener: line of more than %1 bytes from %2 "
                       "dropped up to its line feed")
            .arg(ClientListener::__maxLineLength);
    // A line kept from a read that held a line feed, then grown past the
    // longest kept, whatever reads its bytes come in; the probe behind it
    // is answered once the line has been dropped.
    auto const overlongFrom = [&](Client& from) {
        ASSERT_TRUE(from.ask("GET VERSION\nAAAA", "MVX-1.2.0\n"));
        ASSERT_TRUE(from.ask(QByteArray(ClientListener::__maxLineLength, 'A') + "\nGET VERSION\n",
                             "MVX-1.2.0\n"));
    };

    std::vector<Row> const rows = {
        {"a command and its reply, a new command",
         kIntervalMs,
         [&] { ASSERT_TRUE(client.ask("SET REORIENTATION OFF\n", "OFF DONE\n")); },
         {{commandLine("SET REORIENTATION OFF")}, {writeLine("SET REORIENTATION OFF DONE")}},
         [&] { ASSERT_TRUE(client.ask("set mode free\n", "FREE DONE\n")); },
         {{commandLine("SET MODE FREE")}, {writeLine("SET MODE FREE DONE")}}},
        {"the same command with another of its arguments",
         kIntervalMs,
         [&] { ASSERT_TRUE(client.ask("SET VELTRA ON\n", "ON DONE\n")); },
         {{commandLine("SET VELTRA ON")}, {writeLine("SET VELTRA ON DONE")}},
         [&] { ASSERT_TRUE(client.ask("SET VELTRA OFF\n", "OFF DONE\n")); },
         {{commandLine("SET VELTRA OFF")}, {writeLine("SET VELTRA OFF DONE")}}},
        {"GET STATE polled, a new state",
         kIntervalMs,
         [&] {
             state = QStringLiteral("READY");
             ASSERT_TRUE(client.ask("GET STATE\n", "READY\n"));
         },
         {{writeLine("GET STATE READY")}},
         [&] {
             state = QStringLiteral("ACTIVE");
             ASSERT_TRUE(client.ask("GET STATE\n", "ACTIVE\n"));
         },
         {{writeLine("GET STATE ACTIVE")}}},
        {"an event to two clients, another event",
         kIntervalMs,
         [&] {
             events.onSendVeltraFailedZeroError();
             broadcastTaken(eventTakers, "ZERO ERROR VELTRA START\n");
         },
         {{writeLine("ZERO ERROR VELTRA START"), 2}},
         [&] {
             events.onReleasedWithVeltraControlOff();
             broadcastTaken(eventTakers, "DOUBLECLICK RELEASED WITH VELTRA OFF\n");
         },
         {{writeLine("DOUBLECLICK RELEASED WITH VELTRA OFF"), 2}}},
        {"the zeroing verdict to three clients, the other verdict",
         kIntervalMs,
         [&] {
             listener.sendSetZeroResultToClients(true);
             broadcastTaken(commandClients, "SET ZERO DONE\n");
         },
         {{writeLine("SET ZERO DONE"), 3}},
         [&] {
             listener.sendSetZeroResultToClients(false);
             broadcastTaken(commandClients, "SET ZERO FAILED\n");
         },
         {{writeLine("SET ZERO FAILED"), 3}}},
        {"an over-long line, another peer",
         kIntervalMs,
         [&] { overlongFrom(client); },
         {{overlongLine.arg(client.socket.localAddress().toString())}},
         [&] { overlongFrom(otherPeer); },
         {{overlongLine.arg(address(154, n).toString())}}},
        {"a client that connects and leaves again and again",
         kIntervalMs,
         [&] {
             int const before = events.clients().size();
             Client leaving;
             ASSERT_TRUE(leaving.connectTo(here, ServerMessageSender::__messageListenerPort));
             ASSERT_TRUE(waitUntil([&] { return events.clients().size() == before + 1; }));
             leaving.socket.disconnectFromHost();
             ASSERT_TRUE(waitUntil([&] { return events.clients().size() == before; }));
         },
         {{QStringLiteral("CommunicationSocket: port %1 client closed by its peer (The remote "
                          "host closed the connection)")
               .arg(ServerMessageSender::__messageListenerPort)}},
         {},
         {}},
    };
    for (Row const& row : rows) {
        runRow(row, log);
    }
}

// Text outside the command table is a peer's own: all of it is one kind,
// whatever it says, so that varying it gets no more lines.
TEST_F(FrontEndLines, TextOutsideTheTableSharesOneKind)
{
    for (int i = 0; i < 20; ++i) {
        quint64 const before = listener.commandsTaken();
        client.socket.write(QByteArray("XYZZY ") + QByteArray::number(i) + "\n");
        ASSERT_TRUE(waitUntil([&] { return listener.commandsTaken() > before; }));
    }
    EXPECT_EQ(countHolding(log, commandLine("XYZZY")), 1);
    EXPECT_EQ(countHolding(log, commandLine("XYZZY 0")), 1);
    // An argument a command does not know is that command's kind, not one
    // of its own.
    for (char const* mode : {"SET MODE NONSENSE1\n", "SET MODE NONSENSE2\n"}) {
        ASSERT_TRUE(client.ask(mode, "DONE\n"));
    }
    EXPECT_EQ(countHolding(log, commandLine("SET MODE")), 1);
    EXPECT_EQ(ClientListener::commandKind("SET MODE", "NONSENSE1"), "SET MODE");
    EXPECT_EQ(ClientListener::commandKind("SET MODE", "PLAN"), "SET MODE PLAN");
    EXPECT_EQ(ClientListener::commandKind("XYZZY 0", ""), "");
}

// --- the server's own lines ----------------------------------------------------

class ServerLines : public ::testing::Test
{
protected:
    ServerLines()
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(1, 2);
        sim.primary().setPeriodMs(20);
        MoviraServer::Settings settings;
        settings.listenAddress = address(153, n);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        settings.tickPeriodMs = 0; // ticked by hand: no state moves but the rows'
        settings.repeatedLineIntervalMs = kIntervalMs;
        server = std::make_unique<MoviraServer>(address(152, n), address(155, n), settings);
        access = std::make_unique<MoviraServerTestAccess>(*server);
        QObject::connect(server.get(), &MoviraServer::setZeroResult, &context,
                         [this](bool) { ++verdicts; });
    }
    void SetUp() override
    {
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(server->start());
    }

    int n = nextFixture();
    testlog::LogCapture log;
    SshStandIn ssh;
    controllersim::ControllerSim sim{address(152, n)};
    std::unique_ptr<MoviraServer> server;
    std::unique_ptr<MoviraServerTestAccess> access;
    int verdicts = 0;
    QObject context; // the lambdas connected through it end first
};

TEST_F(ServerLines, EachRepeatingLineIsWrittenOnceThenWithItsCount)
{
    // The robot program's link, connected from the robot's address.
    QTcpSocket link;
    link.bind(address(152, n));
    link.connectToHost(address(153, n), 63354);
    ASSERT_TRUE(link.waitForConnected(5000));
    ASSERT_TRUE(waitUntil([&] { return servertest::serverEndOf(*server, link) != nullptr; }));
    std::int32_t counter = 0;
    auto const request = [&] {
        link.write(servertest::programRequest(++counter));
        ASSERT_TRUE(waitUntil([&] { return access->lastRequest() == counter; }));
    };
    double force = 60.0; // beyond the impact threshold of the force along z
    QString const statusGone =
        QStringLiteral("Status client gone (The remote host closed the connection): dropped");
    // A TCP force along x from the controller, taken once a package carries
    // it.
    auto const rtdeWrench = [&](double x) {
        sim.rtde().setOutput("actual_TCP_force", QVariantList{x, 0.0, 0.0, 0.0, 0.0, 0.0});
        ASSERT_TRUE(waitUntil([&] {
            double const taken = access->rtdeForceX();
            return std::isnan(x) ? std::isnan(taken) : taken == x;
        }));
        access->takeRtdeWrench();
    };

    std::vector<Row> const rows = {
        {"re-orientation off, then on",
         kIntervalMs,
         [&] { server->onSetReorient("OFF"); },
         {{QStringLiteral("reorientation off")}},
         [&] { server->onSetReorient("ON"); },
         {{QStringLiteral("reorientation on")}}},
        {"a request outside hand guiding, another state",
         kIntervalMs,
         [&] {
             access->setState(MoviraServer::READY);
             request();
         },
         {{QStringLiteral("not answered: state READY")}},
         [&] {
             access->setState(MoviraServer::ON_READY);
             request();
         },
         {{QStringLiteral("not answered: state ON_READY")}}},
        {"a status client that connects and leaves again and again",
         kIntervalMs,
         [&] {
             QTcpSocket status;
             status.connectToHost(address(153, n), 63356);
             ASSERT_TRUE(status.waitForConnected(5000));
             ASSERT_TRUE(waitUntil([&] { return access->statusClients() == 1; }));
             status.disconnectFromHost();
             ASSERT_TRUE(waitUntil([&] {
                 server->tick();
                 return access->statusClients() == 0;
             }));
         },
         {{statusGone}},
         {},
         {}},
        {"RTDE set up for a run and closed after it",
         kIntervalMs,
         [&] {
             ASSERT_TRUE(access->connectRtde());
             access->disconnectRtde();
         },
         {{QStringLiteral("RTDE client started")}, {QStringLiteral("RTDE client disconnected.")}},
         {},
         {}},
        {"a zeroing order the absent sensor driver refuses",
         kIntervalMs,
         [&] {
             int const before = verdicts;
             server->onSetZero();
             ASSERT_TRUE(waitUntil([&] { return verdicts > before; }));
         },
         {{QStringLiteral("Unable to send the zeroing order to the sensor driver at %1:63350: "
                          "Connection refused")
               .arg(address(155, n).toString())}},
         {},
         {}},
        {"an impact and its end, again and again",
         kIntervalMs,
         [&] {
             // A jump of the force, then the same force until the check's
             // reference has followed it.
             force = -force;
             for (int i = 0; i < 1000 && (i == 0 || access->impactUnderWay()); ++i) {
                 access->impactCheck(force);
             }
             ASSERT_FALSE(access->impactUnderWay());
         },
         {{QStringLiteral("impact detected")}, {QStringLiteral("impact ended after")}},
         {},
         {}},
        {"the sensor stream silent, then closed",
         kIntervalMs,
         [&] { QMetaObject::invokeMethod(server.get(), "onForceSensorWatchdogTimeout"); },
         {{QStringLiteral("force sensor silent for 200 ms")}},
         [&] { QMetaObject::invokeMethod(server.get(), "onForceSensorDisconnected"); },
         {{QStringLiteral("force sensor disconnected")}}},
        {"RTDE silent",
         kIntervalMs,
         [&] { QMetaObject::invokeMethod(server.get(), "onRTDEWatchdogTimeout"); },
         {{QStringLiteral("RTDE silent for 200 ms")}},
         {},
         {}},
        // Last: it leaves the RTDE link up, whose packages hold the watchdog
        // of the row above off.
        {"a controller whose TCP force alternates numbers and NaN",
         kIntervalMs,
         [&] {
             if (!access->rtdeStreaming()) {
                 ASSERT_TRUE(access->connectRtde());
             }
             rtdeWrench(std::nan(""));
             rtdeWrench(1.0);
         },
         {{QStringLiteral("RTDE TCP force or pose not finite: samples dropped")}},
         {},
         {}},
    };
    for (Row const& row : rows) {
        runRow(row, log);
    }
}

// Every end of hand guiding is written at its time with its cause, however
// often runs end: each run needs a start, and those lines are the bounded
// ones. Ten ends of one cause within one interval of the other lines leave
// ten lines, and an end of another cause among them is written too.
TEST_F(ServerLines, EveryEndOfHandGuidingIsWrittenAtItsTime)
{
    QString const offLine =
        QStringLiteral("Hand guiding ends (ACTIVE -> ON_READY): hand guiding turned off");
    QString const reorientLine = QStringLiteral(
        "Hand guiding ends (ACTIVE -> ON_READY): re-orientation, which started this run, is off");
    for (int i = 1; i <= 10; ++i) {
        access->setState(MoviraServer::ACTIVE);
        // "OFF" from a front-end, whatever text came with it.
        server->onSetVeltra(i % 2 == 0 ? "OFF" : "anything but ON");
        EXPECT_EQ(countHolding(log, offLine), i) << "end " << i << " has no line at its time";
        if (i == 5) {
            access->setState(MoviraServer::ACTIVE);
            access->endReorientationRun();
            EXPECT_EQ(countHolding(log, reorientLine), 1);
        }
    }
    EXPECT_EQ(countHolding(log, QStringLiteral("lines left out")), 0);
}

// The robot program's link, with none held before: each connection from
// the robot's address is taken at once.
TEST_F(ServerLines, EachRepeatingLineOfTheProgramLinkIsWrittenOnceThenWithItsCount)
{
    auto const linked = [&](QTcpSocket& link) {
        link.bind(address(152, n));
        link.connectToHost(address(153, n), 63354);
        ASSERT_TRUE(link.waitForConnected(5000));
        ASSERT_TRUE(waitUntil([&] { return access->linked(); }));
    };
    // Each run's program closes its link as it ends.
    auto const closedInState = [&](int state) {
        access->setState(state);
        QTcpSocket link;
        ASSERT_NO_FATAL_FAILURE(linked(link));
        link.disconnectFromHost();
        ASSERT_TRUE(waitUntil([&] { return !access->linked(); }));
    };
    QString const closedLine =
        QStringLiteral("Robot program link closed by its peer in state %1 (The remote host "
                       "closed the connection)");

    std::vector<Row> const rows = {
        {"the link closed by its peer, another state",
         kIntervalMs,
         [&] { closedInState(MoviraServer::READY); },
         {{closedLine.arg(QStringLiteral("READY"))}},
         [&] { closedInState(MoviraServer::ACTIVE); },
         {{closedLine.arg(QStringLiteral("ACTIVE"))}}},
        {"the earlier link closed by each send of the program",
         kIntervalMs,
         [&] {
             QTcpSocket link;
             ASSERT_NO_FATAL_FAILURE(linked(link));
             access->closeEarlierLinks();
             ASSERT_TRUE(
                 waitUntil([&] { return link.state() == QAbstractSocket::UnconnectedState; }));
         },
         {{QStringLiteral("Sending the robot program: 1 earlier program link(s) closed")}},
         {},
         {}},
    };
    for (Row const& row : rows) {
        runRow(row, log);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
