#pragma once

#include <QVector>

// Quit handling for Unix signals. Every signal of `ignoreSignals` is set to
// be ignored first; then every signal of `quitSignals` gets a handler that
// makes the application's event loop quit (exec() returns 0). The handler
// itself only notes the quit (fundamentals::QuitRequest, which ends the
// nested waits and stops the serial writes) and writes the signal's number
// into a pipe (both async-signal-safe);
// a QSocketNotifier on the pipe's other end calls QCoreApplication::quit()
// from the event loop, so no Qt code runs in signal context. Nothing is
// logged. Needs the QCoreApplication to exist; may be called again (the
// pipe is made once).
void catchUnixSignals(QVector<int> const& quitSignals, QVector<int> const& ignoreSignals);
