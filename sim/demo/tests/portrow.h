#pragma once

// What the fault table's port rows share: the fixed ports of both programs, a
// push, and PortRow, a row with raw clients of those ports.

#include "faulttable.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

inline constexpr quint16 kProgramLink = 63354;
inline constexpr quint16 kServerCommands = 63355;
inline constexpr quint16 kServerStatus = 63356;
inline constexpr quint16 kServerEvents = 63357;
inline constexpr quint16 kDriverEvents = 63349;
inline constexpr quint16 kDriverCommands = 63350;
inline constexpr quint16 kDriverStream = 63351;

// Resident memory of a process, kB (-1 when unknown).
inline long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Whether resident memory shows what a program keeps: not under the
// sanitizer, whose quarantine holds freed memory.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryShowsWhatIsKept = false;
#else
inline constexpr bool kMemoryShowsWhatIsKept = true;
#endif

// A push that moves the arm while a row's fault is on (for the rig's reach
// of it, SystemRig::push()).
inline std::array<double, 6> const kPush = {12, 0, 0, 0, 0, 0};
// A twist held about the flange's x axis, above what the server takes for a
// hand let go (0.5 N m) and beyond its dead zone (0.4 N m), which a mode
// without rotations (TRANSLATION) does not follow.
inline std::array<double, 6> const kHeldTwist = {0, 0, 0, 0.8, 0, 0};

// Bytes of every value, none a line feed or NUL: text no port takes for a
// command.
inline QByteArray binaryBytes()
{
    QByteArray bytes;
    for (int v = 255; v > 0; --v) {
        if (v != '\n') {
            bytes.append(static_cast<char>(v));
        }
    }
    return bytes;
}

