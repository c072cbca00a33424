#include "screw.h"

#include "mathutils.h"

#include <cmath>

namespace Eigen {

namespace {

constexpr double kPowersOfTen[10] = {1.0,      10.0,      100.0,      1000.0,      10000.0,
                                     100000.0, 1000000.0, 10000000.0, 100000000.0, 1000000000.0};

} // namespace

Vector6d Vector6d::limitDecimalPlaces(unsigned char n) const
{
    Vector6d result;
    if (n == 0) {
        for (Index i = 0; i < 6; ++i) {
            result[i] = std::round(coeff(i));
        }
        return result;
    }
    double const f =
        n <= 9 ? kPowersOfTen[n]
               : mathutils::tenToPower(static_cast<unsigned char>(n - 9)) * kPowersOfTen[9];
    for (Index i = 0; i < 6; ++i) {
        double const x = coeff(i);
        double const scaled = x * f;
        // A magnitude too large to scale has no digits at that place anyway:
        // keep it rather than turn it into infinity.
        result[i] = std::isinf(scaled) ? x : std::round(scaled) / f;
    }
    return result;
}

} // namespace Eigen
