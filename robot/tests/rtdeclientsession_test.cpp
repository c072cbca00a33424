// The RTDE client against the controller stand-in's RTDE service: the main
// road of the hand-guiding server (connect, version 1, the five outputs,
// start, the stream, pause, disconnect), the error codes of every request,
// streams and answers that arrive split, late or mixed with junk, several
// sessions, the register probes and input packages as the stand-in decodes
// them, and text messages.
//
// Addresses: 127.0.10.0/24, one per fixture.

#include "rtdeclientprotocolv1.h"

#include "controllersim.h"
#include "repeatedlines.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using namespace UR;
using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::RtdeFaults;
using controllersim::RtdeInputPackage;
using controllersim::RtdeService;
using testsupport::LogCapture;
using Out = RTDEOutputRegisterType;
using In = RTDEInputRegisterType;

namespace {

QHostAddress nextAddress()
{
    return testsupport::nextLoopbackAddress(10);
}

std::vector<Out> const serverOutputs = {Out::actual_q, Out::target_qd, Out::actual_TCP_pose,
                                        Out::actual_TCP_force, Out::runtime_state};
std::vector<std::string> const serverNames = {"actual_q", "target_qd", "actual_TCP_pose",
                                              "actual_TCP_force", "runtime_state"};

QVariantList six(double first)
{
    QVariantList list;
    for (int k = 0; k < 6; ++k) {
        list.append(first + k);
    }
    return list;
}

// Copies the six components out of a value so EXPECT_EQ can compare them with sixOf; it goes
// through toVector6D, so it is only meant for vector outputs.
std::vector<double> elements(RTDEValue& value)
{
    auto const& v = value.toVector6D().value;
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

// The same numbers as six(first), as a std::vector for comparing with elements().
std::vector<double> sixOf(double first)
{
    return {first, first + 1, first + 2, first + 3, first + 4, first + 5};
}

// The client with counters of its signals.
class Client : public RTDEClientProtocolV1
{
public:
    // The counters are connected with context as receiver, so the connections go away with
    // context.
    Client()
    {
        QObject::connect(this, &RTDEClientBase::newData, &context, [this] { ++newDataCount; });
        QObject::connect(this, &RTDEClientBase::connected, &context, [this] { ++connectedCount; });
        QObject::connect(this, &RTDEClientBase::disconnected, &context,
                         [this] { ++disconnectedCount; });
    }

    // Asks the kernel for TCP_NODELAY through the socket's descriptor; it gives false when there
    // is no descriptor (negative value) or getsockopt fails.
    bool noDelayOption() const
    {
        int value = 0;
        socklen_t length = sizeof value;
        int const fd = static_cast<int>(socket.socketDescriptor());
        return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 &&
               value != 0;
    }

    // Pushes bytes into the client's receive path as if they had come off the socket, with or
    // without a link.
    void feed(QByteArray const& bytes) { receiveBytes(bytes.constData(), bytes.size()); }

    int newDataCount = 0;
    int connectedCount = 0;
    int disconnectedCount = 0;
    QObject context; // declared last: the lambdas connected through it end first
};

class RTDESessionTest : public ::testing::Test
{
protected:
    // sim is built before rtde binds to its service, which holds because sim is declared first;
    // the values set here are the ones expectServerValues checks, e.g. actual_TCP_force 10 to 15
    // and runtime_state 2.
    RTDESessionTest() : sim(nextAddress()), rtde(sim.rtde())
    {
        rtde.setOutput("actual_q", six(1.0));
        rtde.setOutput("target_qd", six(-0.5));
        rtde.setOutput("actual_TCP_pose", six(0.25));
        rtde.setOutput("actual_TCP_force", six(10.0));
        rtde.setOutput("runtime_state", 2);
    }

    void SetUp() override { ASSERT_TRUE(sim.started()); }

    // Connected, the five outputs set up and the stream started.
    void startServerStream(Client& c)
    {
        // An ASSERT here returns only from this helper; the calling test goes on, and its next
        // steps fail instead.
        ASSERT_TRUE(c.connectToHost(sim.address())) << c.errorString().toStdString();
        ASSERT_TRUE(c.configureOutput(serverOutputs));
        ASSERT_TRUE(c.sendStart()) << c.errorString().toStdString();
    }

    // Reads the last data package the client holds; each at() is dereferenced, so the recipe must
    // contain all five outputs.
    void expectServerValues(Client const& c)
    {
        RTDEDataPackage const& out = c.getOutputData();
        EXPECT_EQ(elements(*out.at(Out::actual_q)), sixOf(1.0));
        EXPECT_EQ(elements(*out.at(Out::target_qd)), sixOf(-0.5));
        EXPECT_EQ(elements(*out.at(Out::actual_TCP_pose)), sixOf(0.25));
        EXPECT_EQ(elements(*out.at(Out::actual_TCP_force)), sixOf(10.0));
        EXPECT_EQ(out.at(Out::runtime_state)->toUInt32().value, 2u);
    }

    LogCapture log;
    ControllerSim sim;
    RtdeService& rtde;
    Client client;
};

TEST_F(RTDESessionTest, ServerRoadConnectStreamPauseDisconnect)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    EXPECT_EQ(client.error(), NoError);
    // connected is emitted twice: once for the TCP link and once more when version 1 is accepted.
    EXPECT_EQ(client.connectedCount, 2) << "socket connected, then version accepted";
    EXPECT_EQ(client.state(), RTDEClientBase::Connected);
    EXPECT_TRUE(client.noDelayOption());
    EXPECT_EQ(rtde.negotiatedVersion(1), 1);

    ASSERT_TRUE(client.configureOutput(serverOutputs));
    EXPECT_EQ(rtde.outputRecipe(1), serverNames);
    EXPECT_EQ(client.getOutputData().recipeId(), 1);
    // 196 = four 6D vectors of six 8-byte doubles (4 × 48 = 192) plus 4 bytes for runtime_state.
    EXPECT_EQ(client.getOutputData().byteSize, 196u);

    ASSERT_TRUE(client.sendStart());
    EXPECT_EQ(client.state(), RTDEClientBase::Started);
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return client.newDataCount > 0; }, 3000));
    expectServerValues(client);

    // The stream goes on: more packages arrive, every one the stand-in sent
    // (counted below, at the pause), whatever the machine's load.
    int const before = client.newDataCount;
    ASSERT_TRUE(
        testsupport::runEventsUntil([&] { return client.newDataCount >= before + 25; }, 10000));

    // Changing an output mid-stream shows that each package carries the current value, not a copy
    // of the first.
    rtde.setOutput("runtime_state", 4);
    ASSERT_TRUE(testsupport::runEventsUntil(
        [&] { return client.getOutputData().at(Out::runtime_state)->toUInt32().value == 4u; },
        3000));

    ASSERT_TRUE(client.sendPause()) << client.errorString().toStdString();
    EXPECT_EQ(client.state(), RTDEClientBase::Paused);
    EXPECT_FALSE(rtde.sessionStarted(1));
    EXPECT_EQ(client.newDataCount, rtde.dataPackagesSent(1)) << "no data package lost";
    int const paused = client.newDataCount;
    // 100 ms of event loop after the pause bring no new package.
    testsupport::runEventsFor(100);
    EXPECT_EQ(client.newDataCount, paused);

    client.disconnectFromHost();
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return client.disconnectedCount == 1; }, 3000));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(testsupport::pollUntil([&] { return !rtde.sessionOpen(1); }, 3000));
    EXPECT_EQ(client.getOutputData().recipeId(), 1) << "the recipe outlives the link";
    EXPECT_EQ(rtde.requestTypes(1), (std::vector<char>{'V', 'O', 'S', 'P'}));
}

