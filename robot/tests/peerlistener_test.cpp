// PeerListener against real TCP clients on loopback (127.0.42.x): the
// allow-list, the cap of clients (and when a closed client leaves it), the
// rate-limited log lines, the pause after a failed accept when no descriptor
// is left, and that no caller can accept around any of it.

#include "peerlistener.h"

#include "connectionchurn.h"
#include "testsupport.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSubnet = 42;
constexpr int kWaitMs = 10000;

using testsupport::processEventsUntil;

// Qt's own accepting (waitForNewConnection, resumeAccepting, a
// nextPendingConnection that turns it back on, incomingConnection,
// setMaxPendingConnections) takes connections around the allow-list and the
// cap: a caller has no QTcpServer to call it on.
static_assert(!std::is_base_of_v<QTcpServer, PeerListener>);
static_assert(!std::is_convertible_v<PeerListener*, QTcpServer*>);

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A listener on its own loopback address that takes loopback peers from
// `allowed` only, with the sockets it handed out kept as a user keeps them.
class PeerListenerTest : public ::testing::Test
{
protected:
    // Takes the peers of `allowed` (and `alsoAllowed`); keeps the sockets of
    // those of `allowed` in `taken`.
    void start(int maxClients, QHostAddress const& alsoAllowed = QHostAddress())
    {
        PeerAllowList peers = PeerAllowList().allow(allowed);
        if (!alsoAllowed.isNull()) {
            peers.allow(alsoAllowed);
        }
        listener = std::make_unique<PeerListener>(peers, maxClients);
        ASSERT_TRUE(listener->listen(address, 0)) << listener->errorString().toStdString();
        QObject::connect(listener.get(), &PeerListener::newConnection, [this] {
            while (QTcpSocket* socket = listener->nextPendingConnection()) {
                if (socket->peerAddress() == allowed) {
                    taken.emplace_back(socket);
                }
            }
        });
    }

    // A client from `source`; connected or already closed by the listener.
    std::unique_ptr<QTcpSocket> connectFrom(QHostAddress const& source)
    {
        auto client = std::make_unique<QTcpSocket>();
        EXPECT_TRUE(client->bind(source, 0));
        client->connectToHost(address, listener->serverPort());
        EXPECT_TRUE(processEventsUntil(
            [&] { return client->state() == QAbstractSocket::ConnectedState; }, kWaitMs));
        return client;
    }

