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

#include "privatenetwork.h"

#include <QTcpSocket>

#include <cerrno>
#include <cstring>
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
        std::string why;
        ASSERT_TRUE(demo::addLoopbackAddress(kOutsider, &why)) << why;
        useRig(options());
    }

    virtual demo::SystemRigOptions options() const { return faulttable::defaultOptions(); }

    // The driver's command port answers "GET VER" from `from`.
    void expectDriverServes(QString const& from)
    {
        struct Served
        {
            quint16 port;
            QByteArray ask;
            QByteArray reply; // empty: none expected, the connection stays
        };
        Served const ports[] = {
            {kDriverCommands, "GET VER", "NXE-1.2.1"},
            {kDriverStream, "", ")("}, // two stream lines back to back
            {kDriverEvents, "", ""},
        };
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
    // The driver still streams: the stream and its zero were left alone.
    EXPECT_TRUE(rig().waitFor([&] { return rig().streamedWrench()[0] > 6.0; }, rig().scaled(3000),
                              "the pushed wrench on the driver's stream"))
        << context();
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