// A thread held away from its event loop reads nothing; the stream goes
// on into the kernel. fetchPendingInput alone, with no event loop, takes in
// and announces every package that came, and finds the link's end.
TEST_F(RTDESessionTest, FetchPendingInputTakesWhatCameWhileTheThreadWasHeld)
{
    startServerStream(client);
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return client.newDataCount > 0; }, 3000));
    int const before = client.newDataCount;
    // Nothing runs the client's event loop here, so the packages pile up unread in the kernel.
    ASSERT_TRUE(
        testsupport::pollUntil([&] { return rtde.dataPackagesSent(1) >= before + 10; }, 10000));
    EXPECT_EQ(client.newDataCount, before) << "read with no event loop run";
    // A stalled stream makes sent a fixed total for the client to catch up to.
    rtde.setStreamStalled(true);
    int const sent = rtde.dataPackagesSent(1);
    EXPECT_TRUE(testsupport::pollUntil(
        [&] {
            // fetchPendingInput is called on each poll and must read and announce without the
            // event loop.
            client.fetchPendingInput();
            return client.newDataCount >= sent;
        },
        5000));
    // Equality, not just at least, shows that no package was announced twice.
    EXPECT_EQ(client.newDataCount, sent) << "every package once";
    expectServerValues(client);

    rtde.dropClients();
    EXPECT_TRUE(testsupport::pollUntil(
        [&] {
            client.fetchPendingInput();
            return client.disconnectedCount > 0;
        },
        5000));
    EXPECT_FALSE(client.isConnected());
    // The close adds no package.
    EXPECT_EQ(client.newDataCount, sent);
}

