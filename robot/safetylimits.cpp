/*
 * Holds one safety mode's limits, all zeroed at construction. Copy construction copies every
 * member, but assignment and comparison look only at the five joint-limit vectors.
 */
#include "safetylimits.h"

namespace UR {

const double SafetyLimits::__urJointSpeedLimitsBuffer = 0.2;

SafetyLimits::SafetyLimits()
{
    // The members have no default initialisers, so without this call the scalars would start
    // indeterminate.
    initializeSafetyLimits();
}

SafetyLimits& SafetyLimits::operator=(SafetyLimits const& other)
{
    if (this != &other) {
        // Unlike the defaulted copy constructor, assignment leaves planes and scalars as they
        // were.
        maxJointSpeed = other.maxJointSpeed;
        minJointPosition = other.minJointPosition;
        maxJointPosition = other.maxJointPosition;
        minJointRevolutions = other.minJointRevolutions;
        maxJointRevolutions = other.maxJointRevolutions;
    }
    return *this;
}

void SafetyLimits::initializeSafetyLimits()
{
    planes = {};
    tcpOrientationVector = {};
    maxTcpSpeed = 0.0;
    maxForce = 0.0;
    maxPower = 0.0;
    maxMomentum = 0.0;
    maxStoppingDistance = 0.0;
    maxStoppingTime = 0.0;
    maxElbowSpeed = 0.0;
    maxElbowForce = 0.0;
    tcpOrientationDeviation = 0.0;
    maxJointSpeed = {};
    minJointPosition = {};
    maxJointPosition = {};
    minJointRevolutions = {};
    maxJointRevolutions = {};
}

bool SafetyLimits::operator==(SafetyLimits const& other) const
{
    return maxJointSpeed == other.maxJointSpeed && minJointPosition == other.minJointPosition &&
           maxJointPosition == other.maxJointPosition &&
           minJointRevolutions == other.minJointRevolutions &&
           maxJointRevolutions == other.maxJointRevolutions;
}

} // namespace UR
