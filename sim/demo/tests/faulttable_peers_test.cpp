// The fault table's hostile-peer rows: the whole system (faulttable.h) while
// the arm is guided, with peers that the ports' rules must keep out, floods
// of commands, peers that would grow the logs, and more connections than
// the programs have descriptors for.

#include "portrow.h"

#include "controllersim.h"

#include <QFileInfo>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// --- peers the driver's ports refuse ----------------------------------------

// --- floods and log volume ----------------------------------------------------

namespace {

// The size of a program's log (its standard output and error), bytes.
qint64 logSize(demo::ChildProcess const& program)
{
    return QFileInfo(QString::fromStdString(program.logPath())).size();
}

// `count` copies of `unit`.
QByteArray repeated(QByteArray const& unit, int count)
{
    QByteArray bytes;
    bytes.reserve(unit.size() * count);
    for (int i = 0; i < count; ++i) {
        bytes += unit;
    }
    return bytes;
}

} // namespace

class FloodRow : public PortRow
{
protected:
    // Every answer the robot program accepted since the row's mark came
    // within its servo cycle (8 ms, scaled) of its request, and no request
    // went unanswered but the last.
    void expectEveryRequestAnsweredInItsCycle()
    {
        double const cycleMs = 8.0 * rig().options().timeScale;
        auto const runs = rig().runs();
        double longest = 0.0;
        std::size_t answered = 0;
        for (std::size_t r = rowMark.run; r < runs.size(); ++r) {
            auto const& answers = runs[r].answers;
            for (std::size_t a = r == rowMark.run ? rowMark.answer : 0; a < answers.size(); ++a) {
                longest = std::max(longest, answers[a].waitedMs);
                ++answered;
            }
            EXPECT_LE(runs[r].requestsSent - runs[r].answersAccepted, 1) << context();
        }
        EXPECT_GT(answered, 100u) << context();
        EXPECT_LT(longest, cycleMs) << answered << " answers; " << context();
    }
};

// Twenty front-end clients each send "GET VERSION\n" x 1000 every 50 ms for
// three seconds and never read: the server takes their commands in bounded
// turns, so the robot program's link, the sensor stream and the tick keep
// their time. Guiding stays ACTIVE, every request of the robot program is
// answered within its cycle, the rig's own client is answered, and the
// replies to the flood (each one logged before) grow the log by little.
TEST_F(FloodRow, TwentyClientsFloodingCommandsLeaveEveryRequestAnsweredInItsCycle)
{
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    qint64 const logBefore = logSize(rig().server());
    std::vector<std::unique_ptr<QTcpSocket>> flooders;
    for (int i = 0; i < 20; ++i) {
        flooders.push_back(std::make_unique<QTcpSocket>());
        // It never reads: what it was sent stays in the kernel's buffers.
        flooders.back()->setReadBufferSize(1);
        ASSERT_TRUE(open(*flooders.back(), kServerCommands)) << context();
    }
    QByteArray const burst = repeated("GET VERSION\n", 1000);
    for (int round = 0; round < 60; ++round) {
        for (auto const& flooder : flooders) {
            if (flooder->state() == QAbstractSocket::ConnectedState) {
                flooder->write(burst);
            }
        }
        ASSERT_TRUE(rig().runFor(50)) << context();
    }
    expectEveryRequestAnsweredInItsCycle();
    expectStillGuided();
    expectServerAnswers();
    for (auto const& flooder : flooders) {
        flooder->abort();
    }
    EXPECT_LT(logSize(rig().server()) - logBefore, 1024 * 1024);
    finishGuided();
}