TEST_F(RTDESessionTest, StreamAt500HzLosesNothing)
{
    // At 500 packages a second, the 250 more awaited below take about half a second.
    rtde.setStreamRate(500);
    startServerStream(client);
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return client.newDataCount > 0; }, 3000));
    int const before = client.newDataCount;
    ASSERT_TRUE(
        testsupport::runEventsUntil([&] { return client.newDataCount >= before + 250; }, 10000));
    ASSERT_TRUE(client.sendPause());
    EXPECT_EQ(client.newDataCount, rtde.dataPackagesSent(1));
    expectServerValues(client);
}

// Streams and answers that TCP or the controller cut up or interleave: no
// package is lost and every request gets its answer.
TEST_F(RTDESessionTest, SplitLateAndInterleavedPackagesAreNotLost)
{
    // One fault setting per case. The name is printed with each failed expectation.
    struct Case
    {
        char const* what;
        RtdeFaults faults;
        int dataAheadOfSetup; // data ahead of the setup answer, before any recipe
    };
    // Starts from default RtdeFaults and lets a lambda set only the fields a case needs.
    auto faults = [](auto set) {
        RtdeFaults f;
        set(f);
        return f;
    };
    std::vector<Case> const cases = {
        {"split data packages", faults([](RtdeFaults& f) {
             f.splitDataAt = 100;
             f.splitDataGapMs = 3;
         }),
         0},
        {"data split inside the header", faults([](RtdeFaults& f) {
             f.splitDataAt = 2;
             f.splitDataGapMs = 2;
         }),
         0},
        {"split answers", faults([](RtdeFaults& f) {
             f.splitAnswersAt = 2;
             f.splitAnswersGapMs = 100;
         }),
         0},
        {"late answers", faults([](RtdeFaults& f) { f.answerDelayMs = 300; }), 0},
        {"data ahead of answers", faults([](RtdeFaults& f) { f.dataAheadOfAnswers = 2; }), 2},
        {"unknown types", faults([](RtdeFaults& f) { f.unknownTypeBeforeData = true; }), 0},
        {"impossible sizes", faults([](RtdeFaults& f) { f.impossibleSizeBeforeData = true; }), 0},
    };
    int session = 0;
    for (Case const& c : cases) {
        // The faults are set before the client connects, so the whole session runs with them.
        rtde.setFaults(c.faults);
        // A new client per case, so its counters start at zero; it is destroyed at the end of each
        // pass.
        Client fresh;
        ++session;
        startServerStream(fresh);
        ASSERT_TRUE(testsupport::runEventsUntil([&] { return fresh.newDataCount >= 25; }, 5000))
            << c.what;
        ASSERT_TRUE(fresh.sendPause()) << c.what << ": " << fresh.errorString().toStdString();
        EXPECT_EQ(fresh.newDataCount, rtde.dataPackagesSent(session) - c.dataAheadOfSetup)
            << c.what;
        expectServerValues(fresh);
        fresh.disconnectFromHost();
    }
    // The unknown-type case must leave at least one log line with exactly this text.
    EXPECT_GT(log.countStartingWith("RTDEClient: Unknow package type 66"), 0);
}

TEST_F(RTDESessionTest, SeveralSessionsStreamTheirOwnRecipes)
{
    Client other;
    startServerStream(client);
    ASSERT_TRUE(other.connectToHost(sim.address()));
    // The second session asks for its own outputs, in its own order.
    ASSERT_TRUE(other.configureOutput({Out::runtime_state, Out::actual_TCP_force}));
    ASSERT_TRUE(other.sendStart());
    ASSERT_TRUE(testsupport::runEventsUntil(
        [&] { return client.newDataCount > 20 && other.newDataCount > 20; }, 5000));
    ASSERT_TRUE(client.sendPause());
    ASSERT_TRUE(other.sendPause());
    // client connected first and is session 1; other is session 2.
    EXPECT_EQ(client.newDataCount, rtde.dataPackagesSent(1));
    EXPECT_EQ(other.newDataCount, rtde.dataPackagesSent(2));
    // 52 = 4 bytes of runtime_state + 48 bytes of the six doubles of actual_TCP_force.
    EXPECT_EQ(other.getOutputData().byteSize, 52u);
    EXPECT_EQ(elements(*other.getOutputData().at(Out::actual_TCP_force)), sixOf(10.0));
}

