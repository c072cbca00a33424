#pragma once

#include "forceframe.h"

namespace UR {

// The robot base frame: always active, `rotation` the identity; the wrench
// is turned from tool axes into base axes before it is filtered.
class BaseForceFrame : public ForceFrame
{
public:
    BaseForceFrame() = default;
    ~BaseForceFrame() override = default;

    // framePose is not used.
    void update(Vector6dDbl const& wrench, Eigen::AngleAxis<double> const& tcpOrientation,
                URPose const& framePose) override;
};

} // namespace UR
