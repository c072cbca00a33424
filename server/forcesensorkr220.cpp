/*
 * Model 2's dead zones; the six frame numbers pass through in stream order, and no complete frame
 * gives an empty vector.
 */
#include "forcesensorkr220.h"

const double ForceSensorKR220::__forceDeadzone = 4.0;
const double ForceSensorKR220::__torqueDeadzone = 0.4;

std::vector<double> ForceSensorKR220::readSensor()
{
    Frame g;
    if (!readLastFrame(g)) {
        return {};
    }
    return {g[0], g[1], g[2], g[3], g[4], g[5]};
}