TEST_F(RTDESessionTest, ConnectOutcomes)
{
    // Connected already: true, nothing sent.
    ASSERT_TRUE(client.connectToHost(sim.address()));
    // A second connect while connected returns true. The single 'V' below shows that no second
    // version request went out.
    ASSERT_TRUE(client.connectToHost(sim.address()));
    EXPECT_EQ(rtde.requestTypes(1), std::vector<char>{'V'});
    // Still one session: no second link was opened.
    EXPECT_EQ(rtde.sessionCount(), 1);
    client.disconnectFromHost();
    // The refused cases below need the fixture's link gone first.
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return !client.isConnected(); }, 3000));

    struct Case
    {
        char const* what;
        std::set<int> accepted;
        QByteArray answer; // empty: the service's own
    };
    // The first case refuses version 1 through the accepted set. The other two keep version 1
    // accepted and replace the answer payload.
    std::vector<Case> const refused = {
        {"version 1 not accepted", {2}, QByteArray()},
        {"answered with the byte 0", {1}, QByteArray(1, '\0')},
        {"answered with two bytes", {1}, QByteArray("\x01\x01")},
    };
    for (Case const& c : refused) {
        rtde.setAcceptedVersions(c.accepted);
        // An empty answer leaves the service's own answer in place.
        if (!c.answer.isEmpty()) {
            rtde.setAnswerPayload('V', c.answer);
        }
        Client fresh;
        EXPECT_FALSE(fresh.connectToHost(sim.address())) << c.what;
        EXPECT_EQ(fresh.error(), UnsupportedProtocol) << c.what;
        EXPECT_EQ(fresh.errorString(), "Unsupported Protocol");
        EXPECT_FALSE(fresh.isConnected()) << c.what;
        // The TCP link was made, so each refused connect still ends with exactly one disconnected
        // signal.
        EXPECT_EQ(fresh.disconnectedCount, 1) << c.what;
        // Only the replaced answer is cleared; each case sets the accepted versions anew.
        rtde.clearAnswers();
    }
}

TEST_F(RTDESessionTest, NoControllerGivesConnectionErrorWithinTheWait)
{
    // In Refusing mode the connect is turned away, so the client must fail well inside its wait.
    ASSERT_TRUE(rtde.setMode(ConnectionMode::Refusing));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(client.connectToHost(sim.address()));
    EXPECT_EQ(client.error(), ConnectionError);
    EXPECT_EQ(client.errorString(), "Connection Error");
    EXPECT_LT(clock.elapsed(), 5000);
    // The output setup that the server makes anyway fails at once.
    EXPECT_FALSE(client.configureOutput(serverOutputs));
    // The failed setup leaves no valid recipe behind.
    EXPECT_FALSE(client.getOutputData().isValid());
}

// A controller whose RTDE service is down, or refuses the version, met at
// each start of guiding (which a front-end decides): the line of each kind
// of failed request is written the first time, then at most once an
// interval with the count of those left out; another kind is told at once.
TEST_F(RTDESessionTest, FailedConnectsOverAndOverAreToldThenBounded)
{
    // The client's own interval for repeated lines; expectBoundedRepeats gets the same value, so
    // both count time alike.
    std::chrono::milliseconds const interval{1000};
    client.setRepeatedLineInterval(interval);
    ASSERT_TRUE(rtde.setMode(ConnectionMode::Refusing));
    testsupport::RepeatedLineRow const row{
        "a refused connect at each start",
        QStringLiteral("RTDEClient: no connection within"),
        [&] { return !client.connectToHost(sim.address()); },
        1,
        QStringLiteral("RTDEClient: protocol version 1 not accepted by"),
        [&] {
            // A second kind of failure: the link is accepted, but only version 2 is, so connect
            // fails with UnsupportedProtocol and writes a different line.
            rtde.setAcceptedVersions({2});
            return rtde.setMode(ConnectionMode::Accepting) &&
                   !client.connectToHost(sim.address()) && client.error() == UnsupportedProtocol;
        }};
    testsupport::expectBoundedRepeats(row, interval);
}

