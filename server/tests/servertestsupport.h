#pragma once

// Helpers of the server tests that build a MoviraServer against stand-ins:
// a loopback address per fixture, waits on the event loop and the test
// program's main.

#include "applicationattributes.h"
#include "runqueuewait.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace servertest {

// 2, 3, ...: the host part of the addresses of the next fixture.
inline int nextFixture()
{
    static int last = 1;
    return ++last;
}

// 127.0.<subnet>.<host>
inline QHostAddress address(int subnet, int host)
{
    return QHostAddress(QString("127.0.%1.%2").arg(subnet).arg(host));
}

inline bool waitUntil(std::function<bool()> const& done, int timeoutMs = 10000)
{
    return testsupport::processEventsUntil(done, timeoutMs);
}

// Whether the status line read from `status` (a client of port 63356) comes
// to say READY (state 2) with every readiness test passed within
// `timeoutMs`. (The state goes from ON_READY to READY at the tick after
// "server initialization complete".)
inline bool statusSaysReady(QTcpSocket& status, int timeoutMs)
{
    return waitUntil(
        [&] {
            return status.canReadLine() &&
                   status.readLine().startsWith("{\"INIT_STAGE\": 8, \"STATE\": 2,");
        },
        timeoutMs);
}

// A request of the robot program: [7, counter, six joint torques of zero].
inline QByteArray programRequest(std::int32_t counter)
{
    QByteArray request;
    for (std::int32_t v : {7, counter, 0, 0, 0, 0, 0, 0}) {
        std::uint32_t const u = std::uint32_t(v);
        char const bytes[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
        request.append(bytes, 4);
    }
    return request;
}

// The counter an answer carries (its first integer).
inline std::int32_t answerCounter(QByteArray const& answer)
{
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u = (u << 8) | std::uint8_t(answer[i]);
    }
    return std::int32_t(u);
}

// The end that `owner` (its sockets are its children) holds of a client's
// connection, or null.
inline QTcpSocket* serverEndOf(QObject const& owner, QTcpSocket const& client)
{
    for (QTcpSocket* socket : owner.findChildren<QTcpSocket*>()) {
        if (socket->peerPort() == client.localPort() &&
            socket->peerAddress().isEqual(client.localAddress(),
                                          QHostAddress::ConvertV4MappedToIPv4)) {
            return socket;
        }
    }
    return nullptr;
}

// How long a link served in lock step (one request, its answer, the next
// request) can have gone without an answer, as its client sees it: each
// answer leaves the server after its request was written and before it
// arrives here, so the time from one request's writing to the next answer's
// arrival bounds the time between those two answers, and the time since the
// last request was written bounds the time since the last answer. Made just
// before the connection: the server takes the link (and starts counting its
// silence) after that, so the first answer is bounded from here.
//
// The server runs in this thread, so each gap is also measured less the time
// this thread waited for a processor within it (testsupport::runQueueWaitNs):
// what is left is the time in which the server could have answered and did
// not. Where the kernel keeps no such count, none of a gap is excused.
class LockStepGaps
{
public:
    LockStepGaps()
    {
        clock.start();
        lastRequestWaitMs = previousRequestWaitMs = waitedMs();
    }

    void requestWritten()
    {
        previousRequestMs = lastRequestMs;
        previousRequestWaitMs = lastRequestWaitMs;
        lastRequestMs = clock.elapsed();
        lastRequestWaitMs = waitedMs();
    }
    void answerArrived()
    {
        qint64 const gap = clock.elapsed() - previousRequestMs;
        longestMs = std::max(longestMs, gap);
        longestRunnableMs =
            std::max(longestRunnableMs, gap - excusedMs(waitedMs() - previousRequestWaitMs));
    }
    // The longest time between answers so far, up to now.
    qint64 longest() const { return std::max(longestMs, sinceLastRequest()); }
    // The longest of those gaps less the time this thread waited to run
    // within it.
    qint64 longestRunnable() const
    {
        return std::max(longestRunnableMs,
                        sinceLastRequest() - excusedMs(waitedMs() - lastRequestWaitMs));
    }
    // At least the time since the last answer left (its request was
    // written before it).
    qint64 sinceLastRequest() const { return clock.elapsed() - lastRequestMs; }
    // Whether the kernel counts this thread's waits for a processor.
    static bool waitsCounted() { return testsupport::runQueueWaitNs() >= 0; }

private:
    static qint64 waitedMs() { return testsupport::runQueueWaitNs() / 1000000; }
    static qint64 excusedMs(qint64 waited) { return waitsCounted() ? waited : 0; }

