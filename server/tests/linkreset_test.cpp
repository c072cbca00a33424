// Every link of the server reset by its peer (SO_LINGER {1, 0}, then close:
// the peer's kernel sends a reset) at the moment the server writes to it,
// and, where the server waits on the link, while it waits. Each row shows
// that the server survives (a crash or a sanitizer report fails the whole
// program), writes the line that names the loss, and serves the next peer
// on that link.
//
// Qt's flush(), waitFor...() and abort() can emit disconnected() before
// they return; a reset is how a peer makes them do it on purpose.
//
// Addresses, fixture n: robot 127.0.130.n, sensor driver 127.0.131.n (the
// stand-in, or the resetting peer below in its place), the server's
// listeners 127.0.132.n, the controller clients' peers 127.0.133.n.

#include "moviraserver.h"

#include "clientlistener.h"
#include "controllersim.h"
#include "driverzeroorder.h"
#include "logcapture.h"
#include "rtdeclientprotocolv1.h"
#include "sensordriverstandin.h"
#include "servermessagesender.h"
#include "servertestsupport.h"
#include "sshstandin.h"
#include "ur_dashboard_server.h"
#include "urprimaryclient.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using servertest::address;
using servertest::answerCounter;
using servertest::programRequest;
using servertest::waitUntil;

class MoviraServerTestAccess
{
public:
    explicit MoviraServerTestAccess(MoviraServer& s) : server(s) {}
    MoviraServer& server;

    void setState(int s) { server.setState(s); }
    bool connectRtde() { return server.connectRTDE(); }
    bool rtdeDataReceived() const { return server.rtdeDataReceived; }
    void attachSensorDriver() { server.attachSensorDriver(); }
    bool sensorAttached() const { return server.sensor != nullptr; }
};

namespace {

// The kernel of `fd` answers its peer with a reset when it is closed.
void resetOnClose(int fd)
{
    linger const abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void resetNow(QTcpSocket& socket)
{
    socket.flush();
    resetOnClose(int(socket.socketDescriptor()));
    socket.abort();
}

// Up to `size` bytes that arrive on `fd` within `ms`; fewer when the peer
// closes or the time passes.
QByteArray receive(int fd, int size, int ms)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (got.size() < size && clock.elapsed() < ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, int(n));
    }
    return got;
}

void sendAll(int fd, QByteArray const& bytes)
{
    (void)::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
}

// A peer in threads of its own (the server's blocking waits hold the test's
// thread): it listens at address:port and runs the current script on each
// connection it accepts, each in a thread of its own. A script ends its
// connection (soon once `stopping` is set): it returns true to have it
// reset, false to close it gracefully.
class Peer
{
public:
    using Script = std::function<bool(int fd, std::atomic<bool> const& stopping)>;

    Peer(QHostAddress const& host, quint16 port)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int const on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(host.toIPv4Address());
        listening = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(listener, 8) == 0;
        acceptor = std::thread([this] { run(); });
    }
    ~Peer()
    {
        stopping = true;
        acceptor.join();
        for (std::thread& t : connections) {
            t.join();
        }
        ::close(listener);
    }
    Peer(Peer const&) = delete;
    Peer& operator=(Peer const&) = delete;

    bool started() const { return listening; }
    void setScript(Script s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        script = std::move(s);
    }

private:
    void run()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            int const fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            Script current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                current = script;
            }
            connections.emplace_back([this, fd, current] {
                if (current && current(fd, stopping)) {
                    resetOnClose(fd);
                }
                ::close(fd);
            });
        }
    }

    int listener = -1;
    bool listening = false;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    Script script;
    std::vector<std::thread> connections; // the acceptor's own
    std::thread acceptor;
};

// --- the server with the controller stand-in -------------------------------