// A connect that the controller does not answer in time is abandoned: it
// cannot complete later, with no version negotiated.
TEST_F(RTDESessionTest, ConnectPendingAtItsTimeOutIsAborted)
{
    // In NeverAccept mode the connect is neither accepted nor refused, so only the client's
    // time-out ends it.
    ASSERT_TRUE(rtde.setMode(ConnectionMode::NeverAccept));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(client.connectToHost(sim.address()));
    EXPECT_EQ(client.error(), ConnectionError);
    // The client waited about a second at least, and gave up in under 6 s.
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 6000);
    ASSERT_TRUE(rtde.setMode(ConnectionMode::Accepting));
    // Long enough for the kernel's next retry of the connect.
    testsupport::runEventsFor(2500);
    EXPECT_EQ(client.connectedCount, 0);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(rtde.acceptedCount(), 0);
}

TEST_F(RTDESessionTest, ReceiveBufferIsEmptiedOnConnectAndDisconnect)
{
    // Half a data package left from before: it must not swallow the first
    // answer of the new link.
    QByteArray half = QByteArray::fromHex("00c755") + QByteArray(97, '\0');
    client.feed(half);
    // The bytes are held because they do not yet make up a whole package.
    ASSERT_EQ(client.bufferedByteCount(), 100);
    // This connect succeeds only if the leftover bytes are dropped; otherwise they would be joined
    // with the version answer.
    ASSERT_TRUE(client.connectToHost(sim.address()));
    // The same leftover again, now on a live link: disconnecting must empty the buffer too.
    client.feed(half);
    client.disconnectFromHost();
    EXPECT_EQ(client.bufferedByteCount(), 0);
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return !client.isConnected(); }, 3000));
    // A later connect still works after the buffer was emptied.
    ASSERT_TRUE(client.connectToHost(sim.address()));
}

TEST_F(RTDESessionTest, StartAndPauseErrors)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    ASSERT_TRUE(client.configureOutput(serverOutputs));
    // silent cases get no answer at all; the others get the given payload in place of the
    // service's own.
    struct Case
    {
        char const* what;
        char type;
        QByteArray answer;
        bool silent;
        RTDEError error;
    };
    // The expected errors differ by request: a two-byte answer gives NotStartedError for start but
    // WrongAnswerError for pause.
    std::vector<Case> const cases = {
        {"start answered 0", 'S', QByteArray(1, '\0'), false, NotStartedError},
        {"start answered with two bytes", 'S', QByteArray("\x01\x01"), false, NotStartedError},
        {"start not answered", 'S', QByteArray(), true, WrongAnswerError},
        {"pause answered 0", 'P', QByteArray(1, '\0'), false, NotPausedError},
        {"pause answered with two bytes", 'P', QByteArray("\x01\x01"), false, WrongAnswerError},
        {"pause not answered", 'P', QByteArray(), true, WrongAnswerError},
    };
    for (Case const& c : cases) {
        if (c.silent) {
            rtde.setNoAnswer(c.type);
        } else {
            rtde.setAnswerPayload(c.type, c.answer);
        }
        // The request is chosen by the case's type letter.
        bool const ok = c.type == 'S' ? client.sendStart() : client.sendPause();
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(client.error(), c.error) << c.what;
        // No failed request leaves the client in Started.
        EXPECT_NE(client.state(), RTDEClientBase::Started) << c.what;
        rtde.clearAnswers();
    }
    // An error left by an earlier operation does not make a pause fail.
    ASSERT_EQ(client.error(), WrongAnswerError);
    // With normal answers the pause succeeds from a state that is not Started, and resets the
    // error to NoError.
    EXPECT_TRUE(client.sendPause());
    EXPECT_EQ(client.error(), NoError);
    EXPECT_EQ(client.state(), RTDEClientBase::Paused);
    // From paused the stream starts again.
    ASSERT_TRUE(client.sendStart());
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return client.newDataCount > 0; }, 3000));
}

