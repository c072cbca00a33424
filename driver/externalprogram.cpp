/*
 * Spawns the program with posix_spawn in the driver's environment, then polls waitpid every 2 ms
 * on the calling thread until the child ends or the time-out passes. It maps the status to an
 * Outcome with QProcess-like exit codes.
 */
#include "externalprogram.h"

#include <QElapsedTimer>
#include <QThread>

#include <vector>

#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// The process environment, handed unchanged to the child.
extern char** environ;

ExternalProgram::Result ExternalProgram::run(QString const& program, QStringList const& arguments,
                                             int timeoutMs)
{
    // path and encoded own the bytes that argv points at, so they must outlive the spawn.
    const QByteArray path = program.toLocal8Bit();
    std::vector<QByteArray> encoded;
    encoded.reserve(std::size_t(arguments.size()));
    for (QString const& a : arguments) {
        encoded.push_back(a.toLocal8Bit());
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.constData()));
    for (QByteArray& a : encoded) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (path.isEmpty() ||
        posix_spawn(&pid, path.constData(), nullptr, nullptr, argv.data(), environ) != 0 ||
        pid <= 0) {
        return {Outcome::FailedToStart, -2};
    }
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // EINTR only repeats the poll; any other error means this code can no longer reap the
        // child.
        if (done < 0 && errno != EINTR) {
            return {Outcome::Crashed, -1}; // reaped elsewhere: its result is unknown
        }
        // The time-out is checked only between polls, so the kill may come about 2 ms late. A zero
        // time-out kills a child that has not ended by the first poll.
        if (timeoutMs >= 0 && clock.elapsed() >= timeoutMs) {
            ::kill(pid, SIGKILL);
            // A blocking wait after SIGKILL reaps the child so no zombie stays; it is retried only
            // on EINTR.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {Outcome::TimedOut, -3};
        }
        QThread::msleep(2);
    }
    // A child ended by a signal falls through to Crashed.
    if (WIFEXITED(status)) {
        return {Outcome::Exited, WEXITSTATUS(status)};
    }
    return {Outcome::Crashed, -1};
}
