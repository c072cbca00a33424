#pragma once

namespace ElemWise {

// True as soon as one of the count values is strictly greater than zero
// (NaN is not); false for count 0.
template <typename T>
bool areAnyElementsGreaterThanZero(T const* values, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i) {
        if (values[i] > T(0)) {
            return true;
        }
    }
    return false;
}

} // namespace ElemWise