TEST_F(RTDESessionTest, ControllerVersion)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    // Set after connecting: the version is only asked for at getControllerVersion.
    rtde.setControllerVersion(5, 11, 2, 1234567);
    ControllerVersion v = client.getControllerVersion();
    EXPECT_EQ(v.major, 5u);
    EXPECT_EQ(v.minor, 11u);
    EXPECT_EQ(v.patch, 2u);
    EXPECT_EQ(v.build, 1234567u);
    // Answers of 15 and 17 bytes give all four fields zero, and no error is set.
    for (int size : {15, 17}) {
        rtde.setAnswerPayload('v', QByteArray(size, '\x01'));
        v = client.getControllerVersion();
        EXPECT_EQ(v.major + v.minor + v.patch + v.build, 0u) << size;
        EXPECT_EQ(client.error(), NoError);
    }
}

TEST_F(RTDESessionTest, OutputSetupFailures)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    // An empty type for one output: the case the message calls NOT_FOUND makes the whole setup
    // fail.
    rtde.setOutputType("actual_TCP_force", "");
    EXPECT_FALSE(client.configureOutput(serverOutputs)) << "NOT_FOUND";
    EXPECT_FALSE(client.getOutputData().isValid());
    // FLOAT is a type the client has no value class for, and that also fails the setup.
    rtde.setOutputType("actual_TCP_force", "FLOAT");
    EXPECT_FALSE(client.configureOutput(serverOutputs)) << "a type without a value class";
    // Restores the right type, so the next setup succeeds.
    rtde.setOutputType("actual_TCP_force", "VECTOR6D");

    // In state started the readyRead handler takes the answer: the setup
    // fails, the old recipe is gone and data is no longer announced.
    ASSERT_TRUE(client.configureOutput(serverOutputs));
    ASSERT_TRUE(client.sendStart());
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return client.newDataCount > 0; }, 3000));
    // A setup while streaming fails and leaves no valid recipe.
    EXPECT_FALSE(client.configureOutput({Out::runtime_state}));
    EXPECT_FALSE(client.getOutputData().isValid());
    // After 50 ms for packages already on their way, 100 more ms bring no new announcement.
    testsupport::runEventsFor(50);
    int const count = client.newDataCount;
    testsupport::runEventsFor(100);
    EXPECT_EQ(client.newDataCount, count);
}

TEST_F(RTDESessionTest, TextMessages)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    // Connected but not started: the message is refused.
    EXPECT_FALSE(client.sendMessage("too early", "movira", RTDEWarningLevels::Info));
    ASSERT_TRUE(client.configureOutput(serverOutputs));
    ASSERT_TRUE(client.sendStart());
    // 255 characters, the longest length that fits in one byte.
    std::string const longest(255, 'x');
    EXPECT_TRUE(client.sendMessage("hand guiding on", "movira", RTDEWarningLevels::Warning));
    // An empty source is accepted.
    EXPECT_TRUE(client.sendMessage(longest, "", RTDEWarningLevels::Info));
    // A length that does not fit its byte is refused, not wrapped.
    EXPECT_FALSE(client.sendMessage(longest + "y", "movira", RTDEWarningLevels::Info));
    // A source of 256 characters is refused the same way as a message that is too long.
    EXPECT_FALSE(client.sendMessage("ok", std::string(256, 's'), RTDEWarningLevels::Info));
    ASSERT_TRUE(testsupport::pollUntil([&] { return rtde.textMessages(1).size() >= 2; }, 3000));
    ASSERT_TRUE(client.sendPause());
    auto const messages = rtde.textMessages(1);
    // Exactly two messages arrived: the refused ones never went out.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, "hand guiding on");
    EXPECT_EQ(messages[0].source, "movira");
    // A message sent as Warning arrives with level 2.
    EXPECT_EQ(messages[0].level, 2);
    EXPECT_TRUE(messages[0].wellFormed);
    EXPECT_EQ(messages[1].message, longest);
    EXPECT_TRUE(messages[1].wellFormed);
    EXPECT_EQ(client.error(), NoError);
}

