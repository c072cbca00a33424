// The fault table's hostile-peer rows: the whole system (faulttable.h) while
// the arm is guided, with peers that the ports' rules must keep out, floods
// of commands, peers that would grow the logs, and more connections than
// the programs have descriptors for.
//
// A peer that is not loopback plays from 192.0.2.1, an address this
// program's own network namespace gives its loopback (addLoopbackAddress):
// a socket bound to it and connected to 127.0.0.1 is seen by the programs
// as a peer from 192.0.2.1. Nothing leaves the namespace.

#include "portrow.h"

#include "controllersim.h"
#include "privatenetwork.h"

#include <QFileInfo>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char kOutsider[] = "192.0.2.1";

// The front-end and driver ports with what a foreign peer would send there
// to disturb the guided arm.
struct HostilePort
{
    quint16 port;
    bool driver; // a port of torvadUR (else of moviraserver)
    QByteArray bytes;
};

HostilePort const kHostilePorts[] = {
    {kDriverCommands, true, "CLEAR ZRO STREAM OFF CALIB NEXT TOOL UPGRADE FIRMWARE"},
    {kDriverStream, true, "STREAM OFF"},
    {kDriverEvents, true, "CLEAR ZRO"},
    {kServerCommands, false, "SET VELTRA OFF\n"},
    {kServerStatus, false, "SET VELTRA OFF\n"},
    {kServerEvents, false, "SET VELTRA OFF\n"},
};

// Rows with a peer from kOutsider; the rig's options (default: the
// program's own allow-lists) come from options().
class PeerRow : public PortRow
{
protected:
    void SetUp() override
    {
        // The address goes on this program's own namespace's loopback only:
        // where none was entered (not root, or no namespace can be made
        // here) the row skips before it touches any interface.
        if (!faulttable::cannotRunReason().empty()) {
            GTEST_SKIP() << faulttable::cannotRunReason();
        }
        std::string why;
        ASSERT_TRUE(demo::addLoopbackAddress(kOutsider, &why)) << why;
        useRig(options());
    }

    virtual demo::SystemRigOptions options() const { return faulttable::defaultOptions(); }

    // The driver's three ports serve a peer from `from`.
    void expectDriverServes(QString const& from)
    {
        expectServed(
            {
                {kDriverCommands, "GET VER", "NXE-1.2.1"},
                {kDriverStream, "", ")("}, // two stream lines back to back
                {kDriverEvents, "", ""},
            },
            from);
    }
};

// The driver's ports with MOVIRA_DRIVER_HOSTS naming the outsider.
class ListedDriverHostRow : public PeerRow
{
protected:
    demo::SystemRigOptions options() const override
    {
        demo::SystemRigOptions o = faulttable::defaultOptions();
        o.driverEnvironment = {std::string("MOVIRA_DRIVER_HOSTS=") + kOutsider};
        return o;
    }
};

} // namespace

// --- peers the driver's ports refuse ----------------------------------------

TEST_F(PeerRow, APeerFromAnotherHostIsRefusedOnEveryPortWhileTheArmIsGuided)
{
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    for (HostilePort const& p : kHostilePorts) {
        SCOPED_TRACE(p.port);
        ASSERT_NO_FATAL_FAILURE(expectRefused(p.port, QString::fromLatin1(kOutsider), p.bytes,
                                              p.driver ? rig().driver() : rig().server()));
    }
    expectStillGuided();
    expectServerAnswers();
    // The driver still streams: the stream and its zero were left alone. The
    // push has gone its reach by now: the operator pushes once more.
    rig().setWrench(kPush);
    EXPECT_TRUE(rig().waitFor([&] { return rig().streamedWrench()[0] > 6.0; }, rig().scaled(3000),
                              "the pushed wrench on the driver's stream"))
        << context();
    rig().setWrench({});
    finishGuided();
}

