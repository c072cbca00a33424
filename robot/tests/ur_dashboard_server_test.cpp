// The dashboard client against the controller stand-in: the factory, the
// greeting check, each command and query with the controller's replies and
// failure replies, reply framing, and refused arguments.
//
// Addresses: 127.0.3.0/24, one per fixture.

#include "ur_dashboard_server.h"

#include "controllersim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>
#include <poll.h>

using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::DashboardService;
using controllersim::Greeting;
using testsupport::LogCapture;
using UR::DashboardServer;
using UR::DashboardServerProgramState;
using ProgramState = DashboardService::ProgramState;

namespace {

QHostAddress nextAddress()
{
    return testsupport::nextLoopbackAddress(3);
}

std::string const kProgram = "/programs/handguiding.urp";

class DashboardTest : public ::testing::Test
{
protected:
    // host is read from sim in the initializer, which works only because sim is declared above
    // host.
    DashboardTest() : sim(nextAddress()), host(sim.host()) {}

    void SetUp() override { ASSERT_TRUE(sim.started()); }

    DashboardService& controller() { return sim.dashboard(); }

    // Waits, without running the event loop, until bytes wait in the
    // client's socket (a reply that came after its request gave up).
    bool lateBytesArrive()
    {
        // The client hands out its connection through the interface; only a TcpConnection has a
        // socket descriptor to poll, so any other kind reports that no late bytes came.
        auto* link = dynamic_cast<TcpConnection*>(client.getConnection());
        if (link == nullptr) {
            return false;
        }
        // poll() waits on the raw descriptor and never hands control to Qt, so no read slot of the
        // client can take the bytes first.
        pollfd waiting{static_cast<int>(link->socketDescriptor()), POLLIN, 0};
        // Waits up to 10000 ms; 1 means the one descriptor has bytes to read, while 0 (time-out)
        // or -1 (error) gives false.
        return ::poll(&waiting, 1, 10000) == 1;
    }

    // The command lines the stand-in received so far.
    std::vector<std::string> sent() { return controller().receivedLines(); }

