#pragma once

#include <Eigen/Core>

namespace mathutils {

// 10 to the power n. Built from exact products, so the result is exact up to
// 10^22 (the largest power of ten a double holds exactly).
constexpr double tenToPower(unsigned char n)
{
    switch (n) {
    case 0:
        return 1.0;
    case 1:
        return 10.0;
    case 2:
        return 100.0;
    case 3:
        return 1000.0;
    default:
        return tenToPower(static_cast<unsigned char>(n - 3)) * 10.0 * 10.0 * 10.0;
    }
}

namespace detail {

template <typename Derived>
void saturateInPlace(Eigen::MatrixBase<Derived>& block, double maxMagnitude)
{
    // A negative limit would flip the direction; no magnitude is below zero.
    double const limit = maxMagnitude < 0.0 ? 0.0 : maxMagnitude;
    double const n = block.norm();
    if (n > limit) {
        block *= limit / n;
    }
}

} // namespace detail

// Caps the Euclidean norm of the elements at maxMagnitude, keeping their
// direction; a smaller norm is left alone. The elements are changed in place
// and the same object or view is returned.
template <typename Derived>
Derived& saturateMagnitude(Eigen::MatrixBase<Derived>& block, double maxMagnitude)
{
    detail::saturateInPlace(block, maxMagnitude);
    return block.derived();
}

// The same for a view handed over as a temporary, such as twist.velocity():
// the view writes through to the elements it shows, and a copy of the view
// (showing the same elements) is returned.
template <typename Derived>
Derived saturateMagnitude(Eigen::MatrixBase<Derived>&& block, double maxMagnitude)
{
    detail::saturateInPlace(block, maxMagnitude);
    return block.derived();
}

} // namespace mathutils
