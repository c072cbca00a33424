#pragma once

#include "forceframe.h"

namespace UR {

// The tool (TCP) frame: always active, `rotation` the orientation of the
// frame pose of the last update; the wrench, already in tool axes, is
// filtered as it comes.
class ToolForceFrame : public ForceFrame
{
public:
    ToolForceFrame() = default;
    ~ToolForceFrame() override = default;

    // tcpOrientation is not used.
    void update(Vector6dDbl const& wrench, Eigen::AngleAxis<double> const& tcpOrientation,
                URPose const& framePose) override;
};

} // namespace UR
