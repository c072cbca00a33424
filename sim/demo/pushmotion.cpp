/*
 * Measures, from the run's trace, how the flange and the joints moved over one push, and reads the
 * server's joint limits from its log. measurePush() relies on limitsFromServerLog() to judge the
 * joint positions and speeds, and when the limits are not known both checks stay true.
 * reachCovered() is a separate measure that tells how far a push under way has gone relative to
 * its bounds.
 */
#include "pushmotion.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>

namespace demo {

namespace {

// This is the servo period of 8 ms; each joint step is scaled to it.
constexpr double kServoPeriod = 0.008;
// Relative margin for "at the limit", above the joint targets' resolution.
constexpr double kResolution = 1e-4;

// This is the angle of the relative rotation aᵀb, in [0, π], whatever its axis.
double angleBetween(Eigen::Matrix3d const& a, Eigen::Matrix3d const& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

} // namespace

double reachCovered(FlangePose const& start, FlangePose const& now, PushReach const& reach)
{
    // Each term is a share of its own bound, and the larger one wins. For example, 0.03 m out of
    // 0.05 m gives 0.6 and 0.02 rad out of 0.1 rad gives 0.2, so the result is 0.6. An infinite
    // bound makes its term 0.
    double const moved = (now.position - start.position).norm() / reach.distance;
    double const turned = angleBetween(start.rotation, now.rotation) / reach.angle;
    return std::max(moved, turned);
}

PushMotion measurePush(std::vector<TraceSample> const& trace, double from, double to,
                       JointLimits const& limits, double speedSpan)
{
    // Samples are kept by time in [from, to], with both ends included; the first and last samples
    // kept, in trace order, serve as the push's start and end.
    std::vector<TraceSample const*> in;
    for (auto const& s : trace) {
        if (s.time >= from && s.time <= to) {
            in.push_back(&s);
        }
    }
    PushMotion m;
    m.samples = static_cast<int>(in.size());
    // With fewer than two samples, only `samples` is set; every other field keeps its default, and
    // both limit checks stay true.
    if (in.size() < 2) {
        return m;
    }
    FlangePose const& start = in.front()->flange;
    FlangePose const& end = in.back()->flange;
    // Multiplying by the start rotation's transpose expresses the world displacement in the flange
    // frame as it was at the start.
    m.displacement = start.rotation.transpose() * (end.position - start.position);
    m.distance = m.displacement.norm();
    Eigen::AngleAxisd const turn(start.rotation.transpose() * end.rotation);
    m.rotationAngle = turn.angle();
    // The axis has no meaning at zero angle, so it is left as the zero vector.
    m.rotationAxis = m.rotationAngle > 0.0 ? turn.axis() : Eigen::Vector3d::Zero();

    double constexpr tolerance = 1e-9;
    std::size_t j = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        TraceSample const& s = *in[i];
        for (std::size_t k = 0; k < 6; ++k) {
            if (limits.known && (s.q[k] < limits.minimum[k] - tolerance ||
                                 s.q[k] > limits.maximum[k] + tolerance)) {
                m.withinPositionLimits = false;
            }
        }
        if (i > 0) {
            TraceSample const& p = *in[i - 1];
            double const dt = s.time - p.time;
            if (dt > 0.0) {
                for (std::size_t k = 0; k < 6; ++k) {
                    // A change is scaled to one servo period, and gaps shorter than a period are
                    // never scaled up. For example, 0.01 rad over 16 ms gives 0.005, and 0.003 rad
                    // over 4 ms stays 0.003.
                    double const step =
                        std::fabs(s.q[k] - p.q[k]) * kServoPeriod / std::max(dt, kServoPeriod);
                    m.largestJointStepPerPeriod = std::max(m.largestJointStepPerPeriod, step);
                }
            }
        }
        // Speeds over the span from sample j to sample i.
        while (j < i && in[i]->time - in[j + 1]->time >= speedSpan) {
            ++j;
        }
        double const span = s.time - in[j]->time;
        // Until the first span reaches speedSpan, no speed is taken at all.
        if (j < i && span >= speedSpan) {
            TraceSample const& a = *in[j];
            m.peakSpeed =
                std::max(m.peakSpeed, (s.flange.position - a.flange.position).norm() / span);
            m.peakAngularSpeed = std::max(
                m.peakAngularSpeed, angleBetween(a.flange.rotation, s.flange.rotation) / span);
            for (std::size_t k = 0; k < 6; ++k) {
                double const speed = std::fabs(s.q[k] - a.q[k]) / span;
                if (speed > m.peakJointSpeed) {
                    m.peakJointSpeed = speed;
                    m.jointOfPeakSpeed = static_cast<int>(k);
                }
                // Reaching the limit counts as keeping it: targets travel in
                // millionths of a radian, so a step of exactly the allowed
                // size can read a little above it.
                if (limits.known && speed > limits.speed[k] * (1.0 + kResolution)) {
                    m.withinSpeedLimits = false;
                }
            }
        }
    }
    return m;
}

JointLimits limitsFromServerLog(std::string const& logText)
{
    // This matches signed decimals with an optional exponent, such as -12, 0.5, .5 and 1e-3.
    std::regex const number(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
    // The helper reads the first six numbers after `key` into `out`. It returns false when the key
    // is absent or fewer than six numbers follow.
    auto sixAfter = [&](std::string const& line, std::string const& key,
                        std::array<double, 6>& out) {
        auto const at = line.find(key);
        if (at == std::string::npos) {
            return false;
        }
        std::string const rest = line.substr(at + key.size());
        int n = 0;
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), number);
             it != std::sregex_iterator() && n < 6; ++it, ++n) {
            out[std::size_t(n)] = std::stod(it->str());
        }
        return n == 6;
    };
    JointLimits found;
    std::array<double, 6> minimum{};
    std::array<double, 6> maximum{};
    std::array<double, 6> speed{};
    bool haveMin = false;
    bool haveMax = false;
    std::istringstream lines(logText);
    std::string line;
    double const toRad = M_PI / 180.0;
    // A speed line completes a set only when a minimum line and a maximum line have both been seen
    // since the last complete set. The two flags are then cleared, so every complete set replaces
    // the one before and the last one wins. All values are converted from degrees to radians.
    while (std::getline(lines, line)) {
        if (sixAfter(line, "JointMinimalLimits:", minimum)) {
            haveMin = true;
        } else if (sixAfter(line, "JointMaximalLimits:", maximum)) {
            haveMax = true;
        } else if (sixAfter(line, "adjustedMaxJointSpeed:", speed) && haveMin && haveMax) {
            found.known = true;
            for (std::size_t k = 0; k < 6; ++k) {
                found.minimum[k] = minimum[k] * toRad;
                found.maximum[k] = maximum[k] * toRad;
                found.speed[k] = speed[k] * toRad;
            }
            haveMin = haveMax = false;
        }
    }
    return found;
}

} // namespace demo
