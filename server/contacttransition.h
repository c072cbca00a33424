#pragma once

#include "modegains.h"
#include "ratelimiter.h"
#include "vectorxd.h"

// Blend between the contact gains and the free-space gains. The blend factor
// s is 0 for contact and 1 for free space; one update() per control step
// moves s toward its target through a rate limiter: contact on takes effect
// at once (s may fall by dt / 0.0001 per step), contact off ramps back over
// 0.2 s (s rises by dt / 0.2 per step). The gains are off * s + on * (1 - s);
// the servo gain is that blend rounded to a whole number, halves away from
// zero. Built in free space, with one update already run.
class ContactTransition
{
public:
    static constexpr double __transitionFactorTargetContactOn = 0.0;
    static constexpr double __transitionFactorTargetContactOff = 1.0;
    static constexpr double __transitionPeriodContactOn = 0.0001; // s
    static constexpr double __transitionPeriodContactOff = 0.2;   // s

    // dt: the control period (s).
    explicit ContactTransition(double dt);
    ContactTransition(ContactTransition const&) = default;
    ContactTransition& operator=(ContactTransition const&) = default;
    virtual ~ContactTransition() = default;

    void contactOn() { transitionFactorTarget = __transitionFactorTargetContactOn; }
    void contactOff() { transitionFactorTarget = __transitionFactorTargetContactOff; }
    // One blend step.
    void update();

    // (force gain x 3, torque gain x 3) of the last step.
    fundamentals::VectorXd<double, 6> const& wrenchVelocityGains() const { return gains; }
    double servojGain() const { return currentServojGain; }
    // The blend factor s and its target.
    double blendFactor() const { return transitionFactor.value; }
    double blendFactorTarget() const { return transitionFactorTarget; }

    ContactOnGains onGains;
    ContactOffGains offGains;

private:
    fundamentals::VectorXd<double, 6> gains;
    double transitionFactorTarget = __transitionFactorTargetContactOff;
    double currentServojGain = 0.0;
    fundamentals::RateLimiter<double> transitionFactor;
};
