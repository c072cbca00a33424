/*
 * Turns each tool-axis wrench into base axes and feeds it to the frame's low-pass filter.
 */
#include "baseforceframe.h"

namespace UR {

void BaseForceFrame::update(Vector6dDbl const& wrench,
                            Eigen::AngleAxis<double> const& tcpOrientation, URPose const&)
{
    wrenchFilter.filter(rotateWrench(tcpOrientation, wrench));
}

} // namespace UR
