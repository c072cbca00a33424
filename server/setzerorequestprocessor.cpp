/*
 * Runs one zeroing check at a time on two timers. The repeating poll timer drives
 * onTimerTimeout(), and the single-shot deadline timer is only asked whether it is still running.
 * Running means that the poll timer is active, so noteNewSample() counts a sample only during a
 * request.
 */
#include "setzerorequestprocessor.h"

#include "movirawrench.h"

SetZeroRequestProcessor::SetZeroRequestProcessor(Eigen::Wrench const& watched, QObject* parent)
    : QObject(parent), watched(watched), pollTimer(this), deadlineTimer(this)
{
    pollTimer.setObjectName(QStringLiteral("pollTimer"));
    pollTimer.setInterval(__pollIntervalMs);
    pollTimer.setSingleShot(false);
    pollTimer.setTimerType(Qt::PreciseTimer);
    deadlineTimer.setObjectName(QStringLiteral("deadlineTimer"));
    deadlineTimer.setInterval(__deadlineMs);
    deadlineTimer.setSingleShot(true);
    deadlineTimer.setTimerType(Qt::PreciseTimer);
}

void SetZeroRequestProcessor::processRequest(bool sent)
{
    nearZeroCount = 0;
    orderSent = sent;
    sampleSeen = false;
    // UniqueConnection keeps a restart from adding a second connection, which would otherwise run
    // each poll twice.
    connect(&pollTimer, &QTimer::timeout, this, &SetZeroRequestProcessor::onTimerTimeout,
            Qt::UniqueConnection);
    pollTimer.start();
    deadlineTimer.start();
}

void SetZeroRequestProcessor::stop()
{
    pollTimer.stop();
    disconnect(&pollTimer, &QTimer::timeout, this, &SetZeroRequestProcessor::onTimerTimeout);
    deadlineTimer.stop();
}

bool SetZeroRequestProcessor::isRunning() const
{
    return pollTimer.isActive();
}

void SetZeroRequestProcessor::noteNewSample()
{
    if (isRunning()) {
        sampleSeen = true;
    }
}

void SetZeroRequestProcessor::onTimerTimeout()
{
    // Once the single-shot deadline has fired, that timer is inactive, so the next poll gives the
    // failure.
    if (!orderSent || !deadlineTimer.isActive()) {
        stop();
        emit sensorZeroFailed();
        return;
    }
    if (!MoviraWrench(watched).isCloseToZero()) {
        nearZeroCount = 0;
        return;
    }
    // The count stops at 6, so the uint8_t never wraps; the sixth near-zero poll in a row is the
    // first one that can succeed.
    if (nearZeroCount <= __nearZeroPollsBeforeSuccess) {
        ++nearZeroCount;
    }
    if (nearZeroCount > __nearZeroPollsBeforeSuccess && sampleSeen) {
        stop();
        emit sensorZeroed();
    }
}