    LogCapture log;
    ControllerSim sim;
    std::string host;
    DashboardServer client;
};

TEST(DashboardFactory, MakesANewClientForVersion3Only)
{
    // The factory is a singleton: each call to getInstance returns the same object.
    auto& factory = UR::DashboardServerFactory::getInstance();
    EXPECT_EQ(&factory, &UR::DashboardServerFactory::getInstance());
    std::unique_ptr<UR::DashboardServerInterface> first(factory.create("3.0"));
    std::unique_ptr<UR::DashboardServerInterface> second(factory.create("3.0"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Each create call builds a fresh client that the caller owns, which is why the results are
    // held in unique_ptr.
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(dynamic_cast<DashboardServer*>(first.get()), nullptr);
    EXPECT_NE(first->getConnection(), nullptr);
    // Only the exact text "3.0" yields a client; a newer version, an empty string, a bare "3" and
    // "3.0" with a trailing space all yield null.
    for (char const* other : {"5.0", "", "3", "3.0 "}) {
        EXPECT_EQ(factory.create(other), nullptr) << other;
    }
    EXPECT_EQ(factory.create(nullptr), nullptr);
}

TEST_F(DashboardTest, OpenConnectionToNothingFailsWithinTheTimeOut)
{
    // In refusing mode the connect fails at once, so the clock measures the client giving up on a
    // refusal rather than waiting out a time-out.
    ASSERT_TRUE(controller().setMode(ConnectionMode::Refusing));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(client.openConnection(host));
    EXPECT_LT(clock.elapsed(), 3000); // refused at once; generous on a loaded machine
    // The failure line names the host and port 29999, the dashboard port the client connects to,
    // and appears exactly once.
    EXPECT_EQ(log.count("Unable du connect to socket " + host + " : 29999"), 1);
}

struct GreetingCase
{
    char const* name;
    ConnectionMode mode;
    Greeting greeting;
    bool accepted;
    // What the mismatch line shows as received (for rejected greetings).
    char const* shown;
};

class DashboardGreetingTest : public DashboardTest,
                              public ::testing::WithParamInterface<GreetingCase>
{
};

// Every row, including a peer that closes at once or stays silent, must reach the client's
// connected handler exactly once; only the greeting then decides whether the link is kept.
TEST_P(DashboardGreetingTest, OpensOnlyWithTheWholeExpectedGreeting)
{
    auto const& c = GetParam();
    ASSERT_TRUE(controller().setMode(c.mode));
    controller().setGreeting(c.greeting);
    EXPECT_EQ(client.openConnection(host), c.accepted);
    EXPECT_EQ(log.countStartingWith("DashboardServer onConnected 0x"), 1);
    std::string const mismatch = "DashboardServer::onConnected message is not the one expected : ";
    if (c.accepted) {
        EXPECT_EQ(log.countStartingWith(mismatch), 0);
        // The link serves requests.
        std::string serial;
        EXPECT_TRUE(client.getSerialNumber(serial));
        EXPECT_EQ(serial, "20185500571");
        return;
    }
    // The mismatch line is the prefix, an extra space and the received text; for a missing, closed
    // or silent greeting that text is empty, so the line ends in two spaces.
    EXPECT_EQ(log.count(mismatch + " " + c.shown), 1);
    EXPECT_EQ(log.count("DashboardServer::onConnected Disconnecting the TcpConnection."), 1);
    EXPECT_TRUE(testsupport::pollUntil([&] { return controller().openClientCount() == 0; }, 3000));
}

// The right text without its line end is rejected, whether sent whole or in two pieces, and the
// mismatch line then shows it without the line end; a greeting split in two pieces that does end
// the line is accepted.
INSTANTIATE_TEST_SUITE_P(
    Greetings, DashboardGreetingTest,
    ::testing::Values(
        GreetingCase{"Whole", ConnectionMode::Accepting, Greeting::Normal, true, ""},
        GreetingCase{"InTwoPieces", ConnectionMode::Accepting, Greeting::Split, true, ""},
        GreetingCase{"Wrong", ConnectionMode::Accepting, Greeting::Wrong, false,
                     "Connected: Some Other Text Server"},
        GreetingCase{"WithoutLineEnd", ConnectionMode::Accepting, Greeting::WithoutEnd, false,
                     "Connected: Universal Robots Dashboard Server"},
        GreetingCase{"InTwoPiecesWithoutLineEnd", ConnectionMode::Accepting,
                     Greeting::SplitWithoutEnd, false,
                     "Connected: Universal Robots Dashboard Server"},
        GreetingCase{"Missing", ConnectionMode::Accepting, Greeting::Missing, false, ""},
        GreetingCase{"PeerClosesAtOnce", ConnectionMode::AcceptAndClose, Greeting::Normal, false,
                     ""},
        GreetingCase{"PeerSilent", ConnectionMode::AcceptSilent, Greeting::Normal, false, ""}),
    [](auto const& info) { return std::string(info.param.name); });

// Commands against the stand-in's own state, as the controller answers them.
struct CommandCase
{
    char const* name;
    std::string loaded;
    ProgramState before;
    std::function<bool(DashboardServer&)> call;
    bool result;
    std::string line;
    ProgramState after;
};

class DashboardCommandTest : public DashboardTest, public ::testing::WithParamInterface<CommandCase>
{
};

// Each call must send exactly one line; a false result must log one error line whose reply part
// follows two spaces.
TEST_P(DashboardCommandTest, SendsOneLineAndChecksTheReply)
{
    auto const& c = GetParam();
    controller().setLoadedProgram(c.loaded);
    controller().setProgramState(c.before);
    ASSERT_TRUE(client.openConnection(host));
    EXPECT_EQ(c.call(client), c.result);
    EXPECT_EQ(sent(), std::vector<std::string>{c.line});
    EXPECT_EQ(controller().programState(), c.after);
    EXPECT_EQ(log.countStartingWith("DashboardServer::executeCommand error - request <" + c.line +
                                    "> reply  <"),
              c.result ? 0 : 1);
}

auto const stopped = ProgramState::Stopped;
auto const playing = ProgramState::Playing;
auto const paused = ProgramState::Paused;

INSTANTIATE_TEST_SUITE_P(
    Commands, DashboardCommandTest,
    ::testing::Values(
        CommandCase{"LoadKnownFile", "", stopped,
                    [](DashboardServer& d) { return d.loadProgram(kProgram); }, true,
                    "load " + kProgram, stopped},
        CommandCase{"LoadUnknownFile", "", stopped,
                    [](DashboardServer& d) { return d.loadProgram("/programs/none.urp"); }, false,
                    "load /programs/none.urp", stopped},
        CommandCase{"PlayLoaded", kProgram, stopped,
                    [](DashboardServer& d) { return d.playProgram(); }, true, "play", playing},
        CommandCase{"PlayNothingLoaded", "", stopped,
                    [](DashboardServer& d) { return d.playProgram(); }, false, "play", stopped},
        CommandCase{"StopPlaying", kProgram, playing,
                    [](DashboardServer& d) { return d.stopProgram(); }, true, "stop", stopped},
        CommandCase{"StopPaused", kProgram, paused,
                    [](DashboardServer& d) { return d.stopProgram(); }, true, "stop", stopped},
        CommandCase{"StopStopped", kProgram, stopped,
                    [](DashboardServer& d) { return d.stopProgram(); }, false, "stop", stopped},
        CommandCase{"PausePlaying", kProgram, playing,
                    [](DashboardServer& d) { return d.pauseProgram(); }, true, "pause", paused},
        CommandCase{"PauseStopped", kProgram, stopped,
                    [](DashboardServer& d) { return d.pauseProgram(); }, false, "pause", stopped},
        CommandCase{"Popup", "", stopped,
                    [](DashboardServer& d) { return d.popup("Hand guiding is on"); }, true,
                    "popup Hand guiding is on", stopped},
        CommandCase{"Quit", "", stopped, [](DashboardServer& d) { return d.quit(); }, true, "quit",
                    stopped}),
    [](auto const& info) { return std::string(info.param.name); });

// Worked example: the expected prefix "Loading program: " has 17 characters, so the error line
// shows the reply cut to its first 17, "File not found: /", while the request/reply line before it
// shows the reply whole.
TEST_F(DashboardTest, CommandFailureLogsTheReplyCutToTheExpectedLength)
{
    ASSERT_TRUE(client.openConnection(host));
    EXPECT_FALSE(client.loadProgram("/programs/none.urp"));
    EXPECT_EQ(log.count("DashboardServer - request <load /programs/none.urp> reply <File not "
                        "found: /programs/none.urp>"),
              1);
    EXPECT_EQ(log.count("DashboardServer::executeCommand error - request <load "
                        "/programs/none.urp> reply  <File not found: /> expected reply <Loading "
                        "program: >"),
              1);
}

TEST_F(DashboardTest, QuitEndsTheLink)
{
    ASSERT_TRUE(client.openConnection(host));
    EXPECT_TRUE(client.quit());
    EXPECT_TRUE(testsupport::pollUntil([&] { return controller().openClientCount() == 0; }, 3000));
}

// Replies of the controller's own wording, given by the test.
struct ReplyCase
{
    char const* name;
    std::string command;
    QByteArray reply;
    std::function<bool(DashboardServer&)> call;
    bool result;
};

class DashboardReplyTest : public DashboardTest, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(DashboardReplyTest, CommandResultFollowsTheBeginningOfTheReply)
{
    auto const& c = GetParam();
    controller().setReply(c.command, c.reply);
    ASSERT_TRUE(client.openConnection(host));
    EXPECT_EQ(c.call(client), c.result);
}

// Shared by all stop rows of the table below.
std::function<bool(DashboardServer&)> const stop = [](DashboardServer& d) {
    return d.stopProgram();
};

// Worked examples: "Stopped\r\n" and "Stopped by the operator\n" begin with "Stopped" and a line
// end follows, so they pass; "Stopped" alone never ends the line, "Stop\n" is shorter than the
// expected text, and an empty reply has nothing to match, so they fail.
INSTANTIATE_TEST_SUITE_P(
    Replies, DashboardReplyTest,
    ::testing::Values(
        ReplyCase{"StopStopped", "stop", "Stopped\n", stop, true},
        ReplyCase{"StopStoppedWithCarriageReturn", "stop", "Stopped\r\n", stop, true},
        ReplyCase{"StopStoppedAndMore", "stop", "Stopped by the operator\n", stop, true},
        ReplyCase{"StopStoppedWithoutLineEnd", "stop", "Stopped", stop, false},
        ReplyCase{"StopShorter", "stop", "Stop\n", stop, false},
        ReplyCase{"StopFailed", "stop", "Failed to execute: stop\n", stop, false},
        ReplyCase{"StopNoReply", "stop", "", stop, false},
        ReplyCase{"Load", "load", "Loading program: /programs/x.urp\n",
                  [](DashboardServer& d) { return d.loadProgram("/programs/x.urp"); }, true},
        ReplyCase{"LoadFailed", "load", "Error while loading program: /programs/x.urp\n",
                  [](DashboardServer& d) { return d.loadProgram("/programs/x.urp"); }, false},
        ReplyCase{"Play", "play", "Starting program\n",
                  [](DashboardServer& d) { return d.playProgram(); }, true},
        ReplyCase{"PlayFailed", "play", "Failed to execute: play\n",
                  [](DashboardServer& d) { return d.playProgram(); }, false},
        ReplyCase{"Pause", "pause", "Pausing program\n",
                  [](DashboardServer& d) { return d.pauseProgram(); }, true},
        ReplyCase{"PauseFailed", "pause", "Failed to execute: pause\n",
                  [](DashboardServer& d) { return d.pauseProgram(); }, false},
        ReplyCase{"Popup", "popup", "showing popup\n",
                  [](DashboardServer& d) { return d.popup("hello"); }, true},
        ReplyCase{"PopupNotUnderstood", "popup", "could not understand: 'popup hello'\n",
                  [](DashboardServer& d) { return d.popup("hello"); }, false},
        ReplyCase{"Quit", "quit", "Disconnected\n", [](DashboardServer& d) { return d.quit(); },
                  true},
        ReplyCase{"QuitOther", "quit", "Bye\n", [](DashboardServer& d) { return d.quit(); },
                  false}),
    [](auto const& info) { return std::string(info.param.name); });

// The logged reply drops the final "\n" but keeps the "\r", so "Stopped\r\n" shows as <Stopped\r>;
// an empty reply is logged as <> and then reported once more as empty.
TEST_F(DashboardTest, RequestAndReplyAreLoggedOnOneLine)
{
    controller().setReply("stop", "Stopped\r\n");
    ASSERT_TRUE(client.openConnection(host));
    EXPECT_TRUE(client.stopProgram());
    EXPECT_EQ(log.count("DashboardServer - request <stop> reply <Stopped\r>"), 1);

    controller().setReply("stop", "");
    EXPECT_FALSE(client.stopProgram());
    EXPECT_EQ(log.count("DashboardServer - request <stop> reply <>"), 1);
    EXPECT_EQ(log.count("Empty reply to request <stop>"), 1);
}

// Queries: the value is cut from a fixed position of the reply.
struct QueryCase
{
    // One query row: before is what the argument holds before the call, value what it must hold
    // afterwards, so rows can check whether a failed or empty cut leaves it untouched.
    char const* name;
    std::string command;
    QByteArray reply;
    std::function<bool(DashboardServer&, std::string&)> call;
    std::string before;
    bool result;
    std::string value;
};

class DashboardQueryTest : public DashboardTest, public ::testing::WithParamInterface<QueryCase>
{
};

// The query writes the cut value into the argument or leaves it as it was; both result and
// argument are checked.
TEST_P(DashboardQueryTest, CutsTheValueOrKeepsTheArgument)
{
    auto const& c = GetParam();
    controller().setReply(c.command, c.reply);
    ASSERT_TRUE(client.openConnection(host));
    std::string value = c.before;
    EXPECT_EQ(c.call(client, value), c.result);
    EXPECT_EQ(value, c.value);
}

// Adapters giving each query the one signature the table stores.
auto const robotMode = [](DashboardServer& d, std::string& v) { return d.getRobotMode(v); };
auto const serialNumber = [](DashboardServer& d, std::string& v) { return d.getSerialNumber(v); };
auto const loadedProgram = [](DashboardServer& d, std::string& v) { return d.getLoadedProgram(v); };
auto const version = [](DashboardServer& d, std::string& v) { return d.getPolyscopeVersion(v); };

// The robot mode is cut after "Robotmode: ", 11 characters, and keeps a carriage return; when
// nothing follows, the argument is left as it was and the result is true only if it already held
// text ("IDLE"), false if it was empty; no reply at all gives true with the argument untouched.
INSTANTIATE_TEST_SUITE_P(
    Queries, DashboardQueryTest,
    ::testing::Values(
        QueryCase{"RobotMode", "robotmode", "Robotmode: RUNNING\n", robotMode, "", true, "RUNNING"},
        QueryCase{"RobotModeKeepsCarriageReturn", "robotmode", "Robotmode: RUNNING\r\n", robotMode,
                  "", true, "RUNNING\r"},
        QueryCase{"RobotModeTooShortKeepsPrevious", "robotmode", "Robotmode: \n", robotMode, "IDLE",
                  true, "IDLE"},
        QueryCase{"RobotModeTooShortNothingBefore", "robotmode", "Robotmode: \n", robotMode, "",
                  false, ""},
        QueryCase{"RobotModeNoReply", "robotmode", "", robotMode, "IDLE", true, "IDLE"},
        QueryCase{"SerialNumber", "get serial number", "20185500571\n", serialNumber, "", true,
                  "20185500571"},
        QueryCase{"LoadedProgram", "get loaded program", "Loaded program: /programs/x.urp\n",
                  loadedProgram, "", true, "/programs/x.urp"},
        QueryCase{"NoProgramLoaded", "get loaded program", "No program loaded\n", loadedProgram, "",
                  true, "d"},
        QueryCase{"Version", "PolyscopeVersion", "PolyscopeVersion: 3.15.7.106331\n", version, "",
                  true, "3.15.7.106331"}),
    [](auto const& info) { return std::string(info.param.name); });

// Each query sends its own line once; programState() sends "programState" and isProgramRunning()
// sends "running", as the expected order of lines shows, and play sends only "play".
TEST_F(DashboardTest, QueriesTakeTheStandInsOwnAnswers)
{
    controller().setLoadedProgram(kProgram);
    controller().setRobotMode("POWER_OFF");
    ASSERT_TRUE(client.openConnection(host));
    std::string value;
    EXPECT_TRUE(client.getRobotMode(value));
    EXPECT_EQ(value, "POWER_OFF");
    EXPECT_TRUE(client.getLoadedProgram(value));
    EXPECT_EQ(value, kProgram);
    EXPECT_TRUE(client.getPolyscopeVersion(value));
    EXPECT_EQ(value, "3.15.7.106331");
    EXPECT_TRUE(client.getSerialNumber(value));
    EXPECT_EQ(value, "20185500571");
    EXPECT_EQ(client.programState(), DashboardServerProgramState::STOPPED);
    EXPECT_TRUE(client.playProgram());
    auto running = client.isProgramRunning();
    EXPECT_TRUE(running.valid);
    EXPECT_TRUE(running.value);
    EXPECT_EQ(client.programState(), DashboardServerProgramState::PLAYING);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "robotmode", "get loaded program", "PolyscopeVersion",
                          "get serial number", "programState", "play", "running", "programState"}));
}

