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

#include <sys/socket.h>

using servertest::address;
using servertest::answerCounter;
using servertest::programRequest;
using servertest::waitUntil;

namespace {

constexpr quint16 kPort = 63354;

bool closed(QTcpSocket const& socket)
{
    return socket.state() == QAbstractSocket::UnconnectedState;
}

class ProgramLinkTest : public ::testing::Test
{
protected:
    // `silenceMs`: how long the link may go unanswered; `lineIntervalMs`:
    // how often the line of a silent link taken over may repeat.
    explicit ProgramLinkTest(int silenceMs = kSilenceMs, int lineIntervalMs = 10000)
        : n(servertest::nextFixture()),
          listener(PeerAllowList().allow(address(115, n)), ProgramLink::__maxClients),
          link(new ProgramLink(&listener, silenceMs, &user, lineIntervalMs))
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
        socket.write(programRequest(counter));
        return answerOf(socket, timeoutMs);
    }
    static std::int32_t answerOf(QTcpSocket& socket, int timeoutMs = 2000)
    {
        if (!waitUntil([&] { return socket.bytesAvailable() >= 32; }, timeoutMs)) {
            return -1;
        }
        return answerCounter(socket.read(32));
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
    // The link is never stale here; each case of a test finds the link's
    // lines again (their bound is the log-line table's).
    HeldLink() : ProgramLinkTest(600000, 1) {}
};

// Only the robot's address is taken: a foreign peer is closed by the port,
// never waits and never becomes the link, and the robot is served after it.
TEST_F(ProgramLinkTest, AForeignPeerNeverTakesTheLinkAndTheRobotIsServed)
{
    QTcpSocket foreign;
    ASSERT_TRUE(connectFrom(foreign, 116));
    foreign.write(programRequest(5));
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
    older.write(programRequest(11) + QByteArray(16 * 1024, '\x5a'));
    newest.write(programRequest(42));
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

// A waiting connection whose peer sent its one request and then left, by a
// close or by a reset, is gone: it holds a full request, reads no more, and
// so never sees the end itself, but nobody would read its answer. When the
// link closes, the live connection behind the gone ones takes it and its
// request is served.
TEST_F(HeldLink, AWaitingConnectionWhosePeerSentItsRequestAndLeftIsNotTaken)
{
    QTcpSocket first;
    QTcpSocket live;
    QTcpSocket closedAfterRequest;
    QTcpSocket resetAfterRequest;
    ASSERT_TRUE(arrive(first));
    std::int32_t counter = 20;
    for (QTcpSocket* socket : {&live, &closedAfterRequest, &resetAfterRequest}) {
        ASSERT_TRUE(arrive(*socket));
        socket->write(programRequest(++counter));
        ASSERT_TRUE(waitUntil([&] {
            QTcpSocket const* end = endOf(*socket);
            return end != nullptr && end->bytesAvailable() == RobotProgramFrameCodec::__requestSize;
        }));
    }
    QPointer<QTcpSocket> const closedEnd = endOf(closedAfterRequest);
    closedAfterRequest.disconnectFromHost();
    linger const reset{1, 0};
    ASSERT_EQ(::setsockopt(int(resetAfterRequest.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                           sizeof reset),
              0);
    resetAfterRequest.abort();
    // Both ends reach the server's kernel; its sockets, full, read none.
    testsupport::runEventsFor(50);
    ASSERT_EQ(link->waitingCount(), 3);
    ASSERT_FALSE(closedEnd.isNull());
    EXPECT_EQ(closedEnd->state(), QAbstractSocket::ConnectedState);

    first.disconnectFromHost();
    EXPECT_EQ(answerOf(live), 21);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(link->link(), endOf(live));
    EXPECT_EQ(link->waitingCount(), 0);
    EXPECT_EQ(exchange(live, 50), 50);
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
    // Answered for longer than the silence: nothing changes. A machine that
    // keeps this thread (the link's and its peers') from running as long as
    // the silence leaves the link unanswered that long, and it rightly gives
    // way: such a round (its wait for a processor shows it) is made again
    // with new connections, and fails the third time. A gap this thread
    // could have run in is the link's, and fails.
    std::unique_ptr<QTcpSocket> silent;
    std::unique_ptr<QTcpSocket> older;
    std::unique_ptr<QTcpSocket> newest;
    servertest::LockStepGaps gaps;
    int takenBefore = 0;
    log.clear();
    for (int round = 1;; ++round) {
        if (silent) {
            newest->abort();
            older->abort();
            silent->abort();
            ASSERT_TRUE(waitUntil([&] { return link->link() == nullptr; }));
        }
        silent = std::make_unique<QTcpSocket>();
        older = std::make_unique<QTcpSocket>();
        newest = std::make_unique<QTcpSocket>();
        takenBefore = taken;
        gaps = servertest::LockStepGaps();
        ASSERT_TRUE(arrive(*silent));
        ASSERT_TRUE(arrive(*older));
        ASSERT_TRUE(arrive(*newest));
        newest->write(programRequest(7));

        if (servertest::servedInLockStep(*silent, 2 * kSilenceMs, kSilenceMs, gaps, programRequest,
                                         answerCounter)) {
            break;
        }
        ASSERT_LT(round, servertest::kLockStepRounds)
            << "this thread waited for a processor past the link's silence in every round";
    }
    EXPECT_EQ(taken, takenBefore + 1);
    EXPECT_FALSE(link->isStale());

    // Unanswered from here on: the newest waiting one takes the link, the
    // silence after the last answer left (which was after its request).
    muted = link->link();
    silent->write(programRequest(1000));
    EXPECT_EQ(answerOf(*newest, 5000), 7);
    EXPECT_GE(gaps.sinceLastRequest(), kSilenceMs);
    EXPECT_TRUE(waitUntil([&] { return closed(*silent) && closed(*older); }));
    EXPECT_EQ(silent->bytesAvailable(), 0);
    // Written the first time in this case: a round made again after its
    // link rightly gave way has that round's line, and its own is counted.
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

// A link silent for 20 ms and lines of its kind at most every 300 ms.
class QuickTakeovers : public ProgramLinkTest
{
protected:
    QuickTakeovers() : ProgramLinkTest(kQuickSilenceMs, kLineIntervalMs) {}
    static constexpr int kQuickSilenceMs = 20;
    static constexpr int kLineIntervalMs = 300;
};

// A peer on the robot's address that connects again and again and answers
// nothing takes the link from its own silent one each time: the line that
// says so is written the first time, then at most once an interval, with
// the count of those left out.
TEST_F(QuickTakeovers, TheLineOfASilentLinkTakenOverIsBoundedAndCountsThoseLeftOut)
{
    QString const line = QStringLiteral("Robot program link unanswered for %1 ms: closed, a newer "
                                        "connection takes it")
                             .arg(kQuickSilenceMs);
    // Taken over until a second note has been written, then left alone:
    // the lines written and those their notes count are all the takeovers.
    // Bounded:
    // each takeover takes at least the 20 ms silence, 400 of them 8 s, which
    // is more than two intervals.
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    QElapsedTimer clock;
    clock.start();
    testlog::LogCapture::Repeats lines;
    while (lines.notes < 2 && peers.size() < 400) {
        peers.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket& next = *peers.back();
        ASSERT_TRUE(connectFrom(next));
        ASSERT_TRUE(waitUntil([&] {
            QTcpSocket const* end = endOf(next);
            return end != nullptr && link->link() == end;
        }));
        lines = log.repeatsOf(line);
    }
    int const takeovers = taken - 1;
    ASSERT_EQ(lines.notes, 2) << takeovers << " takeovers in " << clock.elapsed() << " ms";
    // No takeover from here on: those left out since the last line are
    // written with their count once its interval closes.
    EXPECT_TRUE(waitUntil([&] {
        lines = log.repeatsOf(line);
        return lines.written + lines.leftOut >= takeovers;
    }));
    qint64 const elapsed = clock.elapsed();
    EXPECT_EQ(taken - 1, takeovers);
    EXPECT_EQ(lines.written + lines.leftOut, takeovers);
    // The first, then one an interval; the notes count at least one left
    // out each. How many more depends on how fast this machine makes
    // connections, not on the bound.
    EXPECT_LE(lines.written, 1 + elapsed / kLineIntervalMs);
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
            earlier.back()->write(programRequest(500 + i));
        }
        int const takenBefore = taken;
        for (int i = 0; i < c.inKernel; ++i) {
            earlier.push_back(std::make_unique<QTcpSocket>());
            ASSERT_TRUE(connectFrom(*earlier.back()));
            earlier.back()->write(programRequest(600 + i));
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