// A server in READY (G3, the sensor-driver stand-in attached) that only ticks
// when told to.
class ServerLinks : public ::testing::Test
{
protected:
    ServerLinks() : n(servertest::nextFixture()), sim(address(130, n)), driver(address(131, n))
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(1, 2);
        sim.primary().setPeriodMs(20);
        MoviraServer::Settings settings;
        settings.listenAddress = address(132, n);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        settings.tickPeriodMs = 0;
        // Each case finds its link's lines again after a short wait.
        settings.repeatedLineIntervalMs = 20;
        server = std::make_unique<MoviraServer>(address(130, n), address(131, n), settings);
        access = std::make_unique<MoviraServerTestAccess>(*server);
    }

    void SetUp() override
    {
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.started());
        sim.programs().placeArm({0.1, -1.2, 1.4, -1.6, -1.5, 0.2});
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    }

    bool inState(int s) const { return server->currentState() == s; }

    bool tickUntil(std::function<bool()> const& done)
    {
        for (int i = 0; i < 400; ++i) {
            if (done()) {
                return true;
            }
            server->tick();
            testsupport::runEventsFor(5);
        }
        return done();
    }

    bool connectFromRobot(QTcpSocket& socket)
    {
        socket.bind(address(130, n));
        socket.connectToHost(address(132, n), 63354);
        return socket.waitForConnected(5000);
    }

    QTcpSocket* serverEndOf(QTcpSocket const& client) const
    {
        return servertest::serverEndOf(*server, client);
    }

    // A link from the robot's address, taken by the server.
    bool linked(QTcpSocket& link)
    {
        return connectFromRobot(link) && waitUntil([&] { return serverEndOf(link) != nullptr; });
    }

    // One request answered on the link.
    bool exchange(QTcpSocket& link, std::int32_t counter)
    {
        link.write(programRequest(counter));
        return waitUntil([&] { return link.bytesAvailable() >= 32; }) &&
               answerCounter(link.read(32)) == counter;
    }

    int n;
    testlog::LogCapture log;
    SshStandIn ssh;
    controllersim::ControllerSim sim;
    sensordriversim::SensorDriverStandIn driver;
    std::unique_ptr<MoviraServer> server;
    std::unique_ptr<MoviraServerTestAccess> access;
};

// The robot program sends its request and resets its link before it reads
// the answer (stopped between its send and its read). The answer's flush()
// meets the reset, Qt aborts the socket inside it and the link's
// disconnected() runs before flush() returns: the link is gone, or handed
// to the connection that waits behind it. The server runs on: alone, the run
// ends and the server is READY and guides the next run; with a connection
// waiting, that one is the link and is answered.
TEST_F(ServerLinks, TheProgramLinkResetAfterItsRequest)
{
    ASSERT_TRUE(access->connectRtde());
    ASSERT_TRUE(waitUntil([&] { return access->rtdeDataReceived(); }));
    for (bool const oneWaits : {false, true}) {
        SCOPED_TRACE(oneWaits ? "a connection waits behind the link" : "the link alone");
        testsupport::runEventsFor(50); // the links of the case before have closed
        log.clear();
        access->setState(MoviraServer::ACTIVE);
        QTcpSocket link;
        QTcpSocket behind;
        ASSERT_TRUE(linked(link));
        ASSERT_TRUE(exchange(link, 1));
        if (oneWaits) {
            ASSERT_TRUE(connectFromRobot(behind));
            ASSERT_TRUE(waitUntil([&] { return serverEndOf(behind) != nullptr; }));
            behind.write(programRequest(10));
            testsupport::runEventsFor(20);
        }
        link.write(programRequest(2));
        resetNow(link);
        ASSERT_TRUE(waitUntil([&] {
            return log.anyContains("Robot program request 2 not answered: its link was closed by "
                                   "its peer as the answer was written");
        }));
        EXPECT_TRUE(log.anyContains("Robot program link closed by its peer in state ACTIVE"));
        if (oneWaits) {
            // The connection behind took the link inside the flush: its
            // buffered request is answered, the run goes on.
            ASSERT_TRUE(waitUntil([&] { return behind.bytesAvailable() >= 32; }));
            EXPECT_EQ(answerCounter(behind.read(32)), 10);
            EXPECT_TRUE(exchange(behind, 11));
            EXPECT_TRUE(inState(MoviraServer::ACTIVE));
            access->setState(MoviraServer::READY);
            continue;
        }
        // The controller reports no program: the run ends at the next tick
        // with its cause, and the server is READY after the one that follows.
        ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
        EXPECT_TRUE(log.anyContains("Hand guiding ends (ACTIVE -> ON_READY): the controller runs "
                                    "no program and the robot program's link is closed"));
        // The next run is guided on a new link.
        ASSERT_TRUE(access->connectRtde());
        ASSERT_TRUE(waitUntil([&] { return access->rtdeDataReceived(); }));
        access->setState(MoviraServer::ACTIVE);
        QTcpSocket next;
        ASSERT_TRUE(linked(next));
        EXPECT_TRUE(exchange(next, 3));
        access->setState(MoviraServer::READY);
    }
}