// Position 11 in the error line is the length of "Robotmode: ", where the cut starts and finds
// nothing; an empty reply is logged by a different line.
TEST_F(DashboardTest, QueryErrorsAreLogged)
{
    controller().setReply("robotmode", "Robotmode: \n");
    ASSERT_TRUE(client.openConnection(host));
    std::string mode;
    EXPECT_FALSE(client.getRobotMode(mode));
    EXPECT_EQ(log.count("DashboardServer::getParameter error - request <robotmode> reply "
                        "<Robotmode: >. Substring at position 11 is invalid."),
              1);
    controller().setReply("robotmode", "");
    EXPECT_FALSE(client.getRobotMode(mode));
    EXPECT_EQ(log.count("DashboardServer::getParameter - reply to <robotmode> was empty"), 1);
}

// Only the exact words "true" and "false" give a valid answer; "TRUE" is not valid and is logged,
// and an empty reply is not valid and logged with empty brackets.
TEST_F(DashboardTest, ProgramRunningIsTrueOrFalseOrNotValid)
{
    struct Case
    {
        QByteArray reply;
        bool valid;
        bool value;
        char const* shown; // in the log line when not valid
    };
    Case const cases[] = {{"Program running: true\n", true, true, nullptr},
                          {"Program running: false\n", true, false, nullptr},
                          {"Program running: TRUE\n", false, false, "TRUE"},
                          {"", false, false, ""}};
    ASSERT_TRUE(client.openConnection(host));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        controller().setReply("running", c.reply);
        auto const running = client.isProgramRunning();
        EXPECT_EQ(running.valid, c.valid);
        EXPECT_EQ(running.value, c.value);
        if (c.shown != nullptr) {
            EXPECT_EQ(log.count(std::string("DashboardServer - unexpected reply to "
                                            "isProgramRunning: <") +
                                c.shown + ">"),
                      1);
        }
    }
}

