#pragma once

#include "vectorxd.h"

namespace fundamentals {

// Extent of a box along x, y and z (m), element by element; zero by default.
// A type of its own so that conversions can tell it from other triples.
class Dimensions3d : public VectorXd<double, 3u>
{
public:
    using VectorXd<double, 3u>::VectorXd;
    Dimensions3d() = default;
    explicit Dimensions3d(VectorXd<double, 3u> const& v) : VectorXd<double, 3u>(v) {}
};

} // namespace fundamentals
