#pragma once

#include "exponentialfilter.h"
#include "urpose.h"
#include "vectorxd.h"

#include <Eigen/Geometry>

namespace UR {

// The coordinate frame in which the force node expresses and filters the
// measured wrench and runs its control law: the robot base frame, the tool
// (TCP) frame or the motion frame (x along the TCP's motion). A frame keeps a
// first-order low-pass copy of the wrench in its own axes, says whether it is
// currently defined (`active`), and converts poses and pose differences
// between its axes and the base axes.
//
// `rotation` is the orientation of the frame's axes in the base frame: its
// matrix maps frame coordinates to base coordinates, its columns are the
// frame's axes in base coordinates.
//
// Every operation works on fixed-size values and allocates nothing.
class ForceFrame
{
public:
    using Vector6dDbl = fundamentals::VectorXd<double, 6u>;

    // Weight of the old value in the wrench filter.
    static constexpr double __wrenchFilterAlpha = 0.8;

    ForceFrame();
    virtual ~ForceFrame();

    // One step of the frame with the wrench in tool axes, the orientation of
    // the actual TCP pose and the frame pose (the actual TCP pose for the
    // tool frame, the node's target pose for the motion frame).
    virtual void update(Vector6dDbl const& wrench, Eigen::AngleAxis<double> const& tcpOrientation,
                        URPose const& framePose) = 0;
    // Clears the wrench filter; `active` and `rotation` stay.
    virtual void reset(URPose const& pose);

    // The filtered wrench in frame axes (N, N m).
    Vector6dDbl& filteredWrench();
    // Its change in the last update.
    Vector6dDbl filteredWrenchChange();

    // A pose or pose difference given in frame axes, in base axes:
    // position R p, orientation R Rp R^T.
    URPose toBase(URPose const& pose);
    // The reverse of toBase.
    URPose toForce(URPose const& pose);

    // A copy of the wrench with force and torque each turned by the rotation.
    static Vector6dDbl rotateWrench(Eigen::AngleAxis<double> const& rotation,
                                    Vector6dDbl const& wrench);

    bool active;
    Eigen::AngleAxis<double> rotation;
    fundamentals::ExponentialFilter<Vector6dDbl> wrenchFilter;

protected:
    ForceFrame(ForceFrame const&) = default;
    ForceFrame& operator=(ForceFrame const&) = default;
};

} // namespace UR