// The first word must match exactly and in upper case: "Playing" gives UNKNOWN and is logged, an
// empty reply gives UNKNOWN without that line, and the query itself writes no request line.
TEST_F(DashboardTest, ProgramStateIsTheFirstWordOfTheReply)
{
    struct Case
    {
        QByteArray reply;
        DashboardServerProgramState state;
    };
    Case const cases[] = {{"PAUSED /programs/x.urp\n", DashboardServerProgramState::PAUSED},
                          {"STOPPED\n", DashboardServerProgramState::STOPPED},
                          {"PLAYING /programs/x.urp\n", DashboardServerProgramState::PLAYING},
                          {"Playing /programs/x.urp\n", DashboardServerProgramState::UNKNOWN},
                          {"", DashboardServerProgramState::UNKNOWN}};
    ASSERT_TRUE(client.openConnection(host));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        controller().setReply("programState", c.reply);
        EXPECT_EQ(client.programState(), c.state);
    }
    // Only the unexpected word is logged; the query itself is not.
    EXPECT_EQ(log.countStartingWith("DashboardServer - unexpected reply to programState:"), 1);
    EXPECT_EQ(log.count("DashboardServer - unexpected reply to programState: <Playing "
                        "/programs/x.urp>"),
              1);
    EXPECT_EQ(log.countStartingWith("DashboardServer - request <programState>"), 0);
}

