// The free-drive button gesture against the controller stand-in's primary
// service, at the stand-in's 10 Hz state rate and at 125 Hz. The test plays
// the controller: it sets the button and the program-running state the
// stand-in reports, and checks what the manager asked of the server and
// wrote to the robot.

#include "teachbuttonmanager.h"

#include "controllersim.h"
#include "testsupport.h"
#include "urprimaryclient.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSubnet = 42;
constexpr int kWaitMs = 10000;
// The click window of the tests: longer than the 500 ms of the program, so
// that steps meant to fall inside it stay inside on a loaded machine at
// 10 Hz (five state updates are 400 ms there). Steps meant to fall after it
// wait for its end.
constexpr int kWindowMs = 1500;

using testsupport::processEventsUntil;

// One step of a gesture.
struct Step
{
    enum Kind
    {
        State,     // the controller reports this button and program state
        Expire,    // the click window runs out
        Connected, // the hand-guiding program connects to the server
        Update,    // one more update with the state unchanged
    };
    Kind kind;
    bool pressed = false;
    bool running = false;
};

Step state(bool pressed, bool running)
{
    return {Step::State, pressed, running};
}
Step const press = state(true, false);
Step const release = state(false, false);
Step const pressRunning = state(true, true);
Step const releaseRunning = state(false, true);
Step const expire{Step::Expire};
Step const connected{Step::Connected};
Step const update{Step::Update};

struct Gesture
{
    char const* what;
    Step initial; // reported before the manager starts
    std::vector<Step> steps;
    std::vector<std::string> asked; // "ON", "OFF", "event", in order
    int waitPrograms;
};

class TeachButtonManagerTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.started());
        sim.primary().setPeriodMs(GetParam());
        if (playsTheController) {
            // The test says when a program runs; the stand-in only records.
            sim.primary().setScriptObserver(nullptr);
        }
        ASSERT_TRUE(client->openConnection(sim.host()));
        QObject::connect(client.get(), &UR::PrimaryClientBase::dataUpdated, &context, [this] {
            seenPressed = client->additionalInfo.teachButtonPressed != 0;
            seenRunning = client->robotModeData.isProgramRunning;
            ++updates;
        });
    }

    // Sets what the controller reports and waits until an update with it
    // has been handled.
    bool report(bool pressed, bool running)
    {
        sim.primary().modifyState([&](controllersim::PrimaryState& s) {
            s.additional.teachButtonPressed = pressed ? 1 : 0;
            s.robotMode.programRunning = running;
        });
        return processEventsUntil([&] { return seenPressed == pressed && seenRunning == running; },
                                  kWaitMs);
    }

    int waitProgramsWritten()
    {
        std::vector<QByteArray> const scripts = sim.primary().scripts();
        return scripts.empty() ? 0 : scripts.front().count(TeachButtonManager::__waitProgram);
    }

    // What the manager asks, in order: "ON", "OFF", "event". The connections
    // end with the manager, so `asked` must be declared before it.
    static void record(TeachButtonManager& manager, std::vector<std::string>& asked)
    {
        QObject::connect(&manager, &TeachButtonManager::setVeltra,
                         [&asked](QString s) { asked.push_back(s.toStdString()); });
        QObject::connect(&manager, &TeachButtonManager::releasedWithVeltraControlOff,
                         [&asked] { asked.push_back("event"); });
    }

    void play(Gesture const& gesture)
    {
        SCOPED_TRACE(gesture.what);
        ASSERT_TRUE(report(gesture.initial.pressed, gesture.initial.running));
        int const waitsBefore = waitProgramsWritten();
        std::vector<std::string> asked;
        TeachButtonManager manager(client, kWindowMs);
        record(manager, asked);
        auto* window = manager.findChild<QTimer*>(QStringLiteral("clickWindow"));
        ASSERT_NE(window, nullptr);
        manager.start();
        for (Step const& step : gesture.steps) {
            switch (step.kind) {
            case Step::State:
                ASSERT_TRUE(report(step.pressed, step.running));
                break;
            case Step::Expire:
                ASSERT_TRUE(processEventsUntil([&] { return !window->isActive(); }, kWaitMs));
                break;
            case Step::Connected:
                manager.onVeltraControlStarted();
                break;
            case Step::Update: {
                int const before = updates;
                ASSERT_TRUE(processEventsUntil([&] { return updates > before; }, kWaitMs));
                break;
            }
            }
        }
        // The written programs reach the stand-in in its own time.
        ASSERT_TRUE(testsupport::pollUntil(
            [&] { return waitProgramsWritten() - waitsBefore >= gesture.waitPrograms; }, kWaitMs));
        manager.stop();
        ASSERT_TRUE(report(false, false)); // no update reaches the stopped manager
        EXPECT_EQ(asked, gesture.asked);
        EXPECT_EQ(waitProgramsWritten() - waitsBefore, gesture.waitPrograms);
    }

    controllersim::ControllerSim sim{testsupport::nextLoopbackAddress(kSubnet)};
    std::shared_ptr<UR::PrimaryClient> client = std::make_shared<UR::PrimaryClient>();
    bool playsTheController = true;
    bool seenPressed = false;
    bool seenRunning = false;
    int updates = 0;
    QObject context; // declared last: the lambdas connected through it end first
};

