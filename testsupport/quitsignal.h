#pragma once

// A quit signal raised while an operation waits in a nested event loop, for
// the tests of both programs' quit handling.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <csignal>
#include <functional>

namespace testsupport {

// Whether a signal raised in this process is delivered reliably: the 32-bit
// build's tests run under qemu-user, which does not reliably deliver a
// signal to a process whose threads came and went.
inline bool signalsReachThisProcess()
{
    return sizeof(void*) == 8;
}

struct QuitDuringRun
{
    int exitCode = -1; // of QCoreApplication::exec(): 0 after the quit
    bool raised = false;
    bool returned = false; // the operation came back
};

// Runs `operation` from QCoreApplication::exec(), as a program's event loop
// runs its slots, and raises `sig` in this thread (its handler has run when
// raise() returns) the first time `quitWhen(ms since the operation began)`
// holds. A timer of this thread asks every 5 ms, so only while `operation`
// runs the event loop: in its nested waits. The application's quit ends
// exec() once the operation has returned; `guardMs` ends it with 3 should
// the quit be lost.
inline QuitDuringRun runRaisingQuitSignal(std::function<void()> const& operation,
                                          std::function<bool(qint64)> const& quitWhen,
                                          int sig = SIGTERM, int guardMs = 20000)
{
    QuitDuringRun run;
    QElapsedTimer clock;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!run.raised && quitWhen(clock.elapsed())) {
            run.raised = true;
            ::raise(sig);
        }
    });
    QObject context; // the lambdas below end with it, before the locals they use
    QTimer::singleShot(0, &context, [&] {
        clock.start();
        poll.start(5);
        operation();
        run.returned = true;
        poll.stop();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(guardMs);
    run.exitCode = QCoreApplication::exec();
    return run;
}

} // namespace testsupport
