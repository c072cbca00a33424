#pragma once

#include <QObject>

#include <chrono>

// Waits that keep the thread's event loop turning: timers fire, socket and
// serial-port notifications arrive and their slots run before the wait
// returns. Code that calls one must leave its own state consistent first.
//
// A quit of the program (fundamentals::QuitRequest) ends a wait early, and a
// wait begun after it returns at once: the sleeps then return false and the
// signal wait reports a time-out, so that the caller abandons what it was
// doing instead of going on as if the time had passed.

// Runs a local event loop for `durationMs`; returns at once for a duration of
// zero or less. False when the program is quitting (a quit came before or
// during the sleep), else true.
bool qSleepWhileProcessingEvents(int durationMs);
// The same for a duration in milliseconds (its count, limited to an int).
bool qSleepWhileProcessingEvents(
    std::chrono::duration<long long, std::ratio<1ll, 1000ll>> duration);

// Runs a local event loop until `sender` emits `signal` (a signature in the
// form of string-based connections, SIGNAL(...)) or, when `timeoutMs` is
// greater than 0, until the time-out. True when the time-out ended the wait,
// false when the signal did (always false without a time-out). A signal that
// cannot be connected does not wait and gives true; so does a wait that the
// program's quit ended or that began after it.
bool qWaitForSignalWhileProcessingEvents(QObject const& sender, char const* signal, int timeoutMs);
