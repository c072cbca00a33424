#pragma once

#include <QString>
#include <QStringList>

// Runs an outside program with its arguments, never through a shell (an
// argument is one argument, whatever it holds), and blocks the thread until
// it ends or a time-out passes; a program that does not end in time is
// killed. The program name is a path, taken from the working directory
// when relative (no PATH search). Its output goes where the driver's goes.
//
// It starts the program with posix_spawn and ends it by its own process id:
// the process id is always known (QProcess under qemu-user reports -1, and
// ending such a process would signal every process).
class ExternalProgram
{
public:
    enum class Outcome
    {
        Exited,
        FailedToStart,
        Crashed,
        TimedOut
    };

    struct Result
    {
        Outcome outcome;
        // The exit code; like QProcess::execute, -2 when the program could
        // not start and -1 when it crashed; -3 when it was killed at the
        // time-out.
        int exitCode;
    };

    // A negative `timeoutMs` waits for the program's end however long it
    // takes.
    static Result run(QString const& program, QStringList const& arguments, int timeoutMs);
};
