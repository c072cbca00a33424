#pragma once

#include "logcapture.h"

// Helpers shared by the robot client tests: a capture of the log lines and
// waits that run the test thread's event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The information lines of category "default" written while the object
// lives, as plain strings (the form the connection tests compare).
class LogCapture
{
public:
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        for (testlog::LogCapture::Message const& m : all.messages()) {
            if (m.type == QtInfoMsg && m.category == QLatin1String("default")) {
                result.push_back(m.text.toStdString());
            }
        }
        return result;
    }
    // Index of the first line equal to `line` at or after `from`; -1 if none.
    int indexOf(std::string const& line, int from = 0) const
    {
        auto const found = lines();
        for (int i = std::max(from, 0); i < static_cast<int>(found.size()); ++i) {
            if (found[i] == line) {
                return i;
            }
        }
        return -1;
    }
    int count(std::string const& line) const
    {
        auto const found = lines();
        return static_cast<int>(std::count(found.begin(), found.end(), line));
    }
    int countStartingWith(std::string const& prefix) const
    {
        auto const found = lines();
        return static_cast<int>(
            std::count_if(found.begin(), found.end(), [&](std::string const& l) {
                return l.compare(0, prefix.size(), prefix) == 0;
            }));
    }
    int size() const { return static_cast<int>(lines().size()); }

private:
    testlog::LogCapture all;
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

// Counts the rounds of posted events: each round re-posts the counter for
// the next one, so what two events see as the same count ran without the
// event loop getting control in between.
class EventLoopRounds : public QObject
{
public:
    EventLoopRounds() { post(); }
    int count = 0;

private:
    void post()
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                ++count;
                post();
            },
            Qt::QueuedConnection);
    }
};

// Runs the calling thread's event loop for `ms` milliseconds.
inline void runEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the calling thread's event loop until `done()` holds or `timeoutMs`
// has passed; returns whether it holds.
template <typename Predicate>
bool runEventsUntil(Predicate done, int timeoutMs)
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
template <typename Predicate>
bool pollUntil(Predicate done, int timeoutMs)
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