// Each timing keeps the reply within the client's time-out, so all three requests read their reply
// whole and succeed.
TEST_F(DashboardTest, RepliesInPiecesOrLateWithinTheTimeOutAreWhole)
{
    controller().setProgramState(playing);
    controller().setLoadedProgram(kProgram);
    ASSERT_TRUE(client.openConnection(host));
    controller().setReplyTiming({0, 3, 150});
    EXPECT_TRUE(client.pauseProgram());
    controller().setReplyTiming({250, 0, 0});
    EXPECT_TRUE(client.stopProgram());
    std::string serial;
    controller().setReplyTiming({0, 4, 200});
    EXPECT_TRUE(client.getSerialNumber(serial));
    EXPECT_EQ(serial, "20185500571");
}

// The stop reply comes after the client's time-out; the following query must read its own reply,
// not the stale "Stopped".
TEST_F(DashboardTest, AReplyTooLateIsNotTakenForTheNextOne)
{
    controller().setProgramState(playing);
    controller().setLoadedProgram(kProgram);
    ASSERT_TRUE(client.openConnection(host));
    controller().setReplyTiming({800, 0, 0});
    EXPECT_FALSE(client.stopProgram());
    // The late "Stopped" arrives while nothing reads.
    ASSERT_TRUE(lateBytesArrive());
    controller().setReplyTiming({});
    std::string serial;
    EXPECT_TRUE(client.getSerialNumber(serial));
    EXPECT_EQ(serial, "20185500571");

    // And the remainder of a reply cut by the time-out is dropped too.
    controller().setReplyTiming({0, 5, 700});
    EXPECT_FALSE(client.playProgram());
    ASSERT_TRUE(lateBytesArrive());
    controller().setReplyTiming({});
    EXPECT_EQ(client.programState(), DashboardServerProgramState::PLAYING);
}

