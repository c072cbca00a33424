#include "unixsignals.h"

#include "logcapture.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

// The handler only makes the event loop quit; exec() returns 0 and nothing
// is logged. Ignored signals are ignored before the quit handler is set.
TEST(UnixSignals, AQuitSignalEndsTheEventLoopWithZeroAndIgnoredOnesDoNothing)
{
    int argc = 1;
    char name[] = "unixsignals_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    testlog::LogCapture log;

    catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP}, {SIGUSR1, SIGTERM});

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
    QTimer guard; // the test ends even when the signal is lost
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(10000);

    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(quitTooEarly);
    EXPECT_TRUE(log.messages().empty());

    // Every quit signal works, again and again.
    for (int sig : {SIGINT, SIGHUP, SIGQUIT}) {
        QTimer::singleShot(0, [sig] { ::kill(::getpid(), sig); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << sig;
    }
}

} // namespace
