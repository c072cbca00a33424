#pragma once

#include "inverse6r_sol_type.h"
#include "rangewithgaps.h"
#include "screw.h"
#include "vectorxd.h"

#include <array>

namespace UR {

class URPose;

// Closed-form inverse kinematics of the six-joint arm with its nominal DH
// model: twists (pi/2, 0, 0, pi/2, -pi/2, 0), a1 = a4 = a5 = a6 = 0 and
// d2 = d3 = 0. Only a2 = a[1], a3 = a[2], d1 = d[0], d4 = d[3], d5 = d[4] and
// d6 = d[5] are read. The DH link transform is a rotation about z by theta, a
// translation d along z, a translation a along x and a rotation about x by
// alpha.
//
// A target T is a 4 x 4 homogeneous transform of the flange in the base
// frame, 16 doubles in row order (only the first twelve are read). Up to
// eight solutions arise, one per (base, wrist, elbow) branch; each is brought
// into the joint limits [lower, upper] by whole turns and dropped when that
// is impossible. No solution holds a NaN or an infinite joint.
//
// Every operation is static and reentrant. Apart from the branch lists of
// Inverse6RSolType records they allocate nothing; the branch records are
// written in place, reusing the storage the records already have.
class Kinematics6R
{
public:
    using Vector6 = fundamentals::VectorXd<double, 6>;

    enum InverseObjective
    {
        ReachableZRanges = 0,
        JointSolutions = 1
    };

    // Moves each joint of q by whole turns into [lower, upper]. A joint that
    // cannot be moved in is clamped to the limit it lies beyond and fails;
    // without continueAfterFailure the walk stops there. True when no joint
    // failed. A NaN joint is left as it is and counts as inside.
    static bool remapJointsInsideJointLimits(Vector6 const& lower, Vector6 const& upper,
                                             Eigen::Vector6d& q, bool continueAfterFailure);

    // With JointSolutions: writes the solutions of the branches that
    // selection names (in the order base, wrist, elbow of its lists) into
    // qSols (8 x 6 doubles) and their branch records into solTypes, and
    // returns their number; slots beyond it are not touched. Indices other
    // than 0 and 1 are skipped and never more than eight solutions are
    // written. With ReachableZRanges: adds to zRanges the heights of the
    // target at which joint 3 can stay inside its limits and returns 0. Any
    // other objective computes nothing and returns 0.
    static int inverseNotCalibratedOrReachableZRanges(
        Vector6 const& a, Vector6 const& d, Vector6 const& lower, Vector6 const& upper,
        double const* T, InverseObjective objective, Inverse6RSolType const& selection,
        double* qSols, fundamentals::RangeWithGaps<double>& zRanges,
        std::array<Inverse6RSolType, 8>& solTypes, double q6Des);

    // The solutions of the selected branches (0 to 8).
    static int inverseNotCalibrated(Vector6 const& a, Vector6 const& d, Vector6 const& lower,
                                    Vector6 const& upper, double const* T,
                                    Inverse6RSolType const& selection, double* qSols,
                                    std::array<Inverse6RSolType, 8>& solTypes, double q6Des);

    // The solution nearest to qNear (distance per joint taken modulo 2 pi),
    // written to qOut with each joint at its whole-turn value inside the
    // limits that is nearest to qNear; its branches go to solType. Returns 2
    // when every joint of qOut is within pi/2 of qNear, 1 otherwise, and 0
    // (qOut and solType untouched) when there is no solution or qNear is not
    // finite.
    static int inverseQNearNotCalibrated(Vector6 const& a, Vector6 const& d, Vector6 const& lower,
                                         Vector6 const& upper, double const* T, double const* qNear,
                                         double* qOut, Inverse6RSolType& solType, double q6Des);

    // The heights at which the pose's orientation and horizontal position are
    // reachable with joint 3 inside its limits (other joints' limits are not
    // tested), over the selected base and wrist branches.
    static fundamentals::RangeWithGaps<double>
    reachableZRanges(Vector6 const& a, Vector6 const& d, Vector6 const& lower, Vector6 const& upper,
                     URPose const& pose, Inverse6RSolType const& selection);
};

} // namespace UR
