#include "safetylimitsinterpretor.h"

#include "mathutils.h"

namespace UR {

const double SafetyLimitsInterpretor::__jointLimitsBuffer = 0.05235987755982988;

namespace {
using mathutils::twoPi;

// The product is rounded to a double before the addition: the build uses
// ISO C++ mode (no contraction into a fused multiply-add) and SSE arithmetic.
double turnsToAngle(int turns, double angleWithinTurn)
{
    double const product = static_cast<double>(turns) * twoPi;
    return product + angleWithinTurn;
}
} // namespace

SafetyLimitsInterpretor::SafetyLimitsInterpretor(SafetyLimits const& limits)
{
    for (unsigned int i = 0; i < 6; ++i) {
        jointMinimalLimits[i] =
            turnsToAngle(limits.minJointRevolutions[i], limits.minJointPosition[i]);
        jointMaximalLimits[i] =
            turnsToAngle(limits.maxJointRevolutions[i], limits.maxJointPosition[i]);
    }
}

} // namespace UR
