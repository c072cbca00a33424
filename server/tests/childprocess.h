#pragma once

// A program started by a test, tied to it (tiedchild.h), its standard
// output and error read through pipes, ended only by its own process id
// (never QProcess: under qemu-user it reports no process id).
//
// The moviraserver program of this build tree is MOVIRASERVER_PROGRAM; in a
// cross build it runs under MOVIRA_TEST_EMULATOR.

#include "tiedchild.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testprocess {

class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    ~ChildProcess()
    {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        closeAll();
    }

    // The moviraserver program with `arguments`.
    bool startServer(QStringList const& arguments)
    {
        QStringList words;
        QString const emulator = QStringLiteral(MOVIRA_TEST_EMULATOR);
        if (!emulator.isEmpty()) {
            words << emulator;
        }
        words << QStringLiteral(MOVIRASERVER_PROGRAM) << arguments;
        return start(words);
    }

    // words[0] is the program (searched on PATH).
    bool start(QStringList const& words)
    {
        int outPipe[2];
        int errPipe[2];
        if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) {
            return false;
        }
        std::vector<std::string> storage;
        for (QString const& word : words) {
            storage.push_back(word.toStdString());
        }
        std::vector<char*> argv;
        for (std::string& word : storage) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        // Tied to this thread (tiedchild.h): it ends with the test.
        auto const prepare = [outPipe, errPipe]() noexcept {
            if (::dup2(outPipe[1], 1) != 1 || ::dup2(errPipe[1], 2) != 2) {
                return false;
            }
            for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
                if (fd > 2) {
                    ::close(fd);
                }
            }
            return true;
        };
        int failure = 0;
        pid = testsupport::startTiedChild(argv.data(), environ, true, prepare, &failure);
        bool const spawned = pid > 0;
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
        ::fcntl(outFd, F_SETFL, O_NONBLOCK);
        ::fcntl(errFd, F_SETFL, O_NONBLOCK);
        if (!spawned) {
            pid = -1;
            return false;
        }
        return true;
    }

    long processId() const { return long(pid); }

    bool signal(int sig) const { return pid > 0 && !ended && ::kill(pid, sig) == 0; }

    // Reads output until `done(errText)` holds (true) or `timeoutMs` passes
    // or the program ends (false unless done holds then).
    bool waitForError(std::function<bool(QByteArray const&)> const& done, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done(err)) {
            if (clock.elapsed() > timeoutMs || (!readSome(50) && outFd < 0 && errFd < 0)) {
                return done(err);
            }
        }
        return true;
    }

    bool waitForErrorLine(QByteArray const& line, int timeoutMs)
    {
        return waitForError([&](QByteArray const& text) { return text.contains(line); }, timeoutMs);
    }

    // Waits for the end, reading all output; false at the time-out. The exit
    // code is -1 for an end by a signal.
    bool waitForExit(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!ended) {
            readSome(20);
            int status = 0;
            pid_t const done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                ended = true;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (clock.elapsed() > timeoutMs) {
                return false;
            }
        }
        while (readSome(20)) {
        }
        return true;
    }

    int exitCode() const { return code; }
    QByteArray const& standardOutput() const { return out; }
    QByteArray const& standardError() const { return err; }

private:
    // One poll of both pipes; false when neither had anything.
    bool readSome(int waitMs)
    {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (outFd < 0 && errFd < 0) {
            return false;
        }
        if (::poll(fds, 2, waitMs) <= 0) {
            return false;
        }
        bool any = false;
        any |= drain(outFd, out);
        any |= drain(errFd, err);
        return any;
    }

    static bool drain(int& fd, QByteArray& into)
    {
        if (fd < 0) {
            return false;
        }
        bool any = false;
        char buffer[4096];
        for (;;) {
            ssize_t const n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                into.append(buffer, int(n));
                any = true;
            } else if (n == 0) {
                ::close(fd);
                fd = -1;
                return any;
            } else {
                return any;
            }
        }
    }

    void closeAll()
    {
        for (int* fd : {&outFd, &errFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    pid_t pid = -1;
    bool ended = false;
    int code = -2;
    int outFd = -1;
    int errFd = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace testprocess