// A status client (63356) resets its link; the tick writes to it all the
// same, the write fails in the event loop and the next tick drops it with a
// line. The next client gets its lines.
TEST_F(ServerLinks, AStatusClientReset)
{
    QTcpSocket first;
    first.connectToHost(address(132, n), 63356);
    ASSERT_TRUE(first.waitForConnected(5000));
    ASSERT_TRUE(waitUntil([&] { return first.canReadLine(); }));
    resetNow(first);
    for (int i = 0; i < 4; ++i) {
        server->tick();
        testsupport::runEventsFor(10);
    }
    EXPECT_TRUE(waitUntil([&] {
        server->tick();
        return log.anyContains("Status client gone");
    }));
    QTcpSocket next;
    next.connectToHost(address(132, n), 63356);
    ASSERT_TRUE(next.waitForConnected(5000));
    ASSERT_TRUE(waitUntil([&] { return next.canReadLine(); }));
    next.readAll();
    server->tick();
    EXPECT_TRUE(waitUntil([&] { return next.canReadLine(); }));
}

// The sensor driver's stream (63351) and command port (63350), a peer in
// the driver's place: the attach sequence waits on both with blocking waits,
// and the attached stream is read while the server runs. A reset in each of
// those waits, and of the attached stream, is survived with its line, and
// the next attach to a driver that answers succeeds.
TEST(SensorDriverLinks, AResetWhileTheServerWaitsOrReads)
{
    testlog::LogCapture log;
    int const m = servertest::nextFixture();
    MoviraServer::Settings settings;
    settings.listenAddress = address(132, m);
    settings.robotProgramPath = ":/tests/veltra_fixture.py";
    settings.catchSignals = false;
    settings.tickPeriodMs = 0;
    // Each attach is looked for by its lines, one row after the other: a
    // line of a kind is not held back for the one before it.
    settings.repeatedLineIntervalMs = 1;
    MoviraServer server(address(130, m), address(131, m), settings);
    MoviraServerTestAccess attach(server);
    Peer stream(address(131, m), 63351);
    Peer commands(address(131, m), 63350);
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(commands.started());

    QByteArray const frame = "(0.000 , 0.000 , 0.000 , 0.000 , 0.000 , 0.000)";
    Peer::Script const streams = [frame](int fd, std::atomic<bool> const& stopping) {
        while (!stopping) {
            sendAll(fd, frame);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                char b[256];
                if (::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
                    return false; // the server closed or reset it
                }
            }
        }
        return false;
    };
    Peer::Script const answers = [](int fd, std::atomic<bool> const&) {
        if (receive(fd, 7, 2000) == "GET FWV") {
            sendAll(fd, QByteArray("FT2-1.4.0", 10));
        }
        receive(fd, 1, 200);
        return false;
    };
    Peer::Script const resetsAtOnce = [](int, std::atomic<bool> const&) { return true; };
    Peer::Script const resetsAfterTheRequest = [](int fd, std::atomic<bool> const&) {
        receive(fd, 7, 2000);
        return true;
    };
    // A stream that delivers its first frames and then resets.
    Peer::Script const streamsThenResets = [frame](int fd, std::atomic<bool> const&) {
        sendAll(fd, frame);
        ::usleep(50000);
        return true;
    };

    struct Row
    {
        char const* name;
        Peer::Script stream;
        Peer::Script commands;
        char const* line;
    };
    Row const rows[] = {
        {"the stream resets while the first frame is waited for", resetsAtOnce, answers,
         "No wrench from torvad on socket 63351"},
        {"the command port resets while its reply is waited for", streams, resetsAfterTheRequest,
         "Unable to read the sensor firmware version"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        stream.setScript(row.stream);
        commands.setScript(row.commands);
        attach.attachSensorDriver();
        EXPECT_TRUE(log.anyContains(row.line));
        EXPECT_FALSE(log.anyContains("force sensor connected"));
        // The next driver answers: attached.
        stream.setScript(streams);
        commands.setScript(answers);
        attach.attachSensorDriver();
        EXPECT_TRUE(attach.sensorAttached());
        EXPECT_TRUE(log.anyContains("force sensor connected"));
    }

    // The attached stream resets: the sensor is dropped with its line, and
    // the next attach succeeds.
    log.clear();
    stream.setScript(streamsThenResets);
    commands.setScript(answers);
    attach.attachSensorDriver();
    ASSERT_TRUE(attach.sensorAttached());
    ASSERT_TRUE(waitUntil([&] { return !attach.sensorAttached(); }));
    EXPECT_TRUE(log.anyContains("force sensor disconnected"));
    stream.setScript(streams);
    attach.attachSensorDriver();
    EXPECT_TRUE(attach.sensorAttached());

    // The zeroing order on 63350: a driver that resets the link as soon as
    // it has read the order, or as soon as it has taken the link. One that
    // read "SET ZRO" got the order: it was sent, and no line tells of its
    // loss. One that reset at once may have come before the order left:
    // then it was either sent or its loss has its line, never both. Then a
    // driver that reads it gets it.
    for (bool const readsTheOrder : {true, false}) {
        SCOPED_TRACE(readsTheOrder ? "reset once the order is read" : "reset at once");
        log.clear();
        std::atomic<bool> orderRead{false};
        std::atomic<bool> scriptOver{false};
        commands.setScript([&, readsTheOrder](int fd, std::atomic<bool> const&) {
            if (readsTheOrder) {
                orderRead = receive(fd, 7, 2000) == "SET ZRO";
            }
            scriptOver = true;
            return true;
        });
        DriverZeroOrder order;
        int finished = 0;
        bool sent = false;
        QObject::connect(&order, &DriverZeroOrder::finished, &order, [&](bool ok) {
            ++finished;
            sent = ok;
        });
        order.send(address(131, m).toString(), 63350);
        ASSERT_TRUE(waitUntil([&] { return finished > 0 && scriptOver; }));
        testsupport::runEventsFor(20);
        EXPECT_EQ(finished, 1);
        bool const lossLine = log.anyContains("Unable to send the zeroing order");
        if (readsTheOrder) {
            EXPECT_TRUE(orderRead) << "the driver's place did not read the order";
            EXPECT_TRUE(sent) << "the order was read, yet not reported sent";
            EXPECT_FALSE(lossLine);
        } else {
            EXPECT_NE(sent, lossLine) << "sent " << sent << ", loss line " << lossLine;
        }
    }
    std::atomic<bool> got{false};
    commands.setScript([&got](int fd, std::atomic<bool> const&) {
        got = receive(fd, 7, 2000) == "SET ZRO";
        return false;
    });
    DriverZeroOrder order;
    bool sent = false;
    QObject::connect(&order, &DriverZeroOrder::finished, &order, [&](bool ok) { sent = ok; });
    order.send(address(131, m).toString(), 63350);
    EXPECT_TRUE(waitUntil([&] { return sent && got; }));
}

