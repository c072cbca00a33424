// Waits that keep the event loop turning.
#include "eventloopwaits.h"

#include "runqueuewait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace {

// Emits `fired()` when asked to, from a timer of the test.
class Emitter : public QObject
{
    Q_OBJECT
public:
    void emitLater(int ms)
    {
        QTimer::singleShot(ms, Qt::PreciseTimer, this, [this] { emit fired(); });
    }
signals:
    void fired();
};

TEST(NestedWait, ASleepRunsTheEventLoopForItsDuration)
{
    int ticks = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(6);
    QElapsedTimer clock;
    clock.start();
    qSleepWhileProcessingEvents(100);
    const qint64 elapsed = clock.elapsed();
    tick.stop();
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 100 + 2000);
    // About 16 on an idle machine; never more than the period allows.
    EXPECT_GE(ticks, 1);
    EXPECT_LE(ticks, elapsed / 6 + 1);

    clock.restart();
    qSleepWhileProcessingEvents(std::chrono::milliseconds(30));
    EXPECT_GE(clock.elapsed(), 30);
}

TEST(NestedWait, ASleepOfZeroOrLessReturnsAtOnce)
{
    bool timerRan = false;
    QObject context; // the lambda below ends with it, before the locals it uses
    QTimer::singleShot(0, &context, [&] { timerRan = true; });
    long long const waitedBefore = testsupport::runQueueWaitNs();
    QElapsedTimer clock;
    clock.start();
    qSleepWhileProcessingEvents(0);
    qSleepWhileProcessingEvents(-5);
    qSleepWhileProcessingEvents(std::chrono::duration<long long, std::milli>(-1));
    qint64 const elapsedNs = clock.nsecsElapsed();
    // The thread's own time, running or asleep: what it waited for a
    // processor that other processes held is the machine's (without the
    // kernel's count, all of it counts).
    long long const waitedNs = waitedBefore < 0 ? 0 : testsupport::runQueueWaitNs() - waitedBefore;
    EXPECT_LT(elapsedNs - waitedNs, 50'000'000) << elapsedNs << " ns, " << waitedNs << " waiting";
    EXPECT_FALSE(timerRan) << "a sleep of zero ran the event loop";
    QCoreApplication::processEvents();
}

struct SignalCase
{
    int timeoutMs;
    int signalAfterMs; // -1: no signal
    bool timedOut;
    int minMs;
    int maxMs; // generous for a loaded machine
};

TEST(NestedWait, SignalWaitEndsAtTheSignalOrTheTimeOut)
{
    const SignalCase cases[] = {
        {0, 60, false, 60, 60 + 2000},  // no time-out: only the signal ends it
        {-1, 60, false, 60, 60 + 2000}, // a negative time-out is none too
        {500, -1, true, 500, 500 + 2000},
        {500, 10, false, 10, 490},
    };
    for (SignalCase const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "time-out " << c.timeoutMs << ", signal after " << c.signalAfterMs);
        Emitter emitter;
        if (c.signalAfterMs >= 0) {
            emitter.emitLater(c.signalAfterMs);
        }
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(qWaitForSignalWhileProcessingEvents(emitter, SIGNAL(fired()), c.timeoutMs),
                  c.timedOut);
        EXPECT_GE(clock.elapsed(), c.minMs);
        EXPECT_LT(clock.elapsed(), c.maxMs);
    }
}

TEST(NestedWait, ASignalThatDoesNotExistDoesNotWaitForever)
{
    Emitter emitter;
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(qWaitForSignalWhileProcessingEvents(emitter, SIGNAL(noSuchSignal()), 0));
    EXPECT_LT(clock.elapsed(), 1000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "eventloopwaits_test.moc"
