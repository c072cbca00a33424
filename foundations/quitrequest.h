#pragma once

class QEventLoop;

namespace fundamentals {

// The program's quit, as its nested waits and the operations that write to
// a peer see it. A quit signal makes the main event loop quit; Qt ends every
// nested event loop with it, and every later nested exec() returns at once
// until the main loop has returned. A wait cut short that way did not end
// the way its caller expects, so whatever follows it is abandoned: the wait
// reports that it timed out (or did not last), and the writes that would
// have followed it (serial registers, the robot program) refuse to go out.
//
// The note is set by the quit signals' handler (unixsignals.h; set() is
// async-signal-safe), and by every nested wait that finds its loop ended by
// the application's quit (runNestedLoop). Like Qt's own quit, it lasts until
// the application's main event loop has returned (QCoreApplication's
// aboutToQuit clears it, once followApplication has run; every nested wait
// runs it): what comes after that, the shut-down or, in a test, the next
// run of the loop, waits and writes as before.
class QuitRequest
{
public:
    // Async-signal-safe.
    static void set() noexcept;
    static bool isSet() noexcept;
    // Forgets the quit.
    static void clear() noexcept;
    // Makes the note end when the application's main event loop returns.
    // Needs the application object; once per application object is enough
    // (calls after the first do nothing). Runs in the application's thread.
    static void followApplication();

    // The exit code with which a nested wait's own ends (its time-out, the
    // signal it waits for) leave its loop: loop.exit(ownEnd).
    static constexpr int ownEnd = 0x5157;

    // Runs `loop` unless the program is quitting. True when one of the
    // wait's own ends left it (exit code ownEnd) and no quit came meanwhile;
    // false when the thread's quit ended it or made it return at once (in
    // the application's thread that is the program's quit, and it is then
    // noted), or the note was set already.
    static bool runNestedLoop(QEventLoop& loop);
};

} // namespace fundamentals
