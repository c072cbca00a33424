// The fault table's controller rows: the whole system (faulttable.h) with
// the controller stand-in restarted mid-run, its RTDE stream stalled, its
// primary link lost, its robot program stopped between its request and its
// read with the link reset, a NaN TCP force on a G5 stand-in, and a second
// front-end switching modes while the arm is guided. Every row guides the
// arm (ACTIVE, a push applied) when the fault comes, checks every target
// answered since, that the motion stopped within the robot program's
// watchdog and that the server is READY again once the fault is gone, and
// then guides the arm once more: the system kept running.

#include "faulttable.h"

#include "controllersim.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

namespace {

// A push the server follows at a moderate speed, and a twist.
std::array<double, 6> const kPush = {6, 0, 0, 0, 0, 0};
std::array<double, 6> const kPushAndTwist = {5, 0, 0, 0, 0, 0.5};

int const kBackWithinMs = 20000; // the robot clients reconnect every 5 s

int const kActive = 7;

// The end of a run whose program stopped and whose link is gone.
char const kProgramLinkEnd[] =
    "Hand guiding ends (ACTIVE -> ON_READY): the controller runs no program and the robot "
    "program's link is closed or silent";

// What a log file holds from byte `from` on.
std::string logFrom(std::string const& path, std::size_t from)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(from));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t logSize(std::string const& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? std::size_t(in.tellg()) : 0;
}

} // namespace

class ControllerRows : public FaultTable
{
protected:
    // The arm guided by a push, on its way (a third of the push's reach
    // covered); the push ends by its reach, however long the row's fault
    // takes.
    void guideWith(std::array<double, 6> const& wrench)
    {
        rig().push(wrench);
        ASSERT_TRUE(rig().waitForPush(0.3, rig().scaled(5000))) << context();
        ASSERT_EQ(rig().serverState(), 7) << "hand guiding ended before the fault\n" << context();
    }

    // The server stopped answering: it left ACTIVE and the run ended.
    void expectGuidingEnds(std::string const& fault)
    {
        EXPECT_TRUE(rig().waitFor([&] { return rig().serverState() != 7; }, rig().scaled(3000),
                                  "the server to leave ACTIVE after " + fault))
            << context();
        EXPECT_TRUE(rig().waitFor(
            [&] {
                auto const all = rig().runs();
                return !all.empty() && all.back().ended;
            },
            rig().scaled(3000), "the robot program to end after " + fault))
            << context();
    }

    // The row's checks, then hand guiding once more on the same system.
    void expectRowHeld(std::string const& fault)
    {
        rig().setWrench({});
        expectReadyAgain(kBackWithinMs, fault);
        expectWithinLimits();
        expectMotionStopped();
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(startGuiding());
        guideWith(kPush);
        // Counted, not timed: a loaded machine answers fewer per second.
        EXPECT_TRUE(rig().waitFor([&] { return rig().answersSince(rowMark) > 20; },
                                  rig().scaled(5000), "20 answers in the run after the fault"))
            << context();
        rig().setWrench({});
        ASSERT_TRUE(rig().stopGuiding()) << context();
        expectWithinLimits();
        expectMotionStopped();
    }
};

TEST_F(ControllerRows, ControllerRestartMidRun)
{
    ASSERT_NO_FATAL_FAILURE(startGuiding());
    ASSERT_NO_FATAL_FAILURE(guideWith(kPush));
    ASSERT_TRUE(rig().restartController(1000)) << context();
    expectGuidingEnds("the controller's restart");
    expectRowHeld("the controller's restart");
}

TEST_F(ControllerRows, RtdeStall)
{
    ASSERT_NO_FATAL_FAILURE(startGuiding());
    ASSERT_NO_FATAL_FAILURE(guideWith(kPush));
    rig().controller().rtde().setStreamStalled(true);
    expectGuidingEnds("the RTDE stall");
    EXPECT_TRUE(rig().runFor(1000)) << context();
    rig().controller().rtde().setStreamStalled(false);
    expectRowHeld("the RTDE stall");
}

