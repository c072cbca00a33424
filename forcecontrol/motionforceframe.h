#pragma once

#include "forceframe.h"
#include "range.h"

namespace UR {

// The motion frame: its x axis follows the direction in which the filtered
// frame pose (the node's target TCP pose) moves. While that direction is not
// close to the tool z axis, the frame's z axis is the tool z axis made
// orthogonal to the motion; otherwise the frame keeps its previous y axis as
// well as it can.
//
// The frame is inactive after construction and after every reset, and
// becomes active in the first update in which the filtered position moves
// more than __minimumDisplacement; from then on it stays active until the
// next reset. An update that moves less keeps `rotation`; once the frame is
// active, the wrench filter still takes the wrench, turned into the kept
// frame, so that the filtered wrench follows the hand (it decays after a
// release) while the TCP creeps slowly.
class MotionForceFrame : public ForceFrame
{
public:
    // Weight of the old value in the position filter.
    static constexpr double __positionFilterAlpha = 0.8;
    // Least step of the filtered position (m) that defines the frame.
    static constexpr double __minimumDisplacement = 0.0001;
    // Dot products of the motion direction and the tool z axis for which the
    // tool z axis fixes the frame (the cosine of about 24.1 degrees).
    static fundamentals::Range<double> const __toolAndMotionAlignmentValidRange;

    MotionForceFrame();
    ~MotionForceFrame() override = default;

    void update(Vector6dDbl const& wrench, Eigen::AngleAxis<double> const& tcpOrientation,
                URPose const& framePose) override;
    // Clears the wrench filter, restarts the position filter at the pose's
    // position, takes the pose's orientation as the previous orientation and
    // makes the frame inactive; `rotation` stays.
    void reset(URPose const& pose) override;

    Eigen::AngleAxis<double> previousRotation;
    fundamentals::ExponentialFilter<fundamentals::Vector3d<double>> positionFilter;

private:
    // One wrench filter step with the tool-axes wrench turned into the axes
    // of `rotation`.
    void filterWrenchInFrame(Vector6dDbl const& wrench,
                             Eigen::AngleAxis<double> const& tcpOrientation);
};

} // namespace UR
