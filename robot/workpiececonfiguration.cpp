/*
 * Default-constructs the tool spheres and starts both tool-direction angles at zero.
 */
#include "workpiececonfiguration.h"

namespace UR {

WorkpieceConfiguration::WorkpieceConfiguration()
    : toolSpheres(), toolDirectionInclination(0.0), toolDirectionAzimuth(0.0)
{}

} // namespace UR