// --- the front-end ports, each on its own --------------------------------

// A front-end client of the command port (63355) sends a command and
// resets its link before the reply is read; one of the event port (63357)
// resets while an event is written to every client. The port drops it with
// a line and serves the next client.
TEST(FrontEndLinks, AClientResetAsItsReplyOrAnEventIsWritten)
{
    testlog::LogCapture log;
    QHostAddress const here = address(134, servertest::nextFixture());
    ClientListener commands(PeerAllowList::forFrontEnds(here), here);
    ServerMessageSender events(PeerAllowList::forFrontEnds(here), here);
    ASSERT_TRUE(commands.startListening());
    ASSERT_TRUE(events.startListening());

    auto const connected = [&](QTcpSocket& socket, quint16 port, CommunicationSocket& on) {
        socket.connectToHost(here, port);
        int const before = on.clients().size();
        return socket.waitForConnected(5000) &&
               waitUntil([&] { return on.clients().size() > before; });
    };
    {
        QTcpSocket first;
        ASSERT_TRUE(connected(first, 63355, commands));
        first.write("GET VERSION\n");
        resetNow(first);
        ASSERT_TRUE(waitUntil([&] { return commands.clients().isEmpty(); }));
        EXPECT_TRUE(log.anyContains("port 63355 client closed by its peer"));
        QTcpSocket next;
        ASSERT_TRUE(connected(next, 63355, commands));
        next.write("GET VERSION\n");
        EXPECT_TRUE(waitUntil([&] { return next.canReadLine(); }));
        EXPECT_TRUE(next.readLine().startsWith("GET VERSION MVX-"));
    }
    {
        QTcpSocket first;
        QTcpSocket second;
        ASSERT_TRUE(connected(first, 63357, events));
        ASSERT_TRUE(connected(second, 63357, events));
        resetNow(first);
        events.onSendVeltraFailedZeroError();
        events.onSendVeltraFailedZeroError();
        ASSERT_TRUE(waitUntil([&] { return events.clients().size() == 1; }));
        EXPECT_TRUE(log.anyContains("port 63357 client closed by its peer"));
        EXPECT_TRUE(waitUntil([&] { return second.canReadLine(); }));
        QTcpSocket next;
        ASSERT_TRUE(connected(next, 63357, events));
        events.onSendVeltraFailedZeroError();
        EXPECT_TRUE(waitUntil([&] { return next.canReadLine(); }));
    }
}

