/*
 * Model 1's dead zones, and its mapping of each last frame onto its axes; no complete frame gives
 * an empty vector.
 */
#include "forcesensorkr110.h"

const double ForceSensorKR110::__forceDeadzone = 4.0;
const double ForceSensorKR110::__torqueDeadzone = 0.4;

std::vector<double> ForceSensorKR110::readSensor()
{
    Frame g;
    if (!readLastFrame(g)) {
        return {};
    }
    return {g[1], -g[0], g[2], g[4], -g[3], g[5]};
}