// Arguments holding a line end or NUL byte are refused before anything is written to the socket.
TEST_F(DashboardTest, ArgumentsThatWouldEndTheLineAreRefused)
{
    ASSERT_TRUE(client.openConnection(host));
    struct Case
    {
        char const* operation;
        std::string argument;
        char const* shown;
    };
    Case const cases[] = {
        {"loadProgram", "/programs/a.urp\nstop", "/programs/a.urp\\nstop"},
        {"loadProgram", "/programs/a.urp\rplay", "/programs/a.urp\\rplay"},
        {"loadProgram", std::string("/programs/a.urp\0pause", 21), "/programs/a.urp\\0pause"},
        {"popup", "Hello\nquit", "Hello\\nquit"},
        {"popup", "Hello\r\nquit", "Hello\\r\\nquit"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shown);
        // Picks the client method named in the row.
        bool const result = std::string(c.operation) == "popup" ? client.popup(c.argument)
                                                                : client.loadProgram(c.argument);
        EXPECT_FALSE(result);
        // The refusal line shows the argument with line ends and NUL written as escapes.
        EXPECT_EQ(log.count(std::string("DashboardServer::") + c.operation +
                            " refused - the text holds a line end or a NUL byte <" + c.shown + ">"),
                  1);
    }
    // Nothing of them reached the controller; the link still serves.
    EXPECT_EQ(client.programState(), DashboardServerProgramState::STOPPED);
    EXPECT_EQ(sent(), std::vector<std::string>{"programState"});
}