// --- the controller clients, against a peer in the controller's place -----

QByteArray rtdePackage(char type, QByteArray const& payload)
{
    int const size = payload.size() + 3;
    return QByteArray(1, char(size >> 8)) + char(size & 0xff) + type + payload;
}

// The dashboard (29999), primary (30001) and RTDE (30004) clients: the
// controller resets the link while a request waits for its reply, or as a
// request is written. The call returns without waiting out its time-out,
// the loss has its line, and the next link is served.
TEST(ControllerLinks, TheDashboardResetWhileARequestWaits)
{
    testlog::LogCapture log;
    QHostAddress const controller = address(133, servertest::nextFixture());
    Peer peer(controller, 29999);
    ASSERT_TRUE(peer.started());
    QByteArray const greeting = "Connected: Universal Robots Dashboard Server\n";
    peer.setScript([greeting](int fd, std::atomic<bool> const&) {
        sendAll(fd, greeting);
        receive(fd, 5, 3000); // "stop\n"
        return true;
    });
    UR::DashboardServer dashboard;
    dashboard.setReadWriteTimout(std::chrono::milliseconds(5000));
    ASSERT_TRUE(dashboard.openConnection(controller.toString().toStdString()));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(dashboard.stopProgram());
    // Well before the 5 s time-out: the wait ends with the link.
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_TRUE(log.anyContains("QTcpSocket onDisconnected"));
    EXPECT_TRUE(log.anyContains("Empty reply to request <stop>"));

    peer.setScript([greeting](int fd, std::atomic<bool> const&) {
        sendAll(fd, greeting);
        if (receive(fd, 5, 3000) == "stop\n") {
            sendAll(fd, "Stopped\n");
        }
        receive(fd, 1, 300);
        return false;
    });
    ASSERT_TRUE(dashboard.openConnection(controller.toString().toStdString()));
    EXPECT_TRUE(dashboard.stopProgram());
}