// A request of the robot program on its link: [7, counter, six joint
// torques of zero], eight big-endian int32.
inline QByteArray programRequest(qint32 counter)
{
    QByteArray request;
    for (qint32 v : {7, counter, 0, 0, 0, 0, 0, 0}) {
        quint32 const u = quint32(v);
        char const bytes[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
        request.append(bytes, 4);
    }
    return request;
}

// A row's raw client: a socket to one port on 127.0.0.1 (from `from` when
// given), its bytes collected as they come.
class PortRow : public FaultTable
{
protected:
    bool open(QTcpSocket& socket, quint16 port, QString const& from = QString())
    {
        if (!from.isEmpty() && !socket.bind(QHostAddress(from))) {
            return rig().fail("cannot bind " + from.toStdString());
        }
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return rig().waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                             rig().scaled(5000), "a connection to port " + std::to_string(port));
    }

    // Writes `bytes` and waits until they have left the socket (false when
    // they have not within `timeoutMs`, scaled). They are handed to the
    // socket a piece at a time as it drains: copying megabytes at once held
    // this thread, which also serves the stand-ins, away from its event loop
    // for up to 100 ms while the arm was guided.
    bool send(QTcpSocket& socket, QByteArray const& bytes, int timeoutMs = 5000)
    {
        constexpr int kPiece = 256 * 1024;
        int offset = 0;
        auto const handOn = [&] {
            if (offset < bytes.size() && socket.bytesToWrite() < kPiece) {
                int const n = std::min(kPiece, int(bytes.size()) - offset);
                socket.write(bytes.constData() + offset, n);
                offset += n;
            }
            return offset == int(bytes.size()) && socket.bytesToWrite() == 0;
        };
        return rig().waitFor(handOn, rig().scaled(timeoutMs), "the junk to leave");
    }

    // Waits until what came on `socket` since `received` was cleared holds
    // `text`.
    bool receive(QTcpSocket& socket, QByteArray& received, QByteArray const& text,
                 int timeoutMs = 5000)
    {
        return rig().waitFor(
            [&] {
                received += socket.readAll();
                return received.contains(text);
            },
            rig().scaled(timeoutMs), "\"" + text.toStdString() + "\"");
    }

    // What a served peer asks on one port and what comes back.
    struct Served
    {
        quint16 port;
        QByteArray ask;
        QByteArray reply; // empty: none expected, the connection stays
    };

    // A peer from `from` on each port is served: it gets the reply (or the
    // connection stays), one port after the other.
    void expectServed(std::vector<Served> const& ports, QString const& from)
    {
        for (Served const& p : ports) {
            SCOPED_TRACE(p.port);
            QTcpSocket peer;
            ASSERT_TRUE(open(peer, p.port, from)) << context();
            peer.write(p.ask);
            QByteArray received;
            if (!p.reply.isEmpty()) {
                EXPECT_TRUE(receive(peer, received, p.reply)) << context();
            } else {
                EXPECT_TRUE(rig().runFor(100)) << context();
            }
            EXPECT_EQ(peer.state(), QAbstractSocket::ConnectedState);
        }
    }

    // A peer from `from` on the program link, speaking the program's frames:
    // the server closes it at once (it may be gone before this side saw it
    // connected), says so in its log, and sends it nothing.
    void expectRefusedOnTheProgramLink(QString const& from)
    {
        expectRefused(kProgramLink, from, programRequest(1), rig().server());
    }

    // A peer from `from` on `port` that writes `bytes`: `program` closes it
    // at once (it may be gone before this side saw it connected), says so in
    // its log, and sends it nothing.
    void expectRefused(quint16 port, QString const& from, QByteArray const& bytes,
                       demo::ChildProcess const& program)
    {
        QTcpSocket foreign;
        ASSERT_TRUE(foreign.bind(QHostAddress(from))) << from.toStdString();
        foreign.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        foreign.write(bytes); // goes out once connected
        QByteArray received;
        EXPECT_TRUE(rig().waitFor(
            [&] {
                received += foreign.readAll();
                return foreign.state() == QAbstractSocket::UnconnectedState;
            },
            rig().scaled(5000), "a peer from " + from.toStdString() + " to be closed"))
            << context();
        EXPECT_EQ(received + foreign.readAll(), QByteArray());
        std::string const line =
            "Refused connection from " + from.toStdString() + " on port " + std::to_string(port);
        EXPECT_TRUE(
            rig().waitFor([&] { return program.logTail(200).find(line) != std::string::npos; },
                          rig().scaled(3000), "the line \"" + line + "\""))
            << context();
    }

    // Hand guiding on (the row's mark taken) and the operator pushing: the
    // arm on its way (a fifth of the push's reach covered) when the row's
    // fault comes. The push ends by its reach, however long the row's fault
    // and waits take.
    void guideAndPush()
    {
        ASSERT_NO_FATAL_FAILURE(startGuiding());
        rig().push(kPush);
        ASSERT_TRUE(rig().waitForPush(0.2, rig().scaled(5000))) << context();
    }

    // ACTIVE throughout since the row's mark, and the run of the mark still
    // going with answers accepted.
    void expectStillGuided()
    {
        auto const& all = rig().states();
        for (std::size_t i = rowMark.state; i < all.size(); ++i) {
            EXPECT_EQ(all[i].state, 7) << "left ACTIVE: " << context();
        }
        EXPECT_EQ(rig().serverState(), 7) << context();
        std::size_t const now = rig().answersSince(rowMark);
        EXPECT_TRUE(rig().waitFor([&] { return rig().answersSince(rowMark) > now + 10; },
                                  rig().scaled(3000), "answers after the fault"))
            << context();
        auto const runs = rig().runs();
        ASSERT_FALSE(runs.empty());
        EXPECT_FALSE(runs.back().ended) << runs.back().endReason;
    }

    // The front-end still answers on 63355 (the rig's own client).
    void expectServerAnswers()
    {
        EXPECT_EQ(rig().request("GET STATE").value_or("no reply"), "GET STATE ACTIVE") << context();
        EXPECT_EQ(rig().request("get version").value_or("no reply"), "GET VERSION MVX-1.2.0");
    }

    // Hand guiding off, READY, and the whole row's motion kept the limits and
    // stopped within the watchdog.
    void finishGuided()
    {
        rig().setWrench({});
        EXPECT_TRUE(rig().stopGuiding()) << context();
        expectWithinLimits();
        expectMotionStopped();
    }
};