// With no link, commands fail, getRobotMode still returns true and leaves its argument as it was,
// and programState gives UNKNOWN.
TEST_F(DashboardTest, RequestsWithoutALinkFail)
{
    ASSERT_TRUE(controller().setMode(ConnectionMode::Refusing));
    ASSERT_FALSE(client.openConnection(host));
    EXPECT_FALSE(client.stopProgram());
    std::string mode = "kept";
    EXPECT_TRUE(client.getRobotMode(mode));
    EXPECT_EQ(mode, "kept");
    EXPECT_EQ(client.programState(), DashboardServerProgramState::UNKNOWN);
}

// A request made while another waits for its reply (from a timer that runs
// inside the wait's nested event loop) is refused and sent nowhere; the
// waiting request gets its own reply.
TEST_F(DashboardTest, ARequestDuringAnotherIsRefused)
{
    // The 200 ms delay keeps getSerialNumber waiting while the 20 ms timer fires inside its nested
    // event loop.
    controller().setProgramState(playing);
    ASSERT_TRUE(client.openConnection(host));
    controller().setReplyTiming({200, 0, 0});
    // Both start at the opposite of the expected outcome, so the assertions below prove the
    // timer's lambda ran and set them.
    DashboardServerProgramState nested = DashboardServerProgramState::PLAYING;
    bool nestedStop = true;
    // Ties the lambda's life to this scope, so the queued call is dropped rather than run once the
    // locals it captures are gone.
    QObject context; // the lambda below ends with it, before the locals it uses
    QTimer::singleShot(20, &context, [&] {
        nested = client.programState();
        nestedStop = client.stopProgram();
    });
    std::string serial;
    EXPECT_TRUE(client.getSerialNumber(serial));
    EXPECT_EQ(serial, "20185500571");
    EXPECT_EQ(nested, DashboardServerProgramState::UNKNOWN);
    EXPECT_FALSE(nestedStop);
    EXPECT_EQ(log.count("DashboardServer - request <programState> refused: <get serial number> is "
                        "still waiting for its reply"),
              1);
    EXPECT_EQ(log.count("DashboardServer - request <stop> refused: <get serial number> is still "
                        "waiting for its reply"),
              1);
    // Only the first request went out, and the client serves again.
    controller().setReplyTiming({});
    EXPECT_EQ(client.programState(), DashboardServerProgramState::PLAYING);
    EXPECT_EQ(sent(), (std::vector<std::string>{"get serial number", "programState"}));
}

