/*
 * Keeps a force frame whose x axis follows the TCP's direction of travel. Each update low-pass
 * filters the frame pose's position and takes the filtered step as the motion direction. When that
 * step is long enough, it builds a rotation from that direction and an approximate second axis,
 * then filters the wrench expressed in the new frame. previousRotation carries the last
 * orientation between calls; reset puts the filter and that reference back on a given pose and
 * makes the frame inactive.
 */
#include "motionforceframe.h"

#include "eigenhelper.h"

namespace UR {

fundamentals::Range<double> const MotionForceFrame::__toolAndMotionAlignmentValidRange(
    -0.9128442572523419, 0.9128442572523419);

MotionForceFrame::MotionForceFrame()
    : previousRotation(0.0, Eigen::Vector3d::UnitX()), positionFilter(__positionFilterAlpha)
{
    // The frame stays inactive until a filtered step longer than __minimumDisplacement is seen.
    active = false;
}

void MotionForceFrame::update(Vector6dDbl const& wrench,
                              Eigen::AngleAxis<double> const& tcpOrientation,
                              URPose const& framePose)
{
    positionFilter.filter(fundamentals::Vector3d<double>(framePose[0], framePose[1], framePose[2]));
    // Column 2 of the pose's rotation matrix is the tool's z axis in base coordinates.
    Eigen::Vector3d const zTool = framePose.angleAxis().toRotationMatrix().col(2);
    Eigen::Vector3d const d(positionFilter.value[0] - positionFilter.previousValue[0],
                            positionFilter.value[1] - positionFilter.previousValue[1],
                            positionFilter.value[2] - positionFilter.previousValue[2]);
    double const n = d.norm();
    if (!(n > __minimumDisplacement)) {
        // Too slow to tell a direction: the frame keeps its axes. An active
        // frame still follows the wrench, so that a release is seen.
        if (active) {
            filterWrenchInFrame(wrench, tcpOrientation);
        }
        return;
    }
    Eigen::Vector3d const x = d / n;
    // c is the cosine between the motion and the tool's z axis. Inside the valid range z serves as
    // the approximate axis; outside it z lies close to x, so the previous frame's y axis is used
    // instead.
    double const c = x.dot(zTool);
    // The helpers return the frame's axes as the columns of the matrix, which
    // is therefore the frame-to-base rotation itself.
    Eigen::Matrix3dRowMajor const axes =
        __toolAndMotionAlignmentValidRange.contains(c)
            ? EigenHelper::rotationMatrixFromExactXApproxZ(x, zTool)
            : EigenHelper::rotationMatrixFromExactXApproxY(
                  x, previousRotation.toRotationMatrix().col(1));
    rotation = EigenHelper::angleAxisFromQuaternion(EigenHelper::quaternionFromRotationMatrix(axes));
    active = true;
    previousRotation = rotation;
    filterWrenchInFrame(wrench, tcpOrientation);
}

void MotionForceFrame::filterWrenchInFrame(Vector6dDbl const& wrench,
                                           Eigen::AngleAxis<double> const& tcpOrientation)
{
    // The conjugated frame rotation times the TCP orientation is the relative rotation from TCP
    // axes to frame axes, which rotateWrench applies before filtering.
    Eigen::Quaterniond const relative = EigenHelper::quaternionFromAngleAxis(rotation).conjugate() *
                                        EigenHelper::quaternionFromAngleAxis(tcpOrientation);
    wrenchFilter.filter(rotateWrench(EigenHelper::angleAxisFromQuaternion(relative), wrench));
}

void MotionForceFrame::reset(URPose const& pose)
{
    ForceFrame::reset(pose);
    // The pose's orientation becomes the fallback y reference, so the first frame built after a
    // reset borrows its y axis from this pose.
    previousRotation = pose.angleAxis();
    active = false;
    positionFilter.reset(fundamentals::Vector3d<double>(pose[0], pose[1], pose[2]));
}

} // namespace UR