    // A client from `source` that the kernel has connected; the listener
    // has not accepted it yet (no event loop ran).
    int rawConnectFrom(QHostAddress const& source)
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source.toIPv4Address());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener->serverPort());
        to.sin_addr.s_addr = htonl(address.toIPv4Address());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return fd;
    }

    bool waitClosed(QTcpSocket& client)
    {
        return processEventsUntil(
            [&] { return client.state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
    }

    QString line(char const* format, QHostAddress const& peer) const
    {
        return QString::fromLatin1(format).arg(peer.toString()).arg(listener->serverPort());
    }

    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const allowed = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const foreign = testsupport::nextLoopbackAddress(kSubnet);
    std::unique_ptr<PeerListener> listener;
    std::vector<std::unique_ptr<QTcpSocket>> taken;
};

TEST_F(PeerListenerTest, ForeignPeersAreRefusedAndAllowedOnesHandedOut)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(start(4));
    auto outsider = connectFrom(foreign);
    ASSERT_TRUE(waitClosed(*outsider));
    auto insider = connectFrom(allowed);
    ASSERT_TRUE(processEventsUntil([&] { return taken.size() == 1; }, kWaitMs));
    testsupport::runEventsFor(50);
    EXPECT_EQ(insider->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(taken.size(), 1u); // the outsider never reached the user
    EXPECT_EQ(taken.front()->peerAddress(), allowed);
    EXPECT_EQ(listener->clientCount(), 1);
    EXPECT_EQ(log.count(line("Refused connection from %1 on port %2", foreign).toStdString()), 1);
    EXPECT_EQ(log.countStartingWith("Refused"), 1);
}

// Refused peers, foreign or beyond the cap, reach the user by no path: no
// signal, nothing pending, no socket among the listener's children, no
// place counted; the listening socket itself is not among them either.
TEST_F(PeerListenerTest, ARefusedPeerAppearsThroughNoPublicPath)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(start(1));
    int announced = 0;
    QObject::connect(listener.get(), &PeerListener::newConnection, [&] { ++announced; });
    auto insider = connectFrom(allowed);
    ASSERT_TRUE(processEventsUntil([&] { return taken.size() == 1; }, kWaitMs));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(qobject_cast<QTcpServer*>(static_cast<QObject*>(listener.get())), nullptr);
    EXPECT_TRUE(listener->findChildren<QTcpServer*>().isEmpty());
    taken.front()->setParent(nullptr); // the user's now, as the programs take them

    auto outsider = connectFrom(foreign);
    auto beyondCap = connectFrom(allowed);
    ASSERT_TRUE(waitClosed(*outsider));
    ASSERT_TRUE(waitClosed(*beyondCap));
    // Taken straight from the kernel too: refused all the same.
    int const fd = rawConnectFrom(foreign);
    EXPECT_EQ(listener->acceptWaiting(), 1);
    ::close(fd);
    testsupport::runEventsFor(50);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_FALSE(listener->hasPendingConnections());
    EXPECT_EQ(listener->nextPendingConnection(), nullptr);
    EXPECT_TRUE(listener->findChildren<QTcpSocket*>().isEmpty());
    EXPECT_EQ(listener->clientCount(), 1);
    // The same foreign peer twice within 10 s: one line, the second
    // counted for the next.
    EXPECT_EQ(log.countStartingWith("Refused connection from"), 1);
    EXPECT_EQ(log.countStartingWith("Closed connection from"), 1);
}

