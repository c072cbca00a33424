#pragma once

#include "safetylimits.h"
#include "vectorxd.h"

namespace UR {

// Joint-limit angles of one safety mode: whole turns times 2*pi plus the
// angle within the turn, per joint.
class SafetyLimitsInterpretor
{
public:
    explicit SafetyLimitsInterpretor(SafetyLimits const& limits);

    fundamentals::VectorXd<double, 6> jointMinimalLimits; // rad
    fundamentals::VectorXd<double, 6> jointMaximalLimits; // rad

    // Margin (rad, 3 degrees) by which the hand-guiding server moves every
    // joint limit inward.
    static const double __jointLimitsBuffer;
};

} // namespace UR
