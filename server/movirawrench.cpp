/*
 * Each test passes only when both the force and the torque magnitudes are strictly below that
 * test's pair of thresholds.
 */
#include "movirawrench.h"

bool MoviraWrench::isCloseToZero() const
{
    return forceMagnitude() < _closeToZeroForceThreshold &&
           torqueMagnitude() < _closeToZeroTorqueThreshold;
}

bool MoviraWrench::isWithinAcceptableRangeToStart() const
{
    return forceMagnitude() < _acceptableToStartForceThreshold &&
           torqueMagnitude() < _acceptableToStartTorqueThreshold;
}
