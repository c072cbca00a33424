#pragma once

#include <QVector>

#include <functional>

// Quit handling for Unix signals, one for both programs. Every signal of
// `ignoreSignals` is set to be ignored first; then every signal of
// `quitSignals` gets a handler that makes the application's event loop quit
// (exec() returns 0). The handler itself only notes the quit at once
// (fundamentals::QuitRequest: a nested wait under way, and every write that
// would follow it, sees it even when the wait's own end comes in the same
// event-loop pass) and writes the signal's number into a pipe (both
// async-signal-safe). A QSocketNotifier on the pipe's other end takes the
// numbers from the event loop, calls `taken` with each (in the application's
// thread: a log line is fine there) and then QCoreApplication::quit(), so no
// Qt code runs in signal context. Without `taken` nothing is logged.
//
// Needs the QCoreApplication to exist; may be called again (the pipe is made
// once, the notifier once per application object, and the last `taken`
// serves). False when the pipe cannot be made: the signals keep what they
// had then.
bool catchUnixSignals(QVector<int> const& quitSignals, QVector<int> const& ignoreSignals,
                      std::function<void(int signalNumber)> taken = {});

// Takes the quit signals that came and the event loop has not taken yet,
// calling `taken` for each as the event loop would; true when there was one.
// For a start-up that looks for a quit before the event loop runs (a quit
// asked for before exec() is forgotten), and for tests.
bool takeQuitSignals();
