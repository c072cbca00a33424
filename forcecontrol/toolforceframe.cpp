/*
 * Keeps the frame pose's orientation as rotation and passes the wrench unchanged to the filter.
 */
#include "toolforceframe.h"

namespace UR {

void ToolForceFrame::update(Vector6dDbl const& wrench, Eigen::AngleAxis<double> const&,
                            URPose const& framePose)
{
    rotation = framePose.angleAxis();
    wrenchFilter.filter(wrench);
}

} // namespace UR
