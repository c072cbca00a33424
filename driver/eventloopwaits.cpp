/*
 * Implements the waits by running a local QEventLoop through QuitRequest::runNestedLoop, which
 * reports whether the program's quit ended it. A single-shot precise timer and, for the signal
 * wait, a helper QObject end the loop with QuitRequest::ownEnd. All of them live on the stack and
 * go away when the wait returns.
 */
#include "eventloopwaits.h"

#include "quitrequest.h"

#include <QEventLoop>
#include <QTimer>

#include <limits>

using fundamentals::QuitRequest;

namespace {

// Ends its loop as one of the wait's own ends, for a string-based signal.
class OwnEnd : public QObject
{
    Q_OBJECT
public:
    // A string-based SIGNAL signature can only be connected to a slot named the same way, which
    // needs a Q_OBJECT receiver; its moc output is included at the end.
    explicit OwnEnd(QEventLoop& loop) : loop(loop) {}
public slots:
    void end() { loop.exit(QuitRequest::ownEnd); }

private:
    QEventLoop& loop;
};

} // namespace

bool qSleepWhileProcessingEvents(int durationMs)
{
    // No loop runs here, but a quit already requested still gives false.
    if (durationMs <= 0) {
        return !QuitRequest::isSet();
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A precise timer never ends the wait early (a coarse one may by 5 %).
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&loop] { loop.exit(QuitRequest::ownEnd); });
    timer.start(durationMs);
    return QuitRequest::runNestedLoop(loop);
}

bool qSleepWhileProcessingEvents(std::chrono::duration<long long, std::ratio<1ll, 1000ll>> duration)
{
    // Counts above the int maximum are clamped, so a huge duration stays a long sleep instead of
    // wrapping to a negative one that returns at once.
    const long long count = duration.count();
    const long long limit = std::numeric_limits<int>::max();
    return qSleepWhileProcessingEvents(static_cast<int>(count > limit ? limit : count));
}

bool qWaitForSignalWhileProcessingEvents(QObject const& sender, char const* signal, int timeoutMs)
{
    QEventLoop loop;
    OwnEnd signalled(loop);
    // A bad signature, or a sender without that signal, gives true without running the loop.
    if (!QObject::connect(&sender, signal, &signalled, SLOT(end()))) {
        return true;
    }
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    if (timeoutMs > 0) {
        QObject::connect(&timer, &QTimer::timeout, &loop,
                         [&loop] { loop.exit(QuitRequest::ownEnd); });
        timer.start(timeoutMs);
    }
    if (!QuitRequest::runNestedLoop(loop)) {
        return true;
    }
    // After the loop, an inactive timer means its single shot fired; when the signal ended the
    // loop, the timer is still running.
    return timeoutMs > 0 && !timer.isActive();
}

#include "eventloopwaits.moc"