// Input packages as the stand-in decodes them with its own code.
TEST_F(RTDESessionTest, InputPackagesArriveDecoded)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    // Inputs of six different value kinds, so each encoding is checked.
    std::vector<In> const inputs = {In::external_force_torque, In::input_int_register_3,
                                    In::input_bit_register_64, In::input_double_register_7,
                                    In::speed_slider_mask,     In::standard_digital_output};
    RTDEDataPackage package = client.configureInputRegisters(inputs);
    ASSERT_TRUE(package.isValid());
    ASSERT_EQ(package.values().size(), inputs.size());
    // 66 bytes: 48 for the six doubles of the wrench, 4 for the int32, 1 for the bit, 8 for the
    // double, 4 for the mask, 1 for the digital output.
    EXPECT_EQ(package.byteSize, 48u + 4 + 1 + 8 + 4 + 1);
    // The setup logs one payload line naming the inputs, comma-separated in recipe order, and one
    // result line.
    EXPECT_EQ(log.count("RTDE payload: external_force_torque,input_int_register_3,"
                        "input_bit_register_64,input_double_register_7,speed_slider_mask,"
                        "standard_digital_output"),
              1);
    EXPECT_EQ(log.countStartingWith("RTDE result: "), 1);

    // An input package is refused before start.
    EXPECT_FALSE(client.sendPackage(package)) << "not started";
    ASSERT_TRUE(client.sendStart()) << "an input recipe is enough to start";
    // A reference into the package: the values are edited in place and go out with the next send.
    auto& wrench = package.at(In::external_force_torque)->toVector6D().value;
    for (int k = 0; k < 6; ++k) {
        // Gives -1.0, -0.5, 0.0, 0.5, 1.0, 1.5 for k = 0 to 5.
        wrench[k] = 0.5 * k - 1.0;
    }
    package.at(In::input_int_register_3)->toInt32().value = -7;
    package.at(In::input_bit_register_64)->toBool().value = true;
    package.at(In::input_double_register_7)->toDouble().value = 2.5;
    package.at(In::speed_slider_mask)->toUInt32().value = 0xdeadbeefu;
    package.at(In::standard_digital_output)->toUInt8().value = 0x81;
    ASSERT_TRUE(client.sendPackage(package));
    package.at(In::input_int_register_3)->toInt32().value = 8;
    // The second package differs only in the int register, so the two can be told apart.
    ASSERT_TRUE(client.sendPackage(package));

    ASSERT_TRUE(testsupport::pollUntil([&] { return rtde.inputPackages(1).size() >= 2; }, 3000));
    std::vector<RtdeInputPackage> const got = rtde.inputPackages(1);
    ASSERT_EQ(got.size(), 2u);
    // The decoded values come in recipe order, named as in the setup.
    ASSERT_TRUE(got[0].decoded);
    EXPECT_EQ(got[0].recipeId, package.recipeId());
    ASSERT_EQ(got[0].values.size(), 6u);
    EXPECT_EQ(got[0].values[0].first, "external_force_torque");
    QVariantList const w = got[0].values[0].second.toList();
    ASSERT_EQ(w.size(), 6);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(w[k].toDouble(), 0.5 * k - 1.0);
    }
    EXPECT_EQ(got[0].values[1].second.toLongLong(), -7);
    EXPECT_EQ(got[0].values[2].second.toBool(), true);
    EXPECT_EQ(got[0].values[3].second.toDouble(), 2.5);
    EXPECT_EQ(got[0].values[4].second.toULongLong(), 0xdeadbeefull);
    EXPECT_EQ(got[0].values[5].second.toULongLong(), 0x81ull);
    ASSERT_TRUE(got[1].decoded);
    EXPECT_EQ(got[1].values[1].second.toLongLong(), 8);

    ASSERT_TRUE(client.sendPause());
    EXPECT_FALSE(client.sendPackage(package)) << "paused";
    EXPECT_EQ(rtde.inputPackages(1).size(), 2u);
}

// A package with a variable the controller did not grant would go out
// shorter than its recipe: it is refused.
TEST_F(RTDESessionTest, PackageWithInvalidValuesIsNotSent)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    ASSERT_TRUE(client.configureOutput({Out::runtime_state}));
    // The setup answer is replaced: the recipe id 7 checked below, then the types, with the second
    // input marked IN_USE.
    rtde.setAnswerPayload('I', QByteArray("\x07"
                                          "DOUBLE,IN_USE,INT32"));
    RTDEDataPackage package = client.configureInputRegisters(
        {In::input_double_register_0, In::input_double_register_1, In::input_int_register_0});
    // Cleared at once, so later requests get the service's own answers.
    rtde.clearAnswers();
    ASSERT_EQ(package.recipeId(), 7);
    ASSERT_EQ(package.values().size(), 3u);
    // The input marked IN_USE is held as an invalid value.
    EXPECT_TRUE(package.at(1u)->isInvalid());
    ASSERT_TRUE(client.sendStart());
    EXPECT_FALSE(client.sendPackage(package));
    // A default package has no recipe and is refused too.
    EXPECT_FALSE(client.sendPackage(RTDEDataPackage())) << "no recipe";
    // The message goes out after the refused packages, on the same link; once it has arrived, any
    // package sent before it would have arrived as well.
    EXPECT_TRUE(client.sendMessage("flush", "test", RTDEWarningLevels::Info));
    ASSERT_TRUE(testsupport::pollUntil([&] { return rtde.textMessages(1).size() == 1; }, 3000));
    EXPECT_TRUE(rtde.inputPackages(1).empty());
}

