#pragma once

#include "vectorxd.h"

namespace UR {

// Place for the safety configuration's [WorkpieceConfiguration] section.
// The reader does not fill it and nothing reads it.
class WorkpieceConfiguration
{
public:
    WorkpieceConfiguration();

    // The toolSpheres entry: three spheres of four numbers each.
    fundamentals::VectorXd<fundamentals::VectorXd<double, 4>, 3> toolSpheres;
    double toolDirectionInclination;
    double toolDirectionAzimuth;
};

} // namespace UR