TEST_F(ListedDriverHostRow, AHostListedForTheDriverIsServedByItsPortsAndRefusedByTheServers)
{
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    ASSERT_NO_FATAL_FAILURE(expectDriverServes(QString::fromLatin1(kOutsider)));
    // The server's ports keep their own list.
    ASSERT_NO_FATAL_FAILURE(expectRefused(kServerCommands, QString::fromLatin1(kOutsider),
                                          "GET VERSION\n", rig().server()));
    expectStillGuided();
    finishGuided();
}

// --- more connections than descriptors ---------------------------------------

namespace {

// CPU time (user and system) a process has used, s.
double cpuSeconds(pid_t pid)
{
    std::string const stat = demo::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    auto const end = stat.rfind(')');
    if (end == std::string::npos) {
        return -1.0;
    }
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11 || i == 12) { // utime, stime
            ticks += std::stol(field);
        }
    }
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

struct Flood
{
    char const* name;
    quint16 port;
};

void PrintTo(Flood const& f, std::ostream* out)
{
    *out << f.name;
}

// The programs with the open-file limit of the controller PC (1024) and this
// process with its own soft limit raised to the hard one (it holds the
// flood's connections).
class DescriptorLimitRow : public PortRow, public ::testing::WithParamInterface<Flood>
{
protected:
    void SetUp() override
    {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096) {
            GTEST_SKIP() << "this process may open only " << limit.rlim_max << " files";
        }
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        demo::SystemRigOptions o = faulttable::defaultOptions();
        o.openFileLimit = 1024;
        useRig(o);
    }

    // `count` connections to `port` on 127.0.0.1, opened without waiting
    // for the handshake in waves smaller than a listener's queue (50), the
    // rig running between them: a larger burst would leave most handshakes
    // to the kernel's retries, seconds later. Closed by closeAll().
    void openAll(quint16 port, int count)
    {
        constexpr int kWave = 25;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            fds.push_back(fd);
            int const r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
            if ((i + 1) % kWave == 0) {
                ASSERT_TRUE(rig().runFor(10)) << context();
            }
        }
    }

    // Reset, not closed: a close would finish the handshakes that the
    // listener's full queue left half-open, and their burst would fill the
    // queue again just as the row's client connects (the kernel then retries
    // that client's handshake a second later). The row measures the
    // programs, not that.
    void closeAll()
    {
        struct linger const reset = {1, 0};
        for (int fd : fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        fds.clear();
    }

    void TearDown() override
    {
        closeAll();
        PortRow::TearDown();
    }

    std::vector<int> fds;
};

std::vector<Flood> floods()
{
    return {{"ServerCommands", kServerCommands}, {"DriverCommands", kDriverCommands}};
}

} // namespace

