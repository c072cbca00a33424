#pragma once

#include "vectorxd.h"

#include <cmath>

namespace fundamentals {

// Dead zone, element by element: magnitudes below threshold become zero,
// magnitudes from limit on pass unchanged, and the ramp between maps
// [threshold, limit] continuously onto [0, limit]. With limit at the largest
// double the ramp is a plain shift toward zero by threshold.
template <typename T>
class Deadband
{
    using E = detail::Elements<T>;
    using S = typename E::Scalar;

public:
    Deadband(T const& lowerThreshold, T const& upperLimit)
        : threshold(lowerThreshold), limit(upperLimit), gain(lowerThreshold)
    {
        for (unsigned int i = 0; i < E::count; ++i) {
            S const width = E::at(limit, i) - E::at(threshold, i);
            E::at(gain, i) = width > S(0) ? E::at(threshold, i) / width : S(0);
        }
    }
    Deadband(Deadband const&) = default;
    Deadband& operator=(Deadband const&) = default;
    virtual ~Deadband() = default;

    T apply(T const& x) const
    {
        T result(x);
        for (unsigned int i = 0; i < E::count; ++i) {
            E::at(result, i) =
                applyElement(E::at(x, i), E::at(threshold, i), E::at(limit, i), E::at(gain, i));
        }
        return result;
    }

    T threshold;
    T limit;
    T gain; // stretch of the ramp, threshold / (limit - threshold)

private:
    static S applyElement(S x, S t, S l, S g)
    {
        S const a = std::abs(x);
        if (a < t) {
            return S(0);
        }
        if (a < l) {
            S const sign = x > S(0) ? S(1) : (x < S(0) ? S(-1) : S(0));
            return sign * (a - t) * (S(1) + g);
        }
        return x;
    }
};

} // namespace fundamentals