TEST_F(PeerListenerTest, OneClientBeyondTheCapIsClosedUntilAPlaceIsFree)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(start(3));
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectFrom(allowed));
    }
    ASSERT_TRUE(processEventsUntil([&] { return taken.size() == 3; }, kWaitMs));
    auto fourth = connectFrom(allowed);
    ASSERT_TRUE(waitClosed(*fourth));
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(listener->clientCount(), 3);
    EXPECT_EQ(
        log.count(line("Closed connection from %1 on port %2: 3 clients are connected", allowed)
                      .toStdString()),
        1);
    for (auto const& c : clients) {
        EXPECT_EQ(c->state(), QAbstractSocket::ConnectedState);
    }

    // A client that leaves frees its place once the user's socket sees it
    // gone (or the user deletes it); one the user deletes frees it at once.
    clients[0]->disconnectFromHost();
    ASSERT_TRUE(processEventsUntil(
        [&] { return taken[0]->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    taken[1].reset();
    EXPECT_EQ(listener->clientCount(), 1);
    auto fifth = connectFrom(allowed);
    auto sixth = connectFrom(allowed);
    ASSERT_TRUE(processEventsUntil([&] { return taken.size() == 5; }, kWaitMs));
    testsupport::runEventsFor(50);
    EXPECT_EQ(fifth->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(sixth->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(listener->clientCount(), 3);
}

// A client whose peer has closed leaves the count as soon as the listener
// can see it: the kernel has its end and nothing it sent waits, even though
// its socket has not read the end yet (no event loop ran since). One whose
// bytes still wait keeps its place until they are read.
TEST_F(PeerListenerTest, AClientItsPeerClosedFreesItsPlaceBeforeItsSocketReadsTheEnd)
{
    struct Case
    {
        char const* name;
        QByteArray sentBeforeClosing;
        bool reset; // closed with a reset instead of an orderly end
        bool nextAdmitted;
    };
    for (Case const& c : {Case{"closed", {}, false, true}, Case{"reset", {}, true, true},
                          Case{"closed after sending", "GET VERSION\n", false, false}}) {
        SCOPED_TRACE(c.name);
        taken.clear();
        testsupport::LogCapture log;
        ASSERT_NO_FATAL_FAILURE(start(3));
        std::vector<int> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(rawConnectFrom(allowed));
        }
        EXPECT_EQ(listener->acceptWaiting(), 3);
        ASSERT_EQ(taken.size(), 3u);
        for (int fd : clients) {
            if (!c.sentBeforeClosing.isEmpty()) {
                ASSERT_EQ(::write(fd, c.sentBeforeClosing.constData(),
                                  size_t(c.sentBeforeClosing.size())),
                          c.sentBeforeClosing.size());
            }
            if (c.reset) {
                struct linger const now = {1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the ends reach the kernel
        for (auto const& socket : taken) {
            EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
        }
        int const next = rawConnectFrom(allowed);
        EXPECT_EQ(listener->acceptWaiting(), 1);
        EXPECT_EQ(taken.size(), c.nextAdmitted ? 4u : 3u);
        EXPECT_EQ(log.countStartingWith("Closed connection from"), c.nextAdmitted ? 0 : 1);
        ::close(next);
        taken.clear(); // the listener's children: before the listener
        listener.reset();
    }
}

// Connect-and-close churn from an allowed host while the event loop turns
// slowly, as a busy program's does: the closed ones never fill the cap, so
// clients that connect meanwhile are let in, and the log stays quiet.
TEST_F(PeerListenerTest, ConnectAndCloseChurnLeavesRoomForOtherClients)
{
    testsupport::LogCapture log;
    QHostAddress const churner = testsupport::nextLoopbackAddress(kSubnet);
    ASSERT_NO_FATAL_FAILURE(start(8, churner));
    testsupport::ConnectionChurn churn(churner, address, listener->serverPort(),
                                       testsupport::kChurnCycles, testsupport::kChurnBoundMs);
    std::vector<std::unique_ptr<QTcpSocket>> late;
    auto const allIn = [&] {
        return taken.size() == late.size() &&
               std::all_of(late.begin(), late.end(), [](auto const& client) {
                   return client->state() == QAbstractSocket::ConnectedState;
               });
    };
    bool const servedDuringChurn = testsupport::turnDuringChurn(
        churn,
        [&] {
            late.push_back(std::make_unique<QTcpSocket>());
            EXPECT_TRUE(late.back()->bind(allowed, 0));
            late.back()->connectToHost(address, listener->serverPort());
        },
        allIn);
    EXPECT_TRUE(servedDuringChurn) << "the late clients were not let in while the churn ran";
    EXPECT_GT(churn.cycles(), 200);
    ASSERT_EQ(late.size(), 5u);
    // The loop goes on turning as slowly until each late client is in.
    EXPECT_TRUE(testsupport::busyTurnsUntil(allIn));
    EXPECT_EQ(taken.size(), late.size());
    for (auto const& client : late) {
        EXPECT_EQ(client->state(), QAbstractSocket::ConnectedState);
    }
    EXPECT_EQ(log.countStartingWith("Closed connection from"), 0);
}

TEST_F(PeerListenerTest, AFloodOfRefusedPeersWritesABoundedLog)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(start(2));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    held.push_back(connectFrom(allowed));
    held.push_back(connectFrom(allowed));
    // Six waves of 20 peers, foreign ones and allowed ones beyond the cap.
    for (int wave = 0; wave < 6; ++wave) {
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 20; ++i) {
            auto client = std::make_unique<QTcpSocket>();
            ASSERT_TRUE(client->bind(wave % 2 == 0 ? foreign : allowed, 0));
            client->connectToHost(address, listener->serverPort());
            clients.push_back(std::move(client));
        }
        ASSERT_TRUE(processEventsUntil(
            [&] {
                for (auto const& c : clients) {
                    if (c->state() != QAbstractSocket::UnconnectedState) {
                        return false;
                    }
                }
                return true;
            },
            kWaitMs))
            << wave;
    }
    EXPECT_EQ(taken.size(), 2u);
    // One line for the foreign peer and one for the allowed peer beyond the
    // cap, however often each came back (within 10 s).
    EXPECT_EQ(log.countStartingWith("Refused connection from"), 1);
    EXPECT_EQ(log.countStartingWith("Closed connection from"), 1);
}

// Keeps this process's open-file limit just above what it holds, every
// slot below it taken, until it is let go: the next descriptor anybody asks
// for fails with EMFILE.
class DescriptorsExhausted
{
public:
    bool take()
    {
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) {
            return false;
        }
        int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0) {
            return false;
        }
        ::close(probe);
        rlimit low = saved;
        low.rlim_cur = rlim_t(probe) + 64; // the lowest free slot, and some
        if (low.rlim_cur > saved.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) {
            return false;
        }
        lowered = true;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            fillers.push_back(fd);
        }
        return true;
    }
    void release()
    {
        for (int fd : fillers) {
            ::close(fd);
        }
        fillers.clear();
        if (lowered) {
            ::setrlimit(RLIMIT_NOFILE, &saved);
            lowered = false;
        }
    }
    ~DescriptorsExhausted() { release(); }

private:
    rlimit saved{};
    bool lowered = false;
    std::vector<int> fillers;
};

TEST_F(PeerListenerTest, WithNoDescriptorLeftAcceptingPausesInsteadOfSpinningAndResumes)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(start(8));
    // Clients that connect (the kernel completes their handshake) while the
    // listener can take none of them.
    constexpr int kClients = 3;
    std::vector<int> clients;
    DescriptorsExhausted exhausted;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->serverPort());
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(allowed.toIPv4Address());
    for (int i = 0; i < kClients; ++i) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    // The undefined-behaviour sanitizer checks an object's type at the
    // first member call of each kind it meets, with a pipe of its own: what
    // runs while no descriptor is left (the event loop, the listener's
    // accepting, a log line) runs once before.
    EXPECT_EQ(listener->acceptWaiting(), 0);
    testsupport::runEventsFor(1);
    QString text;
    QDebug(&text).noquote() << QStringLiteral("line");
    ASSERT_TRUE(exhausted.take()) << "cannot lower the open-file limit here";
    for (int fd : clients) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    double const cpuBefore = threadCpuSeconds();
    testsupport::runEventsFor(1000);
    double const cpu = threadCpuSeconds() - cpuBefore;
    exhausted.release();
    EXPECT_TRUE(taken.empty());
    // Five tries a second, not a loop around a failing accept.
    EXPECT_LT(cpu, 0.25);
    // The one cause, told once: the tries that fail the same way are left
    // out for the next line's count.
    int const errorLines = log.countStartingWith(QString("Port %1: accepting a connection failed")
                                                     .arg(listener->serverPort())
                                                     .toStdString());
    EXPECT_EQ(errorLines, 1);

    // Descriptors free again: the waiting clients are taken at the next try
    // (no failed try after this one).
    EXPECT_TRUE(processEventsUntil([&] { return taken.size() == kClients; }, kWaitMs));
    testsupport::runEventsFor(50);
    EXPECT_FALSE(listener->isPausedAfterError());
    int const errorLinesNow =
        log.countStartingWith(QString("Port %1: accepting a connection failed")
                                  .arg(listener->serverPort())
                                  .toStdString());
    EXPECT_EQ(errorLinesNow, errorLines);
    // And it serves at once again: the next client is taken without a
    // pause in between (Qt's socket engine would keep reporting the old
    // error).
    bool paused = false;
    auto later = connectFrom(allowed);
    EXPECT_TRUE(processEventsUntil(
        [&] {
            paused = paused || listener->isPausedAfterError();
            return taken.size() == kClients + 1;
        },
        kWaitMs));
    testsupport::runEventsFor(50);
    EXPECT_FALSE(paused);
    EXPECT_FALSE(listener->isPausedAfterError());
    EXPECT_EQ(log.countStartingWith(QString("Port %1: accepting a connection failed")
                                        .arg(listener->serverPort())
                                        .toStdString()),
              errorLines);
    for (int fd : clients) {
        ::close(fd);
    }
}

} // namespace