TEST_P(DescriptorLimitRow, ElevenHundredConnectionsCostLittleAndThePortServesAfterThem)
{
    Flood const flood = GetParam();
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    pid_t const programs[] = {rig().server().pid(), rig().driver().pid()};
    double cpuBefore[2];
    for (int i = 0; i < 2; ++i) {
        cpuBefore[i] = cpuSeconds(programs[i]);
    }
    double const from = rig().now();
    // A driver command client of before the flood.
    QTcpSocket before;
    ASSERT_TRUE(open(before, kDriverCommands)) << context();
    ASSERT_NO_FATAL_FAILURE(openAll(flood.port, 1100));
    EXPECT_TRUE(rig().runFor(4000)) << context();
    // The clients of before are answered during the flood.
    QByteArray received;
    before.write("GET VERCURRENT STATE");
    EXPECT_TRUE(receive(before, received, "NXE-1.2.1VK_STATE_RUN", 1000)) << context();
    EXPECT_EQ(rig().request("GET STATE", 0, 1000).value_or("no reply"), "GET STATE ACTIVE");
    EXPECT_TRUE(rig().runFor(1000)) << context();
    double const held = rig().now() - from;
    for (int i = 0; i < 2; ++i) {
        double const used = cpuSeconds(programs[i]) - cpuBefore[i];
        EXPECT_LT(used, 0.5 * held) << (i == 0 ? "moviraserver" : "torvadUR") << " used " << used
                                    << " s of CPU in " << held << " s";
    }
    expectStillGuided();
    closeAll();

    // A new client is answered within a second of their end.
    double const closed = rig().now();
    QTcpSocket client;
    received.clear();
    ASSERT_TRUE(open(client, flood.port)) << context();
    bool const driver = flood.port == kDriverCommands;
    client.write(driver ? "GET VER" : "GET VERSION\n");
    EXPECT_TRUE(receive(client, received, driver ? "NXE-1.2.1" : "MVX-1.2.0", 1000)) << context();
    EXPECT_LT(rig().now() - closed, rig().scaled(1000) / 1000.0);
    expectServerAnswers();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(Floods, DescriptorLimitRow, ::testing::ValuesIn(floods()),
                         [](auto const& info) { return std::string(info.param.name); });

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
    // went unanswered but the last. One answer in 100 (at least two) may be
    // late by less than two more cycles: this host runs the controller
    // stand-in and other tests beside the programs, and may take a core away
    // from the server for a few milliseconds; a flood that holds the
    // server's loop makes every answer of its length late, and beyond that.
    void expectEveryRequestAnsweredInItsCycle()
    {
        double const cycleMs = 8.0 * rig().options().timeScale;
        auto const runs = rig().runs();
        double longest = 0.0;
        std::size_t answered = 0;
        std::size_t late = 0;
        for (std::size_t r = rowMark.run; r < runs.size(); ++r) {
            auto const& answers = runs[r].answers;
            for (std::size_t a = r == rowMark.run ? rowMark.answer : 0; a < answers.size(); ++a) {
                longest = std::max(longest, answers[a].waitedMs);
                late += answers[a].waitedMs >= cycleMs ? 1 : 0;
                ++answered;
            }
            EXPECT_LE(runs[r].requestsSent - runs[r].answersAccepted, 1) << context();
        }
        EXPECT_GT(answered, 100u) << context();
        EXPECT_LE(late, std::max<std::size_t>(2, answered / 100))
            << late << " of " << answered << " answers after their cycle; " << context();
        EXPECT_LT(longest, 3.0 * cycleMs) << answered << " answers; " << context();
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
    // Made before the arm is guided: building megabytes takes this thread,
    // which also serves the stand-ins, away from its event loop.
    int const size = c.megabytes * 1024 * 1024;
    QByteArray const bulk =
        c.longLines ? repeated(QByteArray(59999, 'y') + "\n", size / 60000) : QByteArray(size, 'x');
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    ASSERT_TRUE(rig().waitForPush(1.0, rig().scaled(5000))) << context();
    // A flood of the driver's command port lasts longer than the server
    // waits for a push (30 s with the hand off end hand guiding), and a push
    // held that long would carry the arm out of reach: the operator holds
    // the tool with a twist that the translation mode does not follow, so
    // the arm stays where it is and the server sees the hand on.
    ASSERT_TRUE(rig().command("SET MODE TRANSLATION")) << context();
    rig().setWrench(kHeldTwist);
    demo::ChildProcess const& program = c.port == kServerCommands ? rig().server() : rig().driver();
    qint64 const before = logSize(program);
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
    rig().setWrench({});
    EXPECT_TRUE(rig().command("SET MODE FREE")) << context();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(
    FaultTable, LogVolume,
    ::testing::Values(LogFlood{"ServerFiftyMegabytesWithoutALineFeed", kServerCommands, false, 50},
                      LogFlood{"ServerTwentyMegabytesOfLongLines", kServerCommands, true, 20},
                      LogFlood{"DriverFiftyMegabytesWithoutALineFeed", kDriverCommands, false, 50},
                      LogFlood{"DriverTwentyMegabytesOfLongLines", kDriverCommands, true, 20}),
    [](::testing::TestParamInfo<LogFlood> const& info) { return std::string(info.param.name); });
