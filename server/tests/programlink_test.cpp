// ProgramLink on its own: which connection to the robot-program port is the
// link. The fixture plays the server around it: a PeerListener that admits
// the robot's address only, with the port's cap, and a user that, while it
// answers, echoes each request's counter and tells answerSent(), and tells
// linkClosed() when the link's peer goes. The clients play robot programs.
//
// Addresses, fixture n: the listener 127.0.114.n, the robot 127.0.115.n, a
// foreign peer 127.0.116.n.

#include "programlink.h"

#include "logcapture.h"
#include "peerallowlist.h"
#include "peerlistener.h"
#include "robotprogramframecodec.h"
#include "servertestsupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

using servertest::address;
using servertest::waitUntil;

namespace {

constexpr quint16 kPort = 63354;

// A request of the robot program: [7, counter, six joint torques of zero].
QByteArray request(std::int32_t counter)
{
    QByteArray bytes;
    for (std::int32_t v : {7, counter, 0, 0, 0, 0, 0, 0}) {
        std::uint32_t const u = std::uint32_t(v);
        char const b[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
        bytes.append(b, 4);
    }
    return bytes;
}

std::int32_t counterOf(QByteArray const& answer)
{
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u = (u << 8) | std::uint8_t(answer[i]);
    }
    return std::int32_t(u);
}

bool closed(QTcpSocket const& socket)
{
    return socket.state() == QAbstractSocket::UnconnectedState;
}

class ProgramLinkTest : public ::testing::Test
{
protected:
    // `silenceMs`: how long the link may go unanswered.
    explicit ProgramLinkTest(int silenceMs = kSilenceMs)
        : n(servertest::nextFixture()),
          listener(PeerAllowList().allow(address(115, n)), ProgramLink::__maxClients),
          link(new ProgramLink(&listener, silenceMs, &user))
    {
        QObject::connect(&listener, &PeerListener::newConnection, link,
                         &ProgramLink::connectionsArrived);
        QObject::connect(link, &ProgramLink::linkTaken, &user, [this](QTcpSocket* socket) {
            ++taken;
            reader.clear();
            QObject::connect(socket, &QTcpSocket::readyRead, &user,
                             [this, socket] { serve(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, &user,
                             [this] { link->linkClosed(); });
            if (socket->bytesAvailable() > 0) {
                serve(socket);
            }
        });
    }

    void SetUp() override { ASSERT_TRUE(listener.listen(address(114, n), kPort)); }

    void serve(QTcpSocket* socket)
    {
        if (!reader.readFrom(*socket) || socket == muted) {
            return;
        }
        double const targets[6] = {};
        RobotProgramFrameCodec::Answer answer{};
        ASSERT_TRUE(
            RobotProgramFrameCodec::encodeAnswer(reader.request().counter, targets, 100.0, answer));
        socket->write(answer.data(), qint64(answer.size()));
        socket->flush();
        link->answerSent();
    }

    // A connection from the robot's address (or the foreign one).
    bool connectFrom(QTcpSocket& socket, int subnet = 115)
    {
        socket.bind(address(subnet, n));
        socket.connectToHost(address(114, n), kPort);
        return socket.waitForConnected(5000);
    }

    // Connects and lets the link take it: as the link or as a waiting one.
    bool arrive(QTcpSocket& socket)
    {
        int const before = taken + link->waitingCount();
        return connectFrom(socket) &&
               waitUntil([&] { return taken + link->waitingCount() > before; }, 5000);
    }

    // The answer to a request it sends now; -1 when none comes.
    static std::int32_t exchange(QTcpSocket& socket, std::int32_t counter, int timeoutMs = 2000)
    {
        socket.write(request(counter));
        return answerOf(socket, timeoutMs);
    }
    static std::int32_t answerOf(QTcpSocket& socket, int timeoutMs = 2000)
    {
        if (!waitUntil([&] { return socket.bytesAvailable() >= 32; }, timeoutMs)) {
            return -1;
        }
        return counterOf(socket.read(32));
    }

    // The server's end of a client's connection.
    QTcpSocket* endOf(QTcpSocket const& client) const
    {
        for (QTcpSocket* socket : link->findChildren<QTcpSocket*>()) {
            if (socket->peerPort() == client.localPort()) {
                return socket;
            }
        }
        return nullptr;
    }

    static constexpr int kSilenceMs = 300;
    int n;
    testlog::LogCapture log;
    PeerListener listener;
    QObject user;
    ProgramLink* link; // a child of user
    RobotProgramFrameCodec::RequestReader reader;
    // A link whose requests the user leaves unanswered.
    QPointer<QTcpSocket> muted;
    int taken = 0;
};

// A link that never goes stale however long a test takes.
class HeldLink : public ProgramLinkTest
{
protected:
    HeldLink() : ProgramLinkTest(600000) {}
};

// Only the robot's address is taken: a foreign peer is closed by the port,
// never waits and never becomes the link, and the robot is served after it.
TEST_F(ProgramLinkTest, AForeignPeerNeverTakesTheLinkAndTheRobotIsServed)
{
    QTcpSocket foreign;
    ASSERT_TRUE(connectFrom(foreign, 116));
    foreign.write(request(5));
    EXPECT_TRUE(waitUntil([&] { return closed(foreign); }));
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(link->waitingCount(), 0);
    EXPECT_TRUE(log.anyContains("Refused connection from"));

    QTcpSocket robot;
    ASSERT_TRUE(arrive(robot));
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(link->link(), endOf(robot));
    EXPECT_EQ(exchange(robot, 1), 1);
}

// While the link is answered, connections behind it wait, each with no more
// than one request buffered; when the link's peer goes, the newest waiting
// one still connected takes the link and its buffered request is served,
// the older ones are closed unanswered.
TEST_F(HeldLink, WhenTheLinkClosesTheNewestWaitingConnectionTakesItAndServesItsRequest)
{
    QTcpSocket first;
    QTcpSocket older;
    QTcpSocket gone;
    QTcpSocket newest;
    ASSERT_TRUE(arrive(first));
    for (QTcpSocket* socket : {&older, &gone, &newest}) {
        ASSERT_TRUE(arrive(*socket));
    }
    // A request and far more behind it: one request's bytes wait in the
    // connection, the rest in the kernel.
    older.write(request(11) + QByteArray(16 * 1024, '\x5a'));
    newest.write(request(42));
    gone.disconnectFromHost(); // left before the link was free: skipped
    for (std::int32_t counter = 1; counter <= 20; ++counter) {
        ASSERT_EQ(exchange(first, counter), counter);
    }
    EXPECT_EQ(link->waitingCount(), 3);
    QTcpSocket* olderEnd = endOf(older);
    ASSERT_NE(olderEnd, nullptr);
    EXPECT_LE(olderEnd->bytesAvailable(), RobotProgramFrameCodec::__requestSize);
    EXPECT_EQ(older.bytesAvailable(), 0);
    EXPECT_EQ(newest.bytesAvailable(), 0);

    first.disconnectFromHost();
    EXPECT_EQ(answerOf(newest), 42);
    EXPECT_EQ(taken, 2);
    EXPECT_TRUE(waitUntil([&] { return closed(older); }));
    EXPECT_EQ(older.bytesAvailable(), 0);
    EXPECT_EQ(link->waitingCount(), 0);
    EXPECT_EQ(exchange(newest, 43), 43);
}

// At most eight wait: the ninth closes the oldest. However fast they come,
// the port never holds more than its cap of ten (the link, eight waiting and
// the newest).
TEST_F(HeldLink, AtMostEightWaitAndANewerOneClosesTheOldest)
{
    QTcpSocket held;
    ASSERT_TRUE(arrive(held));
    std::vector<std::unique_ptr<QTcpSocket>> behind;
    int mostClients = 0;
    for (int i = 0; i < ProgramLink::__maxWaitingLinks + 3; ++i) {
        behind.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(connectFrom(*behind.back()));
        ASSERT_TRUE(waitUntil([&] {
            mostClients = std::max(mostClients, listener.clientCount());
            return link->waitingCount() == std::min(i + 1, ProgramLink::__maxWaitingLinks) &&
                   endOf(*behind.back()) != nullptr;
        })) << i;
    }
    EXPECT_LE(mostClients, ProgramLink::__maxClients);
    // The three oldest went, the eight newest wait.
    EXPECT_TRUE(
        waitUntil([&] { return closed(*behind[0]) && closed(*behind[1]) && closed(*behind[2]); }));
    testsupport::runEventsFor(20);
    for (std::size_t i = 3; i < behind.size(); ++i) {
        EXPECT_FALSE(closed(*behind[i])) << i;
    }
    EXPECT_EQ(listener.clientCount(), 1 + ProgramLink::__maxWaitingLinks);
    EXPECT_EQ(exchange(held, 100), 100);
}

// A link that goes the program's 0.3 s watchdog without an answered
// request belongs to no running program. While it is answered, a
// connection behind it waits; once it has been silent that long the newest
// waiting connection takes it (an older one is closed); with none waiting
// the silent link stays until the next connection, which takes it at once.
TEST_F(ProgramLinkTest, ASilentLinkGivesWayToTheNewestWaitingConnectionOrTheNextOne)
{
    // Answered for longer than the silence: nothing changes. A pause of this
    // thread (the link's and its peers') as long as the silence leaves the
    // link unanswered that long, and it rightly gives way: such a round shows
    // nothing, says so and is made again with new connections, three at most.
    std::unique_ptr<QTcpSocket> silent;
    std::unique_ptr<QTcpSocket> older;
    std::unique_ptr<QTcpSocket> newest;
    servertest::LockStepGaps gaps;
    int takenBefore = 0;
    for (int round = 1;; ++round) {
        if (silent) {
            newest->abort();
            older->abort();
            silent->abort();
            ASSERT_TRUE(waitUntil([&] { return link->link() == nullptr; }));
        }
        log.clear();
        silent = std::make_unique<QTcpSocket>();
        older = std::make_unique<QTcpSocket>();
        newest = std::make_unique<QTcpSocket>();
        takenBefore = taken;
        gaps = servertest::LockStepGaps();
        ASSERT_TRUE(arrive(*silent));
        ASSERT_TRUE(arrive(*older));
        ASSERT_TRUE(arrive(*newest));
        newest->write(request(7));

        if (servertest::servedInLockStep(*silent, 2 * kSilenceMs, kSilenceMs, gaps, request,
                                         counterOf)) {
            break;
        }
        if (round == 3) {
            GTEST_SKIP() << "this thread paused past the link's silence in three rounds";
        }
    }
    EXPECT_EQ(taken, takenBefore + 1);
    EXPECT_FALSE(link->isStale());

    // Unanswered from here on: the newest waiting one takes the link, the
    // silence after the last answer left (which was after its request).
    muted = link->link();
    silent->write(request(1000));
    EXPECT_EQ(answerOf(*newest, 5000), 7);
    EXPECT_GE(gaps.sinceLastRequest(), kSilenceMs);
    EXPECT_TRUE(waitUntil([&] { return closed(*silent) && closed(*older); }));
    EXPECT_EQ(silent->bytesAvailable(), 0);
    EXPECT_TRUE(log.anyContains("Robot program link unanswered for 300 ms"));

    // Silent too, with no one behind it: it stays.
    QTcpSocket next;
    testsupport::runEventsFor(kSilenceMs + 100);
    EXPECT_TRUE(link->isStale());
    EXPECT_EQ(link->link(), endOf(*newest));
    EXPECT_FALSE(closed(*newest));
    ASSERT_TRUE(arrive(next));
    EXPECT_EQ(taken, takenBefore + 3);
    EXPECT_EQ(exchange(next, 99), 99);
    EXPECT_TRUE(waitUntil([&] { return closed(*newest); }));
}

// Before the robot program is sent every connection so far is an earlier
// program's, or none's: the link, those that wait, and those the kernel
// has completed but the listener not taken yet (made here while the event
// loop does not run). All are closed unanswered and none becomes the link;
// beyond the port's cap the kernel's ones are closed by the port. The first
// connection after the send is the link.
TEST_F(HeldLink, SendingTheProgramClosesEveryEarlierConnectionAndTheNextIsServed)
{
    struct Case
    {
        int waiting;
        int inKernel;
        bool beyondCap;
    };
    for (Case const c : {Case{2, 3, false}, Case{ProgramLink::__maxWaitingLinks, 12, true}}) {
        SCOPED_TRACE(c.inKernel);
        log.clear();
        auto held = std::make_unique<QTcpSocket>();
        ASSERT_TRUE(arrive(*held));
        std::vector<std::unique_ptr<QTcpSocket>> earlier;
        for (int i = 0; i < c.waiting; ++i) {
            earlier.push_back(std::make_unique<QTcpSocket>());
            ASSERT_TRUE(arrive(*earlier.back()));
            earlier.back()->write(request(500 + i));
        }
        int const takenBefore = taken;
        for (int i = 0; i < c.inKernel; ++i) {
            earlier.push_back(std::make_unique<QTcpSocket>());
            ASSERT_TRUE(connectFrom(*earlier.back()));
            earlier.back()->write(request(600 + i));
        }
        earlier.push_back(std::move(held));

        int const count = link->closeEarlierLinks();
        EXPECT_EQ(link->link(), nullptr);
        EXPECT_EQ(link->waitingCount(), 0);
        EXPECT_EQ(taken, takenBefore);
        EXPECT_GE(count, 1 + c.waiting);
        EXPECT_TRUE(log.anyContains(QString("Sending the robot program: %1 earlier program "
                                            "link(s) closed")
                                        .arg(count)));
        EXPECT_EQ(log.anyContains("Closed connection from"), c.beyondCap);
        for (auto const& socket : earlier) {
            EXPECT_TRUE(waitUntil([&] { return closed(*socket); }));
            EXPECT_EQ(socket->bytesAvailable(), 0);
        }
        EXPECT_EQ(taken, takenBefore);

        QTcpSocket after;
        ASSERT_TRUE(arrive(after));
        EXPECT_EQ(taken, takenBefore + 1);
        EXPECT_EQ(exchange(after, 77), 77);
        after.disconnectFromHost();
        ASSERT_TRUE(waitUntil([&] { return link->link() == nullptr; }));
    }
}

} // namespace

int main(int argc, char** argv)
{
    return servertest::runTests(argc, argv);
}
