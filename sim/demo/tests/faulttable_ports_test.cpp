// The fault table's link and port rows: the whole system (faulttable.h) while
// the arm is guided, with the robot program's frames lost or late, foreign
// peers on the ports, malformed and oversized commands on the two command
// ports (the server's 63355, the driver's 63350) and junk written to the
// ports that only send (63349, 63351, 63356, 63357) and to the robot-program
// link (63354).
//
// Foreign peers play from 127.0.9.x. Everything runs on this host, so such a
// peer is a loopback peer: the robot-program link (63354) takes only the
// robot's address and 127.0.0.1 for a robot on loopback, and refuses it; the
// front-end ports (63355, 63356, 63357) and the driver's ports (63349,
// 63350, 63351) take loopback by design (the front-end and the server run on
// the controller), so they serve it. Their refusal of other hosts is shown
// by faulttable_peers_test, with a peer from an address that is not
// loopback. The rows show each port doing what its rule says while the arm
// is guided.

#include "portrow.h"

#include "controllersim.h"

#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

namespace {

using controllersim::LinkFaults;

} // namespace

// --- lost and late robot frames ---------------------------------------------

struct FrameFault
{
    char const* name;
    LinkFaults faults;
    bool endsTheRun; // the program's watchdog ends the motion
};

void PrintTo(FrameFault const& c, std::ostream* out)
{
    *out << c.name;
}

class RobotFrames : public PortRow, public ::testing::WithParamInterface<FrameFault>
{
};

