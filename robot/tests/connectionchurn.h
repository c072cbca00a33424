#pragma once

// Connect-and-close churn against a listening port, as a peer outside the
// program makes it: on a thread of its own, each cycle a new connection from
// `source` that is closed at once, one cycle every `periodUs` at most, for at
// most `maxCycles` cycles and `maxMs` milliseconds. Loopback only.
//
// The churn tests end a churn by its cycles, with kChurnBoundMs as a bound
// only: a churn thread that load slows makes its cycles later instead of
// fewer of them.

#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

constexpr int kChurnCycles = 1500;
constexpr int kChurnBoundMs = 20000;

class ConnectionChurn
{
public:
    ConnectionChurn(QHostAddress const& source, QHostAddress const& target, quint16 port,
                    int maxCycles, int maxMs, int periodUs = 1000)
    {
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source.toIPv4Address());
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(target.toIPv4Address());
        worker =
            std::thread([this, maxCycles, maxMs, periodUs] { run(maxCycles, maxMs, periodUs); });
    }
    ~ConnectionChurn() { stop(); }
    ConnectionChurn(ConnectionChurn const&) = delete;
    ConnectionChurn& operator=(ConnectionChurn const&) = delete;

    void stop()
    {
        stopping = true;
        if (worker.joinable()) {
            worker.join();
        }
    }
    bool finished() const { return done; }
    // Connections made and closed.
    int cycles() const { return made; }
    // Cycles begun, whether their connection was made or not.
    int cyclesBegun() const { return begun; }

private:
    void run(int maxCycles, int maxMs, int periodUs)
    {
        auto const start = std::chrono::steady_clock::now();
        auto const end = start + std::chrono::milliseconds(maxMs);
        auto next = start;
        for (int i = 0; i < maxCycles && !stopping && std::chrono::steady_clock::now() < end; ++i) {
            std::this_thread::sleep_until(next);
            // A thread that load held up goes on at its pace: cycles it is
            // late for are not made up in a burst.
            next = std::max(next, std::chrono::steady_clock::now()) +
                   std::chrono::microseconds(periodUs);
            ++begun;
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                break;
            }
            // A full queue drops the handshake: the connect gives up soon.
            timeval const limit{0, 200 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::bind(fd, reinterpret_cast<sockaddr const*>(&from), sizeof from) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) == 0) {
                ++made;
            }
            ::close(fd);
        }
        done = true;
    }

    sockaddr_in from{};
    sockaddr_in to{};
    std::atomic<bool> stopping{false};
    std::atomic<bool> done{false};
    std::atomic<int> made{0};
    std::atomic<int> begun{0};
    std::thread worker; // declared last: started once the rest is set
};

// One turn of the calling thread's event loop, then `otherWorkMs` of other
// work, as the loop of a busy program turns: connections pile up between
// turns.
inline void busyTurn(int otherWorkMs = 10)
{
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(otherWorkMs));
}

// Turns the loop as a busy program's (busyTurn) while `churn` runs, and
// connects five clients during it by the churn's progress, one every 200
// cycles from its 100th on (of kChurnCycles, one a millisecond at most):
// `connectLate()` makes one and starts its connection. A loop that load has
// slowed makes the clients it is late for at its next turns, one a turn. It
// turns until all five are made and `served()` holds, the churn has ended,
// or kChurnBoundMs have passed; then it stops the churn. True when the five
// were served while the churn still ran: a listener that starves its loop
// while connections pour in serves them only once the churn has ended.
template <typename ConnectLate, typename Served>
bool turnDuringChurn(ConnectionChurn& churn, ConnectLate connectLate, Served served)
{
    constexpr int kLateClients = 5;
    constexpr int kFirstLateCycle = 100;
    constexpr int kLateEveryCycles = 200;
    static_assert(kFirstLateCycle + (kLateClients - 1) * kLateEveryCycles + 500 <= kChurnCycles,
                  "the churn runs on for 500 cycles at least after the last late client");
    QElapsedTimer clock;
    clock.start();
    int connected = 0;
    bool servedDuringChurn = false;
    while (clock.elapsed() < kChurnBoundMs) {
        busyTurn();
        if (connected < kLateClients &&
            churn.cyclesBegun() >= kFirstLateCycle + connected * kLateEveryCycles) {
            connectLate();
            ++connected;
        }
        // Served first, then the churn asked: the churn had not ended when
        // they were found served.
        if (connected == kLateClients && served()) {
            servedDuringChurn = !churn.finished();
            break;
        }
        if (churn.finished()) {
            break;
        }
    }
    churn.stop();
    return servedDuringChurn;
}

// Turns the loop as a busy program's (busyTurn) until `done()` holds or
// `timeoutMs` has passed; returns whether it holds.
template <typename Predicate>
bool busyTurnsUntil(Predicate done, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        busyTurn();
    }
    return true;
}

// The bytes the captured lines add to a log, a line feed each.
inline qint64 logBytes(LogCapture const& log)
{
    qint64 bytes = 0;
    for (std::string const& line : log.lines()) {
        bytes += qint64(line.size()) + 1;
    }
    return bytes;
}

// What the peer-caused lines of one port may add to a log in each second of
// churn, at most: ten lines of a kind a second, of at most two kinds (the
// connection's line and the cap's), each under 60 bytes, and one note of the
// lines left out of under 30. (A churning peer's lines of a kind come once
// an interval now; the bound stays loose enough for ports that still limit
// a line per second.)
constexpr qint64 kChurnLogBytesPerSecond = 2 * (10 * 60 + 30);

} // namespace testsupport
