#pragma once

#include "vectorxd.h"

namespace fundamentals {

// Closed interval [min, max] (min <= max expected). For a VectorXd every
// operation works element by element.
template <typename T>
class Range
{
public:
    Range() : min(detail::zeroValue<T>()), max(detail::zeroValue<T>()) {}
    Range(T const& lower, T const& upper) : min(lower), max(upper) {}
    Range(Range const&) = default;
    Range& operator=(Range const&) = default;
    virtual ~Range() = default;

    // The smaller of max and (the larger of x and min).
    T clamp(T const& x) const
    {
        T const lower = (x < min) ? min : x;
        return (max < lower) ? max : lower;
    }
    bool contains(T const& x) const { return min <= x && x <= max; }

    // Maps x from this range onto target and clamps the result into target.
    // A range with min == max must not be the source.
    T linearMap(T const& x, Range const& target) const
    {
        T const y = (x - min) / (max - min) * (target.max - target.min) + target.min;
        return target.clamp(y);
    }

    T min;
    T max;
};

template <typename U, unsigned int N>
class Range<VectorXd<U, N>>
{
public:
    using V = VectorXd<U, N>;
    Range() = default;
    Range(V const& lower, V const& upper) : min(lower), max(upper) {}
    Range(Range const&) = default;
    Range& operator=(Range const&) = default;
    virtual ~Range() = default;

    Range<U> element(unsigned int i) const { return Range<U>(min[i], max[i]); }

    V clamp(V const& x) const
    {
        V r;
        for (unsigned int i = 0; i < N; ++i) {
            r[i] = element(i).clamp(x[i]);
        }
        return r;
    }
    bool contains(V const& x) const
    {
        for (unsigned int i = 0; i < N; ++i) {
            if (!element(i).contains(x[i])) {
                return false;
            }
        }
        return true;
    }
    V linearMap(V const& x, Range const& target) const
    {
        V r;
        for (unsigned int i = 0; i < N; ++i) {
            r[i] = element(i).linearMap(x[i], target.element(i));
        }
        return r;
    }

    V min;
    V max;
};

} // namespace fundamentals