TEST(ControllerLinks, ThePrimaryLinkResetAsAProgramIsWritten)
{
    testlog::LogCapture log;
    QHostAddress const controller = address(133, servertest::nextFixture());
    Peer peer(controller, 30001);
    ASSERT_TRUE(peer.started());
    peer.setScript([](int fd, std::atomic<bool> const&) {
        receive(fd, 1, 3000);
        return true;
    });
    UR::PrimaryClient primary;
    ASSERT_TRUE(primary.openConnection(controller.toString().toStdString()));
    std::string const program = "def p():\n  sleep(1)\nend\n";
    // Written before the reset comes (the kernel takes it): the loss is
    // reported when the event loop sees the reset, and a write on the lost
    // link is refused.
    EXPECT_TRUE(primary.write(program));
    EXPECT_TRUE(waitUntil([&] { return log.anyContains("QTcpSocket onDisconnected"); }));
    EXPECT_FALSE(primary.write(program));

    std::atomic<bool> got{false};
    peer.setScript([&got, program](int fd, std::atomic<bool> const&) {
        got = receive(fd, int(program.size()), 3000) == QByteArray::fromStdString(program);
        return false;
    });
    ASSERT_TRUE(primary.openConnection(controller.toString().toStdString()));
    EXPECT_TRUE(primary.write(program));
    EXPECT_TRUE(waitUntil([&] { return bool(got); }));
}

TEST(ControllerLinks, TheRtdeLinkResetWhileItsSetUpWaits)
{
    testlog::LogCapture log;
    QHostAddress const controller = address(133, servertest::nextFixture());
    Peer peer(controller, 30004);
    ASSERT_TRUE(peer.started());
    QByteArray const accepted = rtdePackage('V', QByteArray(1, char(1)));
    // Resets as the version request comes, or as the start request comes.
    for (int const resetAt : {0, 1}) {
        SCOPED_TRACE(resetAt == 0 ? "version" : "start");
        log.clear();
        peer.setScript([accepted, resetAt](int fd, std::atomic<bool> const&) {
            receive(fd, 5, 3000);
            if (resetAt == 1) {
                sendAll(fd, accepted);
                receive(fd, 3, 3000);
            }
            return true;
        });
        UR::RTDEClientProtocolV1 rtde;
        bool const linked = rtde.connectToHost(controller);
        if (resetAt == 1) {
            ASSERT_TRUE(linked);
            EXPECT_FALSE(rtde.sendStart());
        } else {
            EXPECT_FALSE(linked);
        }
        // Not the 1 s answer time-out: the wait ends with the link, and
        // the client's own time-out line is not written.
        EXPECT_FALSE(log.anyContains("RTDEClient: no answer of type"));
        EXPECT_TRUE(log.anyContains("RTDEClient: link closed by its peer"));
        EXPECT_FALSE(rtde.isConnected());

        peer.setScript([accepted](int fd, std::atomic<bool> const&) {
            receive(fd, 5, 3000);
            sendAll(fd, accepted);
            if (receive(fd, 3, 3000).size() == 3) {
                sendAll(fd, rtdePackage('S', QByteArray(1, char(1))));
            }
            receive(fd, 1, 300);
            return false;
        });
        ASSERT_TRUE(rtde.connectToHost(controller));
        EXPECT_TRUE(rtde.sendStart());
        rtde.disconnectFromHost();
        testsupport::runEventsFor(20);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
