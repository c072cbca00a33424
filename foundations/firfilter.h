#pragma once

#include "vectorxd.h"

namespace fundamentals {

// Finite-impulse-response filter over the last N inputs. The tap weights are
// normalised to sum 1 at construction (they must not sum to zero). Tap 0
// weighs the newest input, tap 1 the one before, and so on. The input ring is
// written from its end backwards.
template <typename T, unsigned int N>
class FIRFilter
{
    static_assert(N > 0, "a FIR filter needs at least one tap");

public:
    FIRFilter(VectorXd<double, N> const& taps, T const& initial = detail::zeroValue<T>())
        : value(initial), previousValue(initial), samples(), index(0), coefficients(taps)
    {
        double sum = 0.0;
        for (unsigned int k = 0; k < N; ++k) {
            sum += coefficients[k];
        }
        for (unsigned int k = 0; k < N; ++k) {
            coefficients[k] /= sum;
        }
        reset(initial);
    }
    FIRFilter(FIRFilter const&) = default;
    FIRFilter& operator=(FIRFilter const&) = default;
    virtual ~FIRFilter() = default;

    // Fills the whole history with x, as if x had always been the input.
    void reset(T const& x)
    {
        value = x;
        previousValue = x;
        for (unsigned int k = 0; k < N; ++k) {
            samples[k] = x;
        }
        index = 0;
    }

    T filter(T const& input)
    {
        previousValue = value;
        index = (index + 1) % N;
        unsigned int const newest = N - 1 - index;
        samples[newest] = input;
        T sum = samples[newest] * coefficients[0];
        for (unsigned int k = 1; k < N; ++k) {
            sum += samples[(newest + k) % N] * coefficients[k];
        }
        value = sum;
        return value;
    }

    T value;
    T previousValue;
    VectorXd<T, N> samples;
    unsigned int index; // ring position, 0 to N-1
    VectorXd<double, N> coefficients;
};

} // namespace fundamentals
