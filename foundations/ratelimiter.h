#pragma once

#include "vectorxd.h"

#include <algorithm>

namespace fundamentals {

// Limits the change of a signal per step, element by element, with separate
// limits for rising and falling. The output follows the input exactly while
// the input moves no faster than the limits.
template <typename T>
class RateLimiter
{
    using E = detail::Elements<T>;

public:
    // Rates are in units per second; period is the step length in seconds.
    RateLimiter(T const& initial, T const& maxDecreaseRate, T const& maxIncreaseRate, double period)
        : value(initial), previousValue(initial), maxDecreasePerStep(maxDecreaseRate * period),
          maxIncreasePerStep(maxIncreaseRate * period), samplingPeriod(period)
    {}
    RateLimiter(RateLimiter const&) = default;
    RateLimiter& operator=(RateLimiter const&) = default;
    virtual ~RateLimiter() = default;

    T update(T const& input)
    {
        previousValue = value;
        for (unsigned int i = 0; i < E::count; ++i) {
            auto const current = E::at(previousValue, i);
            auto const floor = std::max(E::at(input, i), current - E::at(maxDecreasePerStep, i));
            E::at(value, i) = std::min(current + E::at(maxIncreasePerStep, i), floor);
        }
        return value;
    }

    T value;
    T previousValue;
    T maxDecreasePerStep;  // largest fall per step (non-negative)
    T maxIncreasePerStep;  // largest rise per step (non-negative)
    double samplingPeriod; // seconds
};

} // namespace fundamentals
