/*
 * Holds what every force frame shares: the low-pass wrench filter with its reset and readings, and
 * the conversion of poses between frame and base axes through `rotation`.
 */
#include "forceframe.h"

#include "eigenhelper.h"

namespace UR {

// A zero angle about x is the identity rotation, so a new frame leaves poses and wrenches
// unchanged until a subclass sets `rotation`.
ForceFrame::ForceFrame()
    : active(true), rotation(0.0, Eigen::Vector3d::UnitX()), wrenchFilter(__wrenchFilterAlpha)
{}

ForceFrame::~ForceFrame() = default;

void ForceFrame::reset(URPose const&)
{
    wrenchFilter.reset(Vector6dDbl());
}

ForceFrame::Vector6dDbl& ForceFrame::filteredWrench()
{
    return wrenchFilter.value;
}

ForceFrame::Vector6dDbl ForceFrame::filteredWrenchChange()
{
    return wrenchFilter.value - wrenchFilter.previousValue;
}

URPose ForceFrame::toBase(URPose const& pose)
{
    return pose.applyCoordinateTransformation(rotation);
}

URPose ForceFrame::toForce(URPose const& pose)
{
    // The inverse rotation is the same axis turned by the negated angle.
    return pose.applyCoordinateTransformation(
        Eigen::AngleAxis<double>(-rotation.angle(), rotation.axis()));
}

ForceFrame::Vector6dDbl ForceFrame::rotateWrench(Eigen::AngleAxis<double> const& rotation,
                                                 Vector6dDbl const& wrench)
{
    Vector6dDbl result = wrench;
    EigenHelper::rotateWrench(rotation, result.data());
    return result;
}

} // namespace UR