// One write of "GET VER" x 200 000 (1.4 MB) to the driver's command port,
// from a client that reads its replies: the driver answers all of them in
// bounded turns, and its wrench stream on 63351 has no gap over 100 ms
// meanwhile; the server, reading that stream, stays ACTIVE.
TEST_F(FloodRow, AFloodOfDriverCommandsLeavesNoGapInItsStream)
{
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    std::vector<double> lineTimes;
    QTcpSocket streamClient;
    ASSERT_TRUE(open(streamClient, kDriverStream)) << context();
    QObject::connect(&streamClient, &QTcpSocket::readyRead, &streamClient, [&] {
        if (streamClient.readAll().contains(')')) {
            lineTimes.push_back(rig().now());
        }
    });
    ASSERT_TRUE(rig().runFor(200)) << context();

    int const commands = 200000;
    qint64 replied = 0;
    QTcpSocket flooder;
    ASSERT_TRUE(open(flooder, kDriverCommands)) << context();
    QObject::connect(&flooder, &QTcpSocket::readyRead, &flooder,
                     [&] { replied += flooder.readAll().size(); });
    double const start = rig().now();
    flooder.write(repeated("GET VER", commands));
    qint64 const allReplies = qint64(commands) * qint64(qstrlen("NXE-1.2.1"));
    EXPECT_TRUE(rig().waitFor([&] { return replied >= allReplies; }, rig().scaled(60000),
                              "every reply to the flood"))
        << replied << " of " << allReplies << " bytes; " << context();
    ASSERT_TRUE(rig().runFor(200)) << context();
    double const end = rig().now();

    double gap = 0.0;
    double previous = start;
    for (double const t : lineTimes) {
        if (t >= start) {
            gap = std::max(gap, t - previous);
            previous = t;
        }
    }
    gap = std::max(gap, end - previous);
    EXPECT_LT(gap * 1000.0, 100.0 * rig().options().timeScale)
        << "over " << (end - start) << " s; " << context();
    expectStillGuided();
    finishGuided();
}

// Bulk that a peer writes to a command port without ever making a command
// (50 MB without a line feed; 20 MB of lines of 60 000 characters) grows the
// program's log by less than 1 MB; the port still answers and the arm is
// still guided.
struct LogFlood
{
    char const* name;
    quint16 port;
    bool longLines; // else one stretch without a line feed
    int megabytes;
};

void PrintTo(LogFlood const& c, std::ostream* out)
{
    *out << c.name;
}

class LogVolume : public PortRow, public ::testing::WithParamInterface<LogFlood>
{
};

TEST_P(LogVolume, BulkWithoutCommandsGrowsTheLogByLessThanAMegabyte)
{
    LogFlood const& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    demo::ChildProcess const& program = c.port == kServerCommands ? rig().server() : rig().driver();
    qint64 const before = logSize(program);
    int const size = c.megabytes * 1024 * 1024;
    QByteArray bulk;
    if (c.longLines) {
        bulk = repeated(QByteArray(59999, 'y') + "\n", size / 60000);
    } else {
        bulk = QByteArray(size, 'x');
    }
    QTcpSocket peer;
    ASSERT_TRUE(open(peer, c.port)) << context();
    EXPECT_TRUE(send(peer, bulk, 60000)) << context();
    ASSERT_TRUE(rig().runFor(500)) << context();
    peer.abort();
    ASSERT_TRUE(rig().runFor(200)) << context();

    QTcpSocket asking;
    QByteArray received;
    ASSERT_TRUE(open(asking, c.port)) << context();
    if (c.port == kServerCommands) {
        asking.write("GET VERSION\n");
        EXPECT_TRUE(receive(asking, received, "GET VERSION MVX-1.2.0\n")) << context();
    } else {
        asking.write("GET VER");
        EXPECT_TRUE(receive(asking, received, "NXE-1.2.1")) << context();
    }
    qint64 const grown = logSize(program) - before;
    EXPECT_LT(grown, 1024 * 1024) << grown << " bytes";
    expectStillGuided();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(
    FaultTable, LogVolume,
    ::testing::Values(LogFlood{"ServerFiftyMegabytesWithoutALineFeed", kServerCommands, false, 50},
                      LogFlood{"ServerTwentyMegabytesOfLongLines", kServerCommands, true, 20},
                      LogFlood{"DriverFiftyMegabytesWithoutALineFeed", kDriverCommands, false, 50},
                      LogFlood{"DriverTwentyMegabytesOfLongLines", kDriverCommands, true, 20}),
    [](::testing::TestParamInfo<LogFlood> const& info) { return std::string(info.param.name); });
