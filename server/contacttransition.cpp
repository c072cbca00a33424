/*
 * Blends the contact and free-space gains once per control step from a rate-limited factor;
 * construction starts the factor at the free-space target and runs one step, so the gains are set
 * before the first control step.
 */
#include "contacttransition.h"

#include <cmath>

ContactTransition::ContactTransition(double dt)
    : transitionFactor(__transitionFactorTargetContactOff, 1.0 / __transitionPeriodContactOn,
                       1.0 / __transitionPeriodContactOff, dt)
{
    update();
}

void ContactTransition::update()
{
    // With off force gain 2, on gain 4 and s 0.5: 2 × 0.5 + 4 × 0.5 = 3.
    double const s = transitionFactor.update(transitionFactorTarget);
    double const forceGain = offGains.forceGain * s + onGains.forceGain * (1.0 - s);
    double const torqueGain = offGains.torqueGain * s + onGains.torqueGain * (1.0 - s);
    // std::round takes halves away from zero.
    currentServojGain = std::round(static_cast<double>(offGains.servojGain) * s +
                                   static_cast<double>(onGains.servojGain) * (1.0 - s));
    // The first three entries take the force gain, the last three the torque gain.
    for (unsigned int i = 0; i < 3u; ++i) {
        gains[i] = forceGain;
        gains[i + 3u] = torqueGain;
    }
}
