#pragma once

#include "vectorxd.h"

namespace fundamentals {

// A pose in a plane: x, y (m) and the heading about the plane's normal (rad),
// element by element; zero by default. A type of its own so that conversions
// can tell it from other triples.
class SimplePose2d : public VectorXd<double, 3u>
{
public:
    using VectorXd<double, 3u>::VectorXd;
    SimplePose2d() = default;
    explicit SimplePose2d(VectorXd<double, 3u> const& v) : VectorXd<double, 3u>(v) {}
};

} // namespace fundamentals
