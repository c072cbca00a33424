#pragma once

#include "flangekinematics.h"

#include <array>
#include <string>
#include <vector>

namespace demo {

// One sample of the run's trace.
struct TraceSample
{
    double time = 0.0;                // s since the run began
    std::array<double, 6> wrench{};   // applied at the sensor: N, N m
    std::array<double, 6> streamed{}; // the driver's latest stream line (63351)
    std::array<double, 6> q{};        // joint positions, rad
    FlangePose flange;
    int state = -1; // the server's STATE from its status line, -1 before one
};

// The joint limits the server said it uses (from its log), when known.
struct JointLimits
{
    bool known = false;
    std::array<double, 6> minimum{}; // rad
    std::array<double, 6> maximum{}; // rad
    std::array<double, 6> speed{};   // rad/s
};

// How the flange moved over one push, measured from the trace.
struct PushMotion
{
    int samples = 0;
    // Translation: in the flange frame as it was when the push began.
    Eigen::Vector3d displacement = Eigen::Vector3d::Zero(); // m
    double distance = 0.0;                                  // m
    double peakSpeed = 0.0;                                 // m/s
    // Rotation: axis in the flange frame at the start, angle in rad.
    Eigen::Vector3d rotationAxis = Eigen::Vector3d::Zero();
    double rotationAngle = 0.0;
    double peakAngularSpeed = 0.0; // rad/s
    // The largest change of any joint between two samples, per 8 ms servo
    // period, and the largest joint speed.
    double largestJointStepPerPeriod = 0.0; // rad
    double peakJointSpeed = 0.0;            // rad/s, any joint
    int jointOfPeakSpeed = -1;
    // Joints stayed within the server's joint limits and speeds (when known).
    bool withinPositionLimits = true;
    bool withinSpeedLimits = true;
};

// How far one push of the operator may carry the flange from where it was
// when the push began: the push ends at whichever of the two comes first
// (infinity leaves one out). A push bounded by the flange's way carries the
// arm as far in a slow build, whose waits are stretched, as in a fast one;
// one bounded by a time carried it out of reach there.
struct PushReach
{
    double distance = 0.05; // m
    double angle = 0.1;     // rad
};

// The share of `reach` the flange covered from `start` to `now`: the larger
// of the distance and the angle, each over its bound; 1 or more once the
// push has gone its way.
double reachCovered(FlangePose const& start, FlangePose const& now, PushReach const& reach);

// The motion over the samples whose time lies in [from, to]. Speeds are
// taken over spans of at least `speedSpan` seconds, so that the jitter of
// the sampling does not pass for speed.
PushMotion measurePush(std::vector<TraceSample> const& trace, double from, double to,
                       JointLimits const& limits, double speedSpan = 0.04);

// Reads the three limit lines the server logs when it sets its robot limits
// ("JointMinimalLimits:", "JointMaximalLimits:" in deg, "adjustedMaxJointSpeed:"
// in deg/s, six numbers each); the last complete set wins.
JointLimits limitsFromServerLog(std::string const& logText);

} // namespace demo
