#include "unixsignals.h"

#include "logcapture.h"
#include "quitrequest.h"
#include "quitsignal.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <vector>

namespace {

using fundamentals::QuitRequest;

// The numbers the event loop took from the quit pipe, in order.
std::vector<int> takenSignals;

void restoreDefaults()
{
    for (int const sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, SIG_DFL);
    }
    QuitRequest::clear();
}

// Ends QCoreApplication::exec() with 7 should a quit be lost.
struct Guard
{
    Guard()
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        timer.start(10000);
    }
    QTimer timer;
};

// The handler only makes the event loop quit; exec() returns 0 and nothing
// is logged. Ignored signals are ignored before the quit handler is set.
TEST(UnixSignals, AQuitSignalEndsTheEventLoopWithZeroAndIgnoredOnesDoNothing)
{
    testlog::LogCapture log;

    ASSERT_TRUE(catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP}, {SIGUSR1, SIGTERM}));

    struct sigaction current = {};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // A signal in both lists: the quit handler, set last, wins.
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    EXPECT_NE(current.sa_handler, SIG_DFL);

    bool quitTooEarly = true;
    QTimer::singleShot(0, [] {
        ::kill(::getpid(), SIGUSR1); // ignored: the process lives on
    });
    QObject context; // the lambda below ends with it, before the locals it uses
    QTimer::singleShot(50, &context, [&] {
        quitTooEarly = false;
        ::kill(::getpid(), SIGTERM);
    });
    {
        Guard const guard;
        EXPECT_EQ(QCoreApplication::exec(), 0);
    }
    EXPECT_FALSE(quitTooEarly);
    EXPECT_TRUE(log.messages().empty());

    // Every quit signal works, again and again.
    for (int sig : {SIGINT, SIGHUP, SIGQUIT}) {
        Guard const guard;
        QTimer::singleShot(0, [sig] { ::kill(::getpid(), sig); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << sig;
    }
    restoreDefaults();
}

// The handler notes the quit before anything else runs: a nested wait whose
// own end comes after the signal, before the event loop has taken the pipe
// (as when both are taken in one pass, the pipe first), does not pass for
// its own end. The loop then takes the signal (`taken` sees its number) and
// quits; the note ends with the main loop.
TEST(UnixSignals, TheHandlerNotesTheQuitBeforeTheLoopTakesItFromThePipe)
{
    if (!testsupport::signalsReachThisProcess()) {
        GTEST_SKIP() << "signals are not delivered reliably under the 32-bit build's emulator";
    }
    takenSignals.clear();
    ASSERT_TRUE(
        catchUnixSignals({SIGINT, SIGTERM}, {}, [](int sig) { takenSignals.push_back(sig); }));
    bool notedAtOnce = false;
    bool endedAsItsOwn = true;
    std::vector<int> takenBeforeTheWaitEnded;
    QObject context;
    QTimer::singleShot(0, &context, [&] {
        QEventLoop wait;
        QTimer::singleShot(0, &wait, [&] {
            ::raise(SIGTERM); // its handler has run when raise() returns
            notedAtOnce = QuitRequest::isSet();
            takenBeforeTheWaitEnded = takenSignals;
            wait.exit(QuitRequest::ownEnd);
        });
        endedAsItsOwn = QuitRequest::runNestedLoop(wait);
    });
    {
        Guard const guard;
        EXPECT_EQ(QCoreApplication::exec(), 0);
    }
    EXPECT_TRUE(notedAtOnce);
    EXPECT_TRUE(takenBeforeTheWaitEnded.empty()) << "the pipe was not taken yet";
    EXPECT_FALSE(endedAsItsOwn) << "a wait the quit came in is abandoned";
    EXPECT_EQ(takenSignals, std::vector<int>({SIGTERM}));
    EXPECT_FALSE(QuitRequest::isSet()) << "the note ends with the main event loop";
    restoreDefaults();
}

// Before the event loop runs, takeQuitSignals takes what came, each signal
// once, as the loop would.
TEST(UnixSignals, TakeQuitSignalsTakesWhatCameBeforeTheEventLoopRuns)
{
    if (!testsupport::signalsReachThisProcess()) {
        GTEST_SKIP() << "signals are not delivered reliably under the 32-bit build's emulator";
    }
    takenSignals.clear();
    ASSERT_TRUE(
        catchUnixSignals({SIGINT, SIGHUP}, {}, [](int sig) { takenSignals.push_back(sig); }));
    EXPECT_FALSE(takeQuitSignals());
    ::raise(SIGHUP);
    ::raise(SIGINT);
    EXPECT_TRUE(QuitRequest::isSet());
    EXPECT_TRUE(takeQuitSignals());
    EXPECT_EQ(takenSignals, std::vector<int>({SIGHUP, SIGINT}));
    EXPECT_FALSE(takeQuitSignals());
    EXPECT_EQ(takenSignals.size(), 2u);
    restoreDefaults();
}

} // namespace
