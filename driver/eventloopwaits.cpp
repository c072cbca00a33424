#include "eventloopwaits.h"

#include <QEventLoop>
#include <QTimer>

#include <limits>

void qSleepWhileProcessingEvents(int durationMs)
{
    if (durationMs <= 0) {
        return;
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A precise timer never ends the wait early (a coarse one may by 5 %).
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(durationMs);
    loop.exec();
}

void qSleepWhileProcessingEvents(std::chrono::duration<long long, std::ratio<1ll, 1000ll>> duration)
{
    const long long count = duration.count();
    const long long limit = std::numeric_limits<int>::max();
    qSleepWhileProcessingEvents(static_cast<int>(count > limit ? limit : count));
}

bool qWaitForSignalWhileProcessingEvents(QObject const& sender, char const* signal, int timeoutMs)
{
    QEventLoop loop;
    if (!QObject::connect(&sender, signal, &loop, SLOT(quit()))) {
        return true;
    }
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    if (timeoutMs > 0) {
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
    }
    loop.exec();
    return timeoutMs > 0 && !timer.isActive();
}
