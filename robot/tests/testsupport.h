#pragma once

// Helpers shared by the robot client tests: a capture of the log lines and
// waits that run the test thread's event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QEventLoop>
#include <QString>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Captures the information lines of category "default" while it lives (and
// still prints every message). Messages may come from any thread.
class LogCapture
{
public:
    // Captures may nest: each sees the lines written while it lives, and the
    // handler that was in place before the outermost one still gets them.
    LogCapture() : outer(current())
    {
        current() = this;
        if (outer == nullptr) {
            previous = qInstallMessageHandler(&LogCapture::handle);
        }
    }
    ~LogCapture()
    {
        current() = outer;
        if (outer == nullptr) {
            qInstallMessageHandler(previous);
        }
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    // Index of the first line equal to `line` at or after `from`; -1 if none.
    int indexOf(std::string const& line, int from = 0) const
    {
        auto const all = lines();
        for (int i = std::max(from, 0); i < static_cast<int>(all.size()); ++i) {
            if (all[i] == line) {
                return i;
            }
        }
        return -1;
    }
    int count(std::string const& line) const
    {
        auto const all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    int countStartingWith(std::string const& prefix) const
    {
        auto const all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](std::string const& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    int size() const { return static_cast<int>(lines().size()); }

private:
    static LogCapture*& current()
    {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, QMessageLogContext const& context, QString const& text)
    {
        LogCapture* self = current();
        if (self == nullptr) {
            return;
        }
        bool const wanted = type == QtInfoMsg && context.category != nullptr &&
                            std::string(context.category) == "default";
        LogCapture* outermost = self;
        for (LogCapture* c = self; c != nullptr; c = c->outer) {
            if (wanted) {
                std::lock_guard<std::mutex> lock(c->mutex);
                c->captured.push_back(text.toStdString());
            }
            outermost = c;
        }
        if (outermost->previous != nullptr) {
            outermost->previous(type, context, text);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        }
    }

    mutable std::mutex mutex;
    std::vector<std::string> captured;
    LogCapture* const outer;
    QtMessageHandler previous = nullptr; // set on the outermost capture only
};

// The next loopback address of this test program, 127.0.<subnet>.2, .3, ...:
// each test program has a subnet of its own (the table in
// sim/controller/README.md), each fixture an address of its own, so that
// programs and fixtures run in parallel on the real port numbers.
inline QHostAddress nextLoopbackAddress(int subnet)
{
    static int last = 1;
    return QHostAddress(QString("127.0.%1.%2").arg(subnet).arg(++last));
}

// Runs the event loop until `done()` holds or `timeoutMs` has passed,
// handling each event as soon as it comes (so that a client reads each
// arrival alone); returns whether it holds.
template <typename Predicate>
bool processEventsUntil(Predicate done, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick; // bounds each wait for an event
    tick.start(5);
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the calling thread's event loop for `ms` milliseconds.
inline void runEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the calling thread's event loop until `done()` holds or `timeoutMs`
// has passed; returns whether it holds.
template <typename Predicate> bool runEventsUntil(Predicate done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= timeoutMs) {
            return false;
        }
        runEventsFor(10);
    }
    return true;
}

// Polls `done()` without running any event loop (for state kept by the
// stand-in's own thread).
template <typename Predicate> bool pollUntil(Predicate done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= timeoutMs) {
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

} // namespace testsupport