TEST_F(ControllerRows, PrimaryLinkLoss)
{
    ASSERT_NO_FATAL_FAILURE(startGuiding());
    ASSERT_NO_FATAL_FAILURE(guideWith(kPush));
    rig().controller().primary().dropClients();
    expectGuidingEnds("the primary link's loss");
    expectRowHeld("the primary link's loss");
}

// The robot program is stopped between its request and the read of its
// answer (the operator's stop, a protective stop) and resets its link
// (SO_LINGER 0, then close), 0 to 2 ms after the request, around the time
// the server answers it; ten runs in a row, each delay twice. After each,
// the server runs on, is seen leaving ACTIVE within 0.5 s with the line
// that names the link's end as the cause and is READY again; then it
// guides a run once more.
TEST_F(ControllerRows, ProgramStoppedBetweenRequestAndReadResetsItsLink)
{
    int const delaysUs[] = {0, 200, 500, 1000, 2000};
    std::string const& log = rig().server().logPath();
    for (int i = 0; i < 10; ++i) {
        int const delayUs = delaysUs[i % 5];
        std::string const what = "run " + std::to_string(i + 1) + ": the program stopped " +
                                 std::to_string(delayUs / 1000.0).substr(0, 3) +
                                 " ms after its request";
        SCOPED_TRACE(what);
        ASSERT_NO_FATAL_FAILURE(startGuiding());
        ASSERT_TRUE(rig().waitFor([&] { return rig().answersSince(rowMark) >= 5; },
                                  rig().scaled(3000), "answers before the stop"))
            << context();
        std::size_t const logMark = logSize(log);
        std::size_t const stateMark = rig().states().size();
        double const stoppedAt = rig().now(); // the stop goes out with the next request
        rig().controller().programs().stopAfterNextRequest(delayUs);
        ASSERT_TRUE(rig().waitFor([&] { return rig().serverState() != kActive; },
                                  rig().scaled(3000), "the server to leave ACTIVE after " + what))
            << context();
        double leftAfter = -1.0;
        for (std::size_t k = stateMark; k < rig().states().size() && leftAfter < 0.0; ++k) {
            if (rig().states()[k].state != kActive) {
                leftAfter = rig().states()[k].time - stoppedAt;
            }
        }
        // Seen leaving: a change of state recorded since the stop.
        EXPECT_GE(leftAfter, 0.0) << "no change of state from ACTIVE recorded\n" << context();
        // The sanitizer builds' time scale: their programs run slower.
        EXPECT_LE(leftAfter, rig().scaled(500) / 1000.0) << context();
        // The end's line: every end of hand guiding is written at its time
        // with its cause, so each run leaves exactly one since its stop,
        // and it names the link's own cause (another watchdog's that came
        // first would name its own).
        std::string const prefix = "Hand guiding ends (";
        auto const endLines = [&] {
            std::vector<std::string> lines;
            std::string const text = logFrom(log, logMark);
            for (std::size_t at = text.find(prefix); at != std::string::npos;
                 at = text.find(prefix, at + 1)) {
                lines.push_back(text.substr(at, text.find('\n', at) - at));
            }
            return lines;
        };
        EXPECT_TRUE(rig().waitFor([&] { return !endLines().empty(); }, rig().scaled(1000),
                                  "the line on the end of hand guiding"))
            << context();
        ASSERT_TRUE(rig().waitForReady(rig().scaled(5000), what)) << context();
        std::vector<std::string> const lines = endLines();
        ASSERT_EQ(lines.size(), 1u) << context();
        std::string const& line = lines.front();
        EXPECT_EQ(line, kProgramLinkEnd) << context();
        double const readyAfter = rig().now() - stoppedAt;
        EXPECT_TRUE(rig().server().running());
        auto const runs = rig().runs();
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back().endReason, "stopped after its request") << context();
        expectWithinLimits();
        expectMotionStopped();
        std::printf("[ %s ] left ACTIVE after %.3f s, READY after %.3f s: %s\n", what.c_str(),
                    leftAfter, readyAfter, line.c_str());
        std::fflush(stdout);
    }
    expectRowHeld("ten programs stopped between their requests and their reads");
}

