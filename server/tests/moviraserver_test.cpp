// MoviraServer against the controller stand-in (and, for robots other than
// G5, a small sensor-driver fixture): start-up, readiness, the status line,
// the robot program text, the start and end of hand guiding, the state
// machine's windows counted in ticks, and the peers its ports take.
//
// Addresses, fixture n: robot 127.0.31.n, sensor driver 127.0.32.n, the
// server's listeners 127.0.33.n, foreign peers 127.0.34.n.

#include "moviraserver.h"

#include "applicationattributes.h"
#include "controllersim.h"
#include "logcapture.h"
#include "sshstandin.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>

using controllersim::ControllerSim;
using controllersim::ReceivedProgram;

namespace {

int nextFixture()
{
    static int last = 1;
    return ++last;
}

QHostAddress address(int subnet, int host)
{
    return QHostAddress(QString("127.0.%1.%2").arg(subnet).arg(host));
}

bool waitUntil(std::function<bool()> const& done, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Lets the event loop run for a while (for data to arrive between manual
// ticks).
void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// The sensor driver as the server meets it: "GET FWV" answered on 63350,
// wrench frames every 10 ms on 63351. Runs in a thread of its own, since the
// server's attach sequence blocks its thread.
class SensorDriverFake : public QObject
{
public:
    explicit SensorDriverFake(QHostAddress where) : host(where)
    {
        moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(this, [this] { setUp(); }, Qt::BlockingQueuedConnection);
    }
    ~SensorDriverFake() override
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                delete command;
                delete stream;
                delete timer;
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    void setWrench(std::array<double, 6> const& w)
    {
        std::lock_guard<std::mutex> lock(mutex);
        wrench = w;
    }
    bool listening = false;

private:
    void setUp()
    {
        command = new QTcpServer;
        stream = new QTcpServer;
        listening = command->listen(host, 63350) && stream->listen(host, 63351);
        QObject::connect(command, &QTcpServer::newConnection, [this] {
            QTcpSocket* c = command->nextPendingConnection();
            QObject::connect(c, &QTcpSocket::readyRead, [c] {
                if (c->readAll().startsWith("GET FWV")) {
                    c->write(QByteArray("1.1.0\0", 6));
                }
            });
        });
        timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [this] {
            while (stream->hasPendingConnections()) {
                clients.append(stream->nextPendingConnection());
            }
            std::array<double, 6> w;
            {
                std::lock_guard<std::mutex> lock(mutex);
                w = wrench;
            }
            QByteArray frame = "(";
            for (std::size_t i = 0; i < 6; ++i) {
                frame += QByteArray::number(w[i], 'f', 6) + (i < 5 ? " , " : ")");
            }
            for (QTcpSocket* c : clients) {
                if (c->state() == QAbstractSocket::ConnectedState) {
                    c->write(frame);
                }
            }
        });
        timer->start(10);
    }

    QHostAddress host;
    QThread thread;
    QTcpServer* command = nullptr;
    QTcpServer* stream = nullptr;
    QTimer* timer = nullptr;
    QList<QTcpSocket*> clients;
    std::mutex mutex;
    std::array<double, 6> wrench{};
};

// A pose of a UR5 away from singularities.
std::array<double, 6> const kHome = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

struct Generation
{
    int type;
    int subType;
};

class ServerFixture : public ::testing::Test
{
protected:
    explicit ServerFixture(Generation robot = {1, 2}, int tickPeriodMs = 16)
        : n(nextFixture()), sim(address(31, n)), driver(address(32, n))
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(robot.type, robot.subType);
        sim.primary().setPeriodMs(20);
        sim.primary().modifyState([](controllersim::PrimaryState& s) {
            for (std::size_t j = 0; j < 6; ++j) {
                s.joints[j].qActual = kHome[j];
            }
        });
        QVariantList q;
        for (double v : kHome) {
            q.append(v);
        }
        sim.rtde().setOutput("actual_q", q);
        MoviraServer::Settings settings;
        settings.listenAddress = address(33, n);
        settings.robotProgramPath = ":/tests/veltra_fixture.py";
        settings.catchSignals = false;
        settings.tickPeriodMs = tickPeriodMs;
        server = std::make_unique<MoviraServer>(address(31, n), address(32, n), settings);
    }

    void SetUp() override
    {
        ASSERT_TRUE(ssh.isValid());
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(driver.listening);
        ASSERT_TRUE(server->start());
    }

    // Ticks by hand (servers made with tick period 0) until `done` holds.
    bool tickUntil(std::function<bool()> const& done, int maxTicks = 400)
    {
        for (int i = 0; i < maxTicks && !done(); ++i) {
            server->tick();
            settle(5);
        }
        return done();
    }

    std::vector<QByteArray> speedLines()
    {
        std::vector<QByteArray> lines;
        for (auto const& unit : sim.programs().received()) {
            if (unit.kind == ReceivedProgram::Kind::SpeedLine) {
                lines.push_back(unit.text);
            }
        }
        return lines;
    }

    int mainProgramsReceived()
    {
        int count = 0;
        for (auto const& unit : sim.programs().received()) {
            count += unit.kind == ReceivedProgram::Kind::Main ? 1 : 0;
        }
        return count;
    }

    bool inState(int s) const { return server->currentState() == s; }

    int n;
    SshStandIn ssh;
    ControllerSim sim;
    SensorDriverFake driver;
    std::unique_ptr<MoviraServer> server;
};

// --- start-up, the status line and the peers -------------------------------

class StartedServer : public ServerFixture
{};

TEST_F(StartedServer, ReachesReadyAndSendsTheStatusLineAtOnceThenEveryTick)
{
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    EXPECT_EQ(server->currentInitStage(), MoviraServer::NO_ERROR);
    ASSERT_NE(server->getSensor(), nullptr);

    QTcpSocket client;
    client.connectToHost(address(33, n), 63356);
    ASSERT_TRUE(client.waitForConnected(2000));
    // The line written at the connection comes before any tick's.
    ASSERT_TRUE(waitUntil([&] { return client.canReadLine(); }));
    EXPECT_EQ(client.readLine(),
              "{\"INIT_STAGE\": 8, \"STATE\": 2, \"CONTACT\": 0, \"MODE\": 0, "
              "\"REORIENTATION\": 0, \"VISIBLE\": 1}\n");
    ASSERT_TRUE(waitUntil([&] { return client.canReadLine(); }));
    EXPECT_TRUE(client.readLine().startsWith("{\"INIT_STAGE\": 8, \"STATE\": 2,"));
}

TEST_F(StartedServer, RefusesForeignPeersOnTheProgramLinkAndTheStatusLine)
{
    testlog::LogCapture log;
    ASSERT_TRUE(waitUntil([&] { return inState(MoviraServer::READY); }));
    struct Case
    {
        quint16 port;
        char const* logLine;
    };
    for (Case const c : {Case{63354, "Robot program connection refused from"},
                         Case{63356, "Status connection refused from"}}) {
        SCOPED_TRACE(c.port);
        QTcpSocket foreign;
        ASSERT_TRUE(foreign.bind(address(34, n)));
        foreign.connectToHost(address(33, n), c.port);
        ASSERT_TRUE(foreign.waitForConnected(2000));
        ASSERT_TRUE(
            waitUntil([&] { return foreign.state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_EQ(foreign.readAll(), QByteArray());
        EXPECT_TRUE(log.anyContains(QString(c.logLine) + " \"127.0.34." + QString::number(n) + "\""));
    }

    // A front-end host named in the setting is taken on the status line.
    qputenv("MOVIRA_FRONTEND_HOSTS", QString(" 10.1.1.1, 127.0.34.%1").arg(n).toLatin1());
    QTcpSocket named;
    ASSERT_TRUE(named.bind(address(34, n)));
    named.connectToHost(address(33, n), 63356);
    ASSERT_TRUE(named.waitForConnected(2000));
    EXPECT_TRUE(waitUntil([&] { return named.canReadLine(); }));
    qunsetenv("MOVIRA_FRONTEND_HOSTS");
}

// Ticks driven by the test: windows are counted in ticks.
class ManualTicks : public ServerFixture
{
protected:
    ManualTicks() : ServerFixture({1, 2}, 0) {}

    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_TRUE(tickUntil([&] { return inState(MoviraServer::READY); }));
    }
};

TEST_F(ManualTicks, AStatusClientThatNeverReadsIsDropped)
{
    // A reader with a small window that never reads: the kernel's buffers
    // fill, then the server's own backlog passes its cap.
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int const small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(63356);
    to.sin_addr.s_addr = htonl(address(33, n).toIPv4Address());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    testlog::LogCapture log;
    bool dropped = false;
    for (int i = 0; i < 40000 && !dropped; ++i) {
        server->tick();
        QCoreApplication::processEvents();
        dropped = log.anyContains("reads no status lines: dropped");
    }
    EXPECT_TRUE(dropped);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    fundamentals::ApplicationAttributes::initInstance();
    ::testing::InitGoogleTest(&argc, argv);
    int const result = RUN_ALL_TESTS();
    fundamentals::ApplicationAttributes::freeInstance();
    return result;
}