// Each gesture is played as the operator and the controller would: the
// release of the first click writes the wait program, which the controller
// then reports running.
TEST_P(TeachButtonManagerTest, GestureTable)
{
    Gesture const table[] = {
        {"double click held, guiding up, released",
         release,
         {press, release, releaseRunning, pressRunning, connected, releaseRunning, release},
         {"ON", "OFF"},
         1},
        {"released before the hand-guiding program connected: the start is cancelled",
         release,
         {press, release, releaseRunning, pressRunning, releaseRunning, release},
         {"ON", "OFF", "event"},
         1},
        {"a robot program runs: the first press starts nothing",
         releaseRunning,
         {pressRunning, releaseRunning, pressRunning, releaseRunning},
         {},
         0},
        {"first press held past the window", release, {press, expire, release}, {}, 0},
        {"second press after the window, the wait program still running; then a new gesture",
         release,
         {press, release, releaseRunning, expire, pressRunning, releaseRunning, release, press,
          release, releaseRunning, pressRunning, connected, releaseRunning},
         {"ON", "OFF"},
         2},
        {"second press before the wait program runs, a third press asks",
         release,
         {press, release, press, releaseRunning, pressRunning, connected, releaseRunning},
         {"ON", "OFF"},
         2},
        {"button already pressed at the first update",
         press,
         {update, release, releaseRunning, pressRunning, connected, releaseRunning},
         {"ON", "OFF"},
         1},
        {"the program stops while guiding: the release sends nothing",
         release,
         {press, release, releaseRunning, pressRunning, connected, press, release},
         {"ON"},
         1},
        {"guiding started from the front-end: a release without a gesture sends nothing",
         releaseRunning,
         {connected, pressRunning, releaseRunning},
         {},
         0},
    };
    for (Gesture const& gesture : table) {
        play(gesture);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(TeachButtonManager, ClickWindowOfTheProgram)
{
    TeachButtonManager manager(std::make_shared<UR::PrimaryClient>());
    auto* window = manager.findChild<QTimer*>(QStringLiteral("clickWindow"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->interval(), 500);
    EXPECT_TRUE(window->isSingleShot());
}

std::string rateName(::testing::TestParamInfo<int> const& info)
{
    return info.param == 100 ? "At10Hz" : "At125Hz";
}

// The stand-in runs the programs it is sent: the wait program written at the
// first release makes it report a running program for its second, which the
// second press needs. At 10 Hz the second press is seen 300 ms after the
// first (press, release, program running, press: one update each).
class TeachButtonManagerWithProgramsTest : public TeachButtonManagerTest
{
protected:
    void SetUp() override
    {
        playsTheController = false;
        TeachButtonManagerTest::SetUp();
    }

    bool pressButton(bool pressed)
    {
        sim.primary().setTeachButtonPressed(pressed);
        return processEventsUntil([&] { return seenPressed == pressed; }, kWaitMs);
    }
};

TEST_P(TeachButtonManagerWithProgramsTest, DoubleClickWithTheWaitProgramRun)
{
    for (bool const guidingCameUp : {true, false}) {
        SCOPED_TRACE(guidingCameUp ? "hand-guiding program connected"
                                   : "released before it connected");
        std::vector<std::string> asked;
        TeachButtonManager manager(client, kWindowMs);
        record(manager, asked);
        std::size_t const runsBefore = sim.programs().runs().size();
        manager.start();
        ASSERT_TRUE(pressButton(true));
        ASSERT_TRUE(pressButton(false));
        ASSERT_TRUE(processEventsUntil([&] { return seenRunning; }, kWaitMs));
        ASSERT_TRUE(pressButton(true));
        EXPECT_EQ(asked, std::vector<std::string>{"ON"});
        if (guidingCameUp) {
            manager.onVeltraControlStarted();
        }
        ASSERT_TRUE(pressButton(false));
        // The wait program ends by itself; nothing more is asked.
        ASSERT_TRUE(processEventsUntil([&] { return !seenRunning; }, kWaitMs));
        manager.stop();
        std::vector<std::string> const expected =
            guidingCameUp ? std::vector<std::string>{"ON", "OFF"}
                          : std::vector<std::string>{"ON", "OFF", "event"};
        EXPECT_EQ(asked, expected);
        std::vector<controllersim::ProgramRun> const runs = sim.programs().runs();
        ASSERT_EQ(runs.size(), runsBefore + 1);
        // The stand-in keeps a program without the blank lines around it.
        EXPECT_EQ(runs.back().text.trimmed().toStdString(),
                  QByteArray(TeachButtonManager::__waitProgram).trimmed().toStdString());
        EXPECT_EQ(runs.back().endReason, "program end");
    }
}

INSTANTIATE_TEST_SUITE_P(StateRates, TeachButtonManagerWithProgramsTest, ::testing::Values(100, 8),
                         rateName);

INSTANTIATE_TEST_SUITE_P(StateRates, TeachButtonManagerTest, ::testing::Values(100, 8), rateName);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
