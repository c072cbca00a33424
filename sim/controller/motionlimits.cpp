#include "motionlimits.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace controllersim {

namespace {

// The unit quaternion (w, x, y, z) of a rotation vector.
std::array<double, 4> quaternion(double rx, double ry, double rz)
{
    double const angle = std::sqrt(rx * rx + ry * ry + rz * rz);
    if (angle < 1e-15) {
        return {1.0, 0.0, 0.0, 0.0};
    }
    double const s = std::sin(angle / 2) / angle;
    return {std::cos(angle / 2), rx * s, ry * s, rz * s};
}

// The angle of the rotation between two poses' orientations, rad.
double turnBetween(std::array<double, 6> const& a, std::array<double, 6> const& b)
{
    auto const qa = quaternion(a[3], a[4], a[5]);
    auto const qb = quaternion(b[3], b[4], b[5]);
    double dot = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
        dot += qa[k] * qb[k];
    }
    return 2.0 * std::acos(std::min(1.0, std::fabs(dot)));
}

} // namespace

std::vector<std::string> motionFaults(std::array<double, 6> const& start,
                                      std::vector<AcceptedAnswer> const& answers,
                                      MotionLimits const& limits, std::size_t from)
{
    std::vector<std::string> faults;
    if (from >= answers.size()) {
        return faults;
    }
    std::array<double, 6> previous = from > 0 ? answers[from - 1].q : start;
    int previousCounter = from > 0 ? answers[from - 1].counter : 0;
    double const dt = limits.period;
    auto fault = [&](AcceptedAnswer const& a, std::string const& what) {
        std::ostringstream line;
        line << "answer " << a.counter << ": " << what;
        faults.push_back(line.str());
    };
    for (std::size_t i = from; i < answers.size(); ++i) {
        AcceptedAnswer const& a = answers[i];
        bool finite = true;
        for (std::size_t j = 0; j < 6; ++j) {
            double const q = a.q[j];
            double const step = std::fabs(q - previous[j]);
            std::ostringstream what;
            what << "joint " << j + 1 << " at " << q;
            if (!std::isfinite(q)) {
                fault(a, what.str() + " not finite");
                finite = false;
                continue;
            }
            if (step > limits.maxStep) {
                what << ": step " << step << " rad above " << limits.maxStep;
                fault(a, what.str());
            } else if (step / dt > limits.speed[j] + limits.jointSpeedTolerance) {
                what << ": speed " << step / dt << " rad/s above " << limits.speed[j];
                fault(a, what.str());
            }
            double const low = std::min(limits.qMin[j], start[j]);
            double const high = std::max(limits.qMax[j], start[j]);
            if (q < low - 1e-9 || q > high + 1e-9) {
                what << ": outside " << low << ".." << high;
                fault(a, what.str());
            }
        }
        if (!finite) {
            continue; // the next step is taken from the last finite targets
        }
        auto const p0 = RobotPrograms::flangePose(previous, limits.robotType, limits.robotSubType);
        auto const p1 = RobotPrograms::flangePose(a.q, limits.robotType, limits.robotSubType);
        double const linear =
            std::sqrt((p1[0] - p0[0]) * (p1[0] - p0[0]) + (p1[1] - p0[1]) * (p1[1] - p0[1]) +
                      (p1[2] - p0[2]) * (p1[2] - p0[2])) /
            dt;
        double const angular = turnBetween(p0, p1) / dt;
        double const slack = 1.0 + limits.flangeTolerance;
        if (!(linear <= limits.maxLinearSpeed * slack) ||
            !(angular <= limits.maxAngularSpeed * slack)) {
            std::ostringstream what;
            what << "flange " << linear << " m/s, " << angular << " rad/s";
            fault(a, what.str());
        }
        if (a.counter <= previousCounter) {
            std::ostringstream what;
            what << "counter after " << previousCounter;
            fault(a, what.str());
        }
        previousCounter = a.counter;
        previous = a.q;
    }
    return faults;
}

} // namespace controllersim
