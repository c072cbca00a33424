#pragma once

#include "vectorxd.h"

namespace fundamentals {

// First-order low-pass: value = alpha * value + (1 - alpha) * input. A larger
// alpha (0 to 1) responds more slowly; 0 passes the input through, 1 freezes
// the output. The change of the last step is value - previousValue.
template <typename T>
class ExponentialFilter
{
public:
    explicit ExponentialFilter(double weight, T const& initial = detail::zeroValue<T>())
        : value(initial), previousValue(initial), alpha(weight)
    {}
    ExponentialFilter(ExponentialFilter const&) = default;
    ExponentialFilter& operator=(ExponentialFilter const&) = default;
    virtual ~ExponentialFilter() = default;

    void reset(T const& x)
    {
        value = x;
        previousValue = x;
    }

    T filter(T const& input)
    {
        previousValue = value;
        value = alpha * previousValue + (1.0 - alpha) * input;
        return value;
    }

    T value;
    T previousValue;
    double alpha; // weight of the previous output
};

} // namespace fundamentals