    QElapsedTimer clock;
    qint64 previousRequestMs = 0;
    qint64 lastRequestMs = 0;
    qint64 previousRequestWaitMs = 0;
    qint64 lastRequestWaitMs = 0;
    qint64 longestMs = 0;
    qint64 longestRunnableMs = 0;
};

// How many rounds a lock-step case makes before a round that the machine
// spoiled each time fails it.
constexpr int kLockStepRounds = 3;

// Serves `link` in lock step for `forMs`, as a robot program does: the
// request `request(counter)` for counter 1, 2, ..., its answer waited for
// (bounded) and its counter `counterOf(answer)` checked, the event loop run
// for 8 ms before the next. True when no gap between answers reached
// `silenceMs`: the link was answered throughout. A wrong or missing answer,
// or a link closed although answered within its silence, is a failure (true
// too: the round is over). A gap that reached the silence is judged by what
// this thread could do in it: when it could run for the silence and the
// answer did not come, the server stopped answering (a failure); when it
// waited for a processor for so much of the gap that less than the silence
// was left, the machine held it, and the round shows nothing: false, with
// the gap and the wait printed, for the caller to make again (at most
// kLockStepRounds, the last failing).
inline bool servedInLockStep(QTcpSocket& link, int forMs, int silenceMs, LockStepGaps& gaps,
                             std::function<QByteArray(std::int32_t)> const& request,
                             std::function<std::int32_t(QByteArray const&)> const& counterOf)
{
    QElapsedTimer clock;
    clock.start();
    std::int32_t counter = 1;
    for (; clock.elapsed() < forMs && gaps.longest() < silenceMs; ++counter) {
        link.write(request(counter));
        gaps.requestWritten();
        bool const ended = !waitUntil([&] {
            return link.bytesAvailable() >= 32 || link.state() == QAbstractSocket::UnconnectedState;
        });
        if (ended || link.bytesAvailable() < 32) {
            if (ended || gaps.longest() < silenceMs) {
                ADD_FAILURE() << "request " << counter << (ended ? " unanswered" : ": link closed");
                return true;
            }
            break;
        }
        gaps.answerArrived();
        std::int32_t const answered = counterOf(link.read(32));
        if (answered != counter) {
            ADD_FAILURE() << "request " << counter << " answered with counter " << answered;
            return true;
        }
        testsupport::runEventsFor(8);
    }
    if (gaps.longest() < silenceMs) {
        return true;
    }
    if (gaps.longestRunnable() >= silenceMs) {
        ADD_FAILURE() << "after " << counter - 1 << " answers the link went up to "
                      << gaps.longest() << " ms unanswered, " << gaps.longestRunnable()
                      << " ms of it with this thread free to run (the server's), past its "
                      << silenceMs << " ms silence"
                      << (LockStepGaps::waitsCounted()
                              ? ""
                              : " (this kernel counts no waits for a processor: "
                                "/proc/thread-self/schedstat)");
        return true;
    }
    std::printf("the link went up to %lld ms unanswered, past its %d ms silence, but this thread "
                "could run for only %lld ms of it (it waited for a processor): the round shows "
                "nothing\n",
                static_cast<long long>(gaps.longest()), silenceMs,
                static_cast<long long>(gaps.longestRunnable()));
    return false;
}

// The tests with the application object and the process-wide attributes
// the server reads.
inline int runTests(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    fundamentals::ApplicationAttributes::initInstance();
    ::testing::InitGoogleTest(&argc, argv);
    int const result = RUN_ALL_TESTS();
    fundamentals::ApplicationAttributes::freeInstance();
    return result;
}

} // namespace servertest
