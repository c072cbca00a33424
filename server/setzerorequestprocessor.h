#pragma once

#include "screw.h"

#include <QObject>
#include <QTimer>

#include <cstdint>

// Decides whether a zeroing of the force sensor worked, by watching the
// wrench the server receives: success once the wrench has been near zero
// (force norm below 5 N and torque norm below 0.5 Nm, both strict) at six
// polls in a row, every 10 ms, within one second of the request; failure at
// the first poll after that second.
//
// A verdict needs evidence: a request whose zeroing order could not be sent
// fails at its first poll, and success needs at least one new sample of the
// wrench during the request (the server calls noteNewSample() whenever it
// stores one). A stale wrench that happens to be small, from a stream that
// has stopped, gives a failure when the second has passed.
//
// A request made while one runs restarts the polls and the second; the
// earlier request gets no verdict of its own: one verdict per uninterrupted
// request.
//
// The timers are children named "pollTimer" and "deadlineTimer".
class SetZeroRequestProcessor : public QObject
{
    Q_OBJECT

public:
    // `watched` is read at each poll; it must outlive the processor.
    explicit SetZeroRequestProcessor(Eigen::Wrench const& watched, QObject* parent = nullptr);

    // Starts a request, or restarts the running one. `orderSent` false: the
    // zeroing order did not reach the sensor, and the request fails at its
    // first poll.
    void processRequest(bool orderSent = true);
    // Stops the running request without a verdict.
    void stop();
    bool isRunning() const;

    static constexpr int __pollIntervalMs = 10;
    static constexpr int __deadlineMs = 1000;
    // Polls near zero in a row needed for success: more than this many.
    static constexpr std::uint8_t __nearZeroPollsBeforeSuccess = 5;

public slots:
    // The watched wrench has just been written with a new sample.
    void noteNewSample();

signals:
    void sensorZeroed();
    void sensorZeroFailed();

private slots:
    void onTimerTimeout();

private:
    Eigen::Wrench const& watched;
    QTimer pollTimer;
    QTimer deadlineTimer;
    std::uint8_t nearZeroCount = 0;
    bool orderSent = true;
    bool sampleSeen = false;
};