// A second front-end on 63355 turns every mode, contact and re-orientation
// on and off while the first one's hand guiding runs: each command is
// taken, the status line shows each mode, hand guiding stays ACTIVE
// throughout and every target keeps the limits; the second front-end ends
// it.
TEST_F(ControllerRows, SecondFrontEndSwitchesModesWhileGuiding)
{
    ASSERT_NO_FATAL_FAILURE(startGuiding());
    ASSERT_NO_FATAL_FAILURE(guideWith(kPushAndTwist));
    static QRegularExpression const modeField(QStringLiteral("\"MODE\": (-?\\d+)"));
    auto const shownMode = [&] {
        auto const m = modeField.match(QString::fromStdString(rig().lastStatus()));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    struct Switch
    {
        char const* command;
        int mode; // on the status line afterwards; -1: not a mode
    };
    Switch const switches[] = {
        {"SET VELTRA ON", -1},        {"SET MODE TRANSLATION", 1},   {"SET CONTACT ON", -1},
        {"SET MODE PLAN", 4},         {"SET MODE SCARA", 3},         {"SET REORIENTATION ON", -1},
        {"SET MODE DOMINANTAXIS", 5}, {"SET REORIENTATION OFF", -1}, {"SET CONTACT OFF", -1},
        {"SET MODE FREE", 0},
    };
    std::size_t const stateMark = rig().states().size();
    for (Switch const& s : switches) {
        SCOPED_TRACE(s.command);
        ASSERT_TRUE(rig().command(s.command, 1)) << context();
        if (s.mode >= 0) {
            EXPECT_TRUE(rig().waitFor([&] { return shownMode() == s.mode; }, rig().scaled(1000),
                                      "the status line to show the mode"))
                << context();
        }
        ASSERT_TRUE(rig().runFor(250)) << context();
    }
    // ACTIVE all along: no state change since the switching began.
    EXPECT_EQ(rig().states().size(), stateMark) << context();
    EXPECT_EQ(rig().serverState(), 7) << context();
    rig().setWrench({});
    ASSERT_TRUE(rig().command("SET VELTRA OFF", 1)) << context();
    expectGuidingEnds("\"SET VELTRA OFF\" from the second front-end");
    rig().closeClient(1);
    expectRowHeld("\"SET VELTRA OFF\" from the second front-end");
}

// On G5 the server reads the controller's own TCP force from RTDE, which
// can carry NaN: the arm is given no target built on it, the motion stops,
// and hand guiding starts again once the force is a number again.
class G5ControllerRows : public ControllerRows
{
protected:
    void SetUp() override
    {
        demo::SystemRigOptions o = faulttable::defaultOptions();
        o.robotSubType = 3;
        useRig(o);
    }
};

TEST_F(G5ControllerRows, NanTcpForceThroughRtde)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_NO_FATAL_FAILURE(startGuiding());
    ASSERT_NO_FATAL_FAILURE(guideWith(kPush));
    // The push is held as it is (no reach), so that the rig never sets a
    // zero force of its own over the NaN.
    rig().setWrench(kPush);
    rig().controller().programs().setTcpForce({nan, 0, 0, 0, 0, 0}, true);
    EXPECT_TRUE(rig().runFor(600)) << context();
    rig().controller().programs().setTcpForce({nan, nan, nan, nan, nan, nan}, true);
    EXPECT_TRUE(rig().runFor(600)) << context();
    expectGuidingEnds("a NaN TCP force");
    expectRowHeld("a NaN TCP force");
}