// So does a request made while the greeting of a new link is awaited.
TEST_F(DashboardTest, ARequestDuringTheGreetingCheckIsRefused)
{
    // The timer fires while openConnection waits for the greeting; the refusal names the greeting
    // as the request still waiting.
    controller().setGreeting(Greeting::Split);
    bool nestedPlay = true;
    QObject context; // the lambda below ends with it, before the locals it uses
    QTimer::singleShot(20, &context, [&] { nestedPlay = client.playProgram(); });
    ASSERT_TRUE(client.openConnection(host));
    EXPECT_FALSE(nestedPlay);
    EXPECT_EQ(log.count("DashboardServer - request <play> refused: <the greeting> is still "
                        "waiting for its reply"),
              1);
    EXPECT_TRUE(sent().empty());
}

// The greeting must be checked again on a link that automatic reconnection brings up, not only on
// one opened by openConnection.
TEST_F(DashboardTest, AutomaticReconnectionChecksTheGreetingAgain)
{
    client.getConnection()->setAutoReconnection(true);
    // Retries every 200 ms rather than every 5 s.
    auto* link = dynamic_cast<TcpConnection*>(client.getConnection());
    ASSERT_NE(link, nullptr);
    link->setReconnectionInterval(std::chrono::milliseconds(200));
    ASSERT_TRUE(controller().setMode(ConnectionMode::Refusing));
    // The first open is refused, so no connected handler runs yet; the one counted below comes
    // from the reconnection alone.
    ASSERT_FALSE(client.openConnection(host));
    ASSERT_TRUE(controller().setMode(ConnectionMode::Accepting));
    ASSERT_TRUE(testsupport::runEventsUntil(
        [&] { return log.countStartingWith("Reconnection succeeds to " + host) > 0; }, 9000));
    EXPECT_EQ(log.countStartingWith("DashboardServer onConnected 0x"), 1);
    EXPECT_EQ(log.countStartingWith("DashboardServer::onConnected message is not"), 0);
    controller().setLoadedProgram(kProgram);
    // The reconnected link serves requests once a program is loaded.
    EXPECT_TRUE(client.playProgram());
}

} // namespace