TEST_F(RTDESessionTest, RegisterProbesReturnTheFreeRegisters)
{
    Client other;
    ASSERT_TRUE(other.connectToHost(sim.address()));
    RTDEDataPackage held =
        other.configureInputRegisters({In::input_double_register_40, In::input_double_register_41,
                                       In::input_int_register_2, In::input_bit_register_65});
    ASSERT_TRUE(held.isValid());
    rtde.setInputHeldByController("input_double_register_43", true);

    ASSERT_TRUE(client.connectToHost(sim.address()));
    // Three free doubles from 40: 40 and 41 are held, 42 is free, 43 is the controller's, then 44
    // and 45.
    EXPECT_EQ(client.getResolvedInputDoubleRegisters(3, 40),
              (std::vector<In>{In::input_double_register_42, In::input_double_register_44,
                               In::input_double_register_45}));
    // From int 1: 1 is free, 2 is held, 3 is free.
    EXPECT_EQ(client.getResolvedInputInt32Registers(2, 1),
              (std::vector<In>{In::input_int_register_1, In::input_int_register_3}));
    // From bit 64: 64 is free, 65 is held, 66 is free.
    EXPECT_EQ(client.getResolvedInputBitBooleanRegisters(2, 64),
              (std::vector<In>{In::input_bit_register_64, In::input_bit_register_66}));
    // Ten asked from 46, but only 46 and 47 are found.
    EXPECT_EQ(client.getResolvedInputDoubleRegisters(10, 46),
              (std::vector<In>{In::input_double_register_46, In::input_double_register_47}))
        << "fewer free than asked";

    // count 0: the probe is still sent and logged.
    int const lines = log.countStartingWith("RTDE payload: ");
    // A count of 0 finds nothing, yet one probe is still sent and logged, naming only register 47.
    EXPECT_TRUE(client.getResolvedInputDoubleRegisters(0, 47).empty());
    EXPECT_EQ(log.countStartingWith("RTDE payload: "), lines + 1);
    EXPECT_EQ(log.count("RTDE payload: input_double_register_47"), 1);

    // A setup naming an input that another session holds gets no recipe.
    RTDEDataPackage refused =
        client.configureInputRegisters({In::input_double_register_0, In::input_int_register_2});
    EXPECT_FALSE(refused.isValid());
    EXPECT_TRUE(refused.values().empty());

    // Once the other session ends, its inputs are free.
    other.disconnectFromHost();
    ASSERT_TRUE(testsupport::pollUntil([&] { return !rtde.sessionOpen(1); }, 3000));
    // After the other session ends, 40 and 41 are found free again.
    EXPECT_EQ(client.getResolvedInputDoubleRegisters(2, 40),
              (std::vector<In>{In::input_double_register_40, In::input_double_register_41}));
}

TEST_F(RTDESessionTest, ProbesInStateStarted)
{
    ASSERT_TRUE(client.connectToHost(sim.address()));
    ASSERT_TRUE(client.configureOutput({Out::runtime_state}));
    ASSERT_TRUE(client.sendStart());
    // While started, the double and int probes give nothing; before, taken after them, shows they
    // sent no request.
    EXPECT_TRUE(client.getResolvedInputDoubleRegisters(3, 0).empty());
    EXPECT_TRUE(client.getResolvedInputInt32Registers(3, 0).empty());
    std::vector<char> const before = rtde.requestTypes(1);
    // The bit probe is sent in any state; its answer goes to the readyRead
    // handler, so nothing is found.
    EXPECT_TRUE(client.getResolvedInputBitBooleanRegisters(3, 120).empty());
    ASSERT_TRUE(testsupport::pollUntil(
        [&] { return rtde.requestTypes(1).size() == before.size() + 1; }, 3000));
    EXPECT_EQ(rtde.requestTypes(1).back(), 'I');
    EXPECT_EQ(before, (std::vector<char>{'V', 'O', 'S'}));
}

} // namespace