// While the arm moves, frames of the program link are lost or late. A lost
// request or a dropped answer leaves the program waiting for its answer: its
// watchdog ends the motion, the server (seeing no program) returns to READY,
// and hand guiding starts again. Requests late by less than the watchdog (a
// few, or every one) slow the exchange and the guiding goes on; one later
// than the watchdog ends the motion like a lost one.
TEST_P(RobotFrames, EndTheMotionWithinTheWatchdogOrAreRiddenOut)
{
    FrameFault const& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    std::size_t const run = rig().runs().size() - 1;
    rig().controller().programs().setLinkFaults(c.faults);
    if (c.endsTheRun) {
        ASSERT_TRUE(rig().waitFor([&] { return rig().runs()[run].ended; }, rig().scaled(3000),
                                  "the robot program to end"))
            << context();
        rig().controller().programs().setLinkFaults({});
        auto const ended = rig().runs()[run];
        EXPECT_EQ(ended.endReason, "watchdog timeout");
        EXPECT_EQ(ended.requestsLost, c.faults.loseRequests);
        EXPECT_EQ(ended.answersDropped, c.faults.dropAnswers);
        EXPECT_EQ(ended.requestsDelayed, c.faults.delayRequests);
        rig().setWrench({});
        expectReadyAgain(10000, c.name);
        expectWithinLimits();
        expectMotionStopped();
        // The link is whole again: guiding starts and stops as before.
        EXPECT_TRUE(rig().startGuiding()) << context();
        EXPECT_TRUE(rig().stopGuiding()) << context();
        return;
    }
    // A negative count makes every request late: 20 of them here.
    int const late = c.faults.delayRequests < 0 ? 20 : c.faults.delayRequests;
    ASSERT_TRUE(rig().waitFor([&] { return rig().runs()[run].requestsDelayed >= late; },
                              rig().scaled(10000), "the late requests"))
        << context();
    rig().controller().programs().setLinkFaults({});
    expectStillGuided();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(
    FaultTable, RobotFrames,
    ::testing::Values(FrameFault{"RequestLost", {1, 0, 0, 0}, true},
                      FrameFault{"AnswerDropped", {0, 1, 0, 0}, true},
                      FrameFault{"RequestsLateBelowTheWatchdog", {0, 0, 5, 100}, false},
                      FrameFault{"EveryRequestLateBelowTheWatchdog", {0, 0, -1, 40}, false},
                      FrameFault{"RequestLateAboveTheWatchdog", {0, 0, 1, 600}, true}),
    [](::testing::TestParamInfo<FrameFault> const& info) { return std::string(info.param.name); });

// --- foreign peers ----------------------------------------------------------

// A foreign peer on the robot-program link is closed at once, while the arm
// is guided (the link is held) and while READY (the link is free), even when
// it speaks the program's frames; the program's own link goes on and the
// next run links as before.
TEST_F(PortRow, ForeignPeerOnTheProgramLinkIsClosed)
{
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    for (QString const from : {"127.0.9.1", "127.0.9.2"}) {
        ASSERT_NO_FATAL_FAILURE(expectRefusedOnTheProgramLink(from));
    }
    expectStillGuided();
    finishGuided();

    ASSERT_NO_FATAL_FAILURE(expectRefusedOnTheProgramLink("127.0.9.3"));
    EXPECT_TRUE(rig().startGuiding()) << context();
    EXPECT_TRUE(rig().stopGuiding()) << context();
}

// A 127.0.9.x peer on the front-end ports is served as a front-end (loopback
// is this host's front-end), and on the driver's ports as any client: it
// gets the version, the status line and the wrench stream, the event ports
// keep it; the arm goes on being guided meanwhile.
TEST_F(PortRow, LoopbackPeersOnTheFrontEndAndDriverPortsAreServedAsTheirRulesSay)
{
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    expectServed(
        {
            {kServerCommands, "GET VERSION\n", "GET VERSION MVX-1.2.0\n"},
            {kServerStatus, "", "\"STATE\": 7"},
            {kServerEvents, "", ""},
            {kDriverCommands, "GET VER", "NXE-1.2.1"},
            {kDriverStream, "", ")("}, // two stream lines back to back
            {kDriverEvents, "", ""},
        },
        QStringLiteral("127.0.9.4"));
    expectStillGuided();
    finishGuided();
}

// --- malformed and oversized commands ----------------------------------------

struct BadCommand
{
    char const* name;
    QByteArray bytes;
    bool thenClose; // the client goes away after them
};

void PrintTo(BadCommand const& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<BadCommand> badServerCommands()
{
    QByteArray nul("\0\0SET VELTRA OFF\0\n", 18); // a command behind a NUL is no command
    return {
        {"Garbage", "XYZZY PLUGH FROB 12 %$#\n", false},
        {"OverlongLine", QByteArray(100000, 'A') + "\n", false},
        {"Binary", binaryBytes() + "\n", false},
        {"NulBytes", nul, false},
        {"HalfALineThenClose", "GET VERS", true},
    };
}

std::vector<BadCommand> badDriverCommands()
{
    // The driver's text ends at a NUL; what follows it matches no keyword
    // even when it comes in a read of its own.
    QByteArray nul("\0\0ZZ\0", 5);
    return {
        {"Garbage", "XYZZY PLUGH FROB 12 %$#", false},
        {"OverlongLine", QByteArray(100000, 'Q'), false},
        {"Binary", binaryBytes(), false},
        {"NulBytes", nul, false},
        {"HalfACommandThenClose", "GET F", true},
    };
}

class ServerCommandPort : public PortRow, public ::testing::WithParamInterface<BadCommand>
{
};
class DriverCommandPort : public PortRow, public ::testing::WithParamInterface<BadCommand>
{
};

// Bad text on 63355 while guiding gets no reply and changes nothing: the arm
// stays guided, the same client (or, after it left, a new one) and the other
// clients get the right replies.
TEST_P(ServerCommandPort, IgnoresBadTextAndStillAnswers)
{
    BadCommand const& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    {
        QTcpSocket client;
        ASSERT_TRUE(open(client, kServerCommands)) << context();
        ASSERT_TRUE(send(client, c.bytes)) << context();
        QByteArray received;
        if (c.thenClose) {
            client.disconnectFromHost();
        } else {
            ASSERT_TRUE(rig().runFor(100));
            received += client.readAll();
            EXPECT_EQ(received, QByteArray()) << "a reply to bad text";
            client.write("GET VERSION\n");
            EXPECT_TRUE(receive(client, received, "GET VERSION MVX-1.2.0\n")) << context();
            EXPECT_EQ(received, "GET VERSION MVX-1.2.0\n");
        }
    }
    expectServerAnswers();
    expectStillGuided();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(FaultTable, ServerCommandPort, ::testing::ValuesIn(badServerCommands()),
                         [](::testing::TestParamInfo<BadCommand> const& info) {
                             return std::string(info.param.name);
                         });

// Bad text on 63350 while guiding gets no reply and changes nothing: the
// driver streams on (the arm stays guided), and the same client (or a new
// one) gets the version.
TEST_P(DriverCommandPort, IgnoresBadTextAndStillAnswers)
{
    BadCommand const& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    QTcpSocket client;
    ASSERT_TRUE(open(client, kDriverCommands)) << context();
    ASSERT_TRUE(send(client, c.bytes)) << context();
    QByteArray received;
    if (c.thenClose) {
        client.disconnectFromHost();
        ASSERT_TRUE(
            rig().waitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; },
                          rig().scaled(3000), "the command client to close"));
        ASSERT_TRUE(open(client, kDriverCommands)) << context();
    } else {
        ASSERT_TRUE(rig().runFor(100));
        received += client.readAll();
        EXPECT_EQ(received, QByteArray()) << "a reply to bad text";
    }
    client.write("GET VER");
    EXPECT_TRUE(receive(client, received, "NXE-1.2.1")) << context();
    ASSERT_TRUE(rig().runFor(50));
    received += client.readAll();
    EXPECT_EQ(received, "NXE-1.2.1");
    expectServerAnswers();
    expectStillGuided();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(FaultTable, DriverCommandPort, ::testing::ValuesIn(badDriverCommands()),
                         [](::testing::TestParamInfo<BadCommand> const& info) {
                             return std::string(info.param.name);
                         });

// --- junk on the ports that only send ------------------------------------------

struct OutputPort
{
    char const* name;
    quint16 port;
    bool server;         // the server's port (else the driver's)
    QByteArray expected; // what the port still sends the junk's writer; empty: nothing
};

void PrintTo(OutputPort const& p, std::ostream* out)
{
    *out << p.name << " (" << p.port << ")";
}

class OutputOnlyPort : public PortRow, public ::testing::WithParamInterface<OutputPort>
{
};

// Megabytes of junk (commands of both programs among it) written to a port
// that only sends: read and dropped by the program, which neither acts on it
// nor keeps it; the writer still gets what the port sends, and the arm stays
// guided.
TEST_P(OutputOnlyPort, DropsWhatClientsWriteAndKeepsSending)
{
    OutputPort const& p = GetParam();
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    // Guided the push's reach, then the operator's hand off for the flood
    // (a slow build takes seconds over it); the system stays ACTIVE all the
    // same.
    EXPECT_TRUE(rig().waitForPush(1.0, rig().scaled(5000))) << context();
    rig().setWrench({});
    pid_t const program = p.server ? rig().server().pid() : rig().driver().pid();
    long const before = residentKb(program);

    QByteArray chunk = "SET VELTRA OFF\nSTREAM OFF RTDE OFF UPGRADE FIRMWARE\n" + binaryBytes();
    while (chunk.size() < 64 * 1024) {
        chunk += chunk;
    }
    QTcpSocket client;
    ASSERT_TRUE(open(client, p.port)) << context();
    constexpr int kMegabytes = 16;
    for (int written = 0; written < kMegabytes * 1024 * 1024; written += chunk.size()) {
        ASSERT_TRUE(send(client, chunk)) << context();
        client.readAll(); // what the port sends meanwhile
    }
    QByteArray received;
    if (!p.expected.isEmpty()) {
        EXPECT_TRUE(receive(client, received, p.expected)) << context();
    } else {
        EXPECT_TRUE(rig().runFor(100)) << context();
    }
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
    if (kMemoryShowsWhatIsKept) {
        long const after = residentKb(program);
        EXPECT_LT(after - before, kMegabytes * 1024 / 4)
            << rig().nameOf(p.server ? rig().server() : rig().driver()) << " grew from " << before
            << " kB to " << after << " kB";
    }
    expectStillGuided();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(
    FaultTable, OutputOnlyPort,
    ::testing::Values(OutputPort{"ServerStatus", kServerStatus, true, "\"STATE\": 7"},
                      OutputPort{"ServerEvents", kServerEvents, true, ""},
                      OutputPort{"DriverStream", kDriverStream, false, ")("},
                      OutputPort{"DriverEvents", kDriverEvents, false, ""}),
    [](::testing::TestParamInfo<OutputPort> const& info) { return std::string(info.param.name); });

// Junk on the robot-program link from 127.0.0.1 (the robot's own address
// here, so it is not refused): while the link is held the connection waits
// with no more than one request buffered, and once it is closed it is
// dropped; while the link is free it is taken and its bytes thrown away
// unanswered. Either way the program's link goes on and the next run links.
TEST_F(PortRow, JunkOnTheProgramLinkIsDroppedAndTheNextRunLinks)
{
    ASSERT_NO_FATAL_FAILURE(guideAndPush());
    long const before = residentKb(rig().server().pid());
    QByteArray junk = binaryBytes();
    while (junk.size() < 4 * 1024 * 1024) {
        junk += junk;
    }
    {
        QTcpSocket squatter;
        ASSERT_TRUE(open(squatter, kProgramLink)) << context();
        squatter.write(junk);
        // The kernel takes what it buffers; the rest may never leave.
        rig().waitFor([&] { return squatter.bytesToWrite() == 0; }, rig().scaled(2000), "");
        EXPECT_EQ(squatter.readAll(), QByteArray());
        squatter.abort();
    }
    if (kMemoryShowsWhatIsKept) {
        long const after = residentKb(rig().server().pid());
        EXPECT_LT(after - before, 1024)
            << "moviraserver grew from " << before << " kB to " << after << " kB";
    }
    expectStillGuided();
    finishGuided();

    for (int round = 0; round < 2; ++round) {
        QTcpSocket writer;
        ASSERT_TRUE(open(writer, kProgramLink)) << context();
        ASSERT_TRUE(send(writer, junk.left(64 * 1024))) << context();
        ASSERT_TRUE(rig().runFor(100));
        EXPECT_EQ(writer.readAll(), QByteArray()) << "an answer to junk";
        writer.disconnectFromHost();
        ASSERT_TRUE(
            rig().waitFor([&] { return writer.state() == QAbstractSocket::UnconnectedState; },
                          rig().scaled(3000), "the junk's connection to close"));
        EXPECT_TRUE(rig().startGuiding()) << context();
        EXPECT_TRUE(rig().stopGuiding()) << context();
    }
}

// --- stale program links ------------------------------------------------------

struct StaleLink
{
    char const* name;
    bool sendsRequests; // well-formed requests with a counter, every 8 ms
};

void PrintTo(StaleLink const& c, std::ostream* out)
{
    *out << c.name;
}

class StaleProgramLink : public PortRow, public ::testing::WithParamInterface<StaleLink>
{
};

// A connection from the robot's address (127.0.0.1 here) made while READY,
// before "SET VELTRA ON", is held as the program link (the link is free),
// and belongs to no program that runs after the send. Whether it stays
// silent or keeps sending well-formed requests, the server closes it,
// unanswered, when it sends the robot program, and the program's own
// connection is served: ACTIVE, and for 5 s every request of the program
// answered, the answers keeping up with its servo cycle.
TEST_P(StaleProgramLink, IsClosedWhenTheProgramIsSentAndTheProgramIsServed)
{
    StaleLink const& c = GetParam();
    qint32 counter = 0;
    QTcpSocket stale;
    QTimer requests;
    QObject::connect(&requests, &QTimer::timeout, &requests,
                     [&] { stale.write(programRequest(++counter)); });
    ASSERT_TRUE(open(stale, kProgramLink, QStringLiteral("127.0.0.1"))) << context();
    if (c.sendsRequests) {
        requests.start(8);
    }
    ASSERT_TRUE(rig().runFor(200)) << context();
    ASSERT_EQ(stale.state(), QAbstractSocket::ConnectedState);

    ASSERT_NO_FATAL_FAILURE(startGuiding());
    EXPECT_TRUE(rig().waitFor([&] { return stale.state() == QAbstractSocket::UnconnectedState; },
                              rig().scaled(3000), "the stale link to be closed"))
        << context();
    requests.stop();
    EXPECT_EQ(stale.readAll(), QByteArray()) << "an answer on the stale link";

    ASSERT_TRUE(rig().runFor(5000)) << context();
    auto const& all = rig().states();
    for (std::size_t i = rowMark.state; i < all.size(); ++i) {
        EXPECT_EQ(all[i].state, 7) << "left ACTIVE: " << context();
    }
    EXPECT_EQ(rig().serverState(), 7) << context();
    auto const runs = rig().runs();
    ASSERT_FALSE(runs.empty());
    controllersim::ProgramRun const& run = runs.back();
    EXPECT_FALSE(run.ended) << run.endReason;
    // One request may be on its way; every other one was answered.
    EXPECT_LE(run.requestsSent - run.answersAccepted, 1) << context();
    // The counter counts servo cycles: answers that keep up with the cycle
    // leave no gaps in it (a loaded machine may delay a few; a slower time
    // scale allows for more).
    ASSERT_FALSE(run.answers.empty());
    int const cycles = run.answers.back().counter - run.answers.front().counter + 1;
    double const answeredShare = double(run.answers.size()) / double(cycles);
    std::printf("[ %s ] %zu answers over %d servo cycles\n", c.name, run.answers.size(), cycles);
    EXPECT_GE(answeredShare * rig().options().timeScale, 0.9) << context();
    finishGuided();
}

INSTANTIATE_TEST_SUITE_P(FaultTable, StaleProgramLink,
                         ::testing::Values(StaleLink{"Silent", false},
                                           StaleLink{"SendsRequests", true}),
                         [](::testing::TestParamInfo<StaleLink> const& info) {
                             return std::string(info.param.name);
                         });
