/*
 * Builds the joint limits that tests compare against: three built-in default sets, plus the values
 * held by a sample safety.conf and that file's text. makeLimits fills a UR::SafetyLimits from five
 * six-joint vectors, and the all() overloads repeat one value over six joints. hostNormal and
 * hostReduced must stay equal to the two limit sections written in hostFile.
 */
#pragma once

// Joint limits of the built-in defaults, and a controller's safety.conf text
// with values unlike every default, for the safety configuration tests.

#include "safetylimits.h"

#include <string>
#include <vector>

namespace safetytest {

using Vec6 = fundamentals::VectorXd<double, 6>;
using Int6 = fundamentals::VectorXd<int, 6>;

// Only these five joint fields are set; every other member stays as the declaration of l leaves
// it.
inline UR::SafetyLimits makeLimits(Vec6 speed, Vec6 minPos, Vec6 maxPos, Int6 minRev, Int6 maxRev)
{
    UR::SafetyLimits l;
    l.maxJointSpeed = speed;
    l.minJointPosition = minPos;
    l.maxJointPosition = maxPos;
    l.minJointRevolutions = minRev;
    l.maxJointRevolutions = maxRev;
    return l;
}

inline Vec6 all(double v)
{
    return {v, v, v, v, v, v};
}
// The argument type picks the overload: all(-2) gives an Int6 of six -2, and all(0.15) gives a
// Vec6.
inline Int6 all(int v)
{
    return {v, v, v, v, v, v};
}

UR::SafetyLimits const ur5Defaults =
    makeLimits(all(3.3415926), all(6.2308254), all(0.05235988), all(-2), all(1));
UR::SafetyLimits const ur10Defaults =
    makeLimits({2.2943952, 2.2943952, 3.3415926, 3.3415926, 3.3415926, 3.3415926}, all(6.2308254),
               all(0.05235988), all(-2), all(1));
// The last joint differs from the rest: positions 0.0, and revolutions from the int minimum to the
// int maximum. The minimum is written as -2147483647 - 1 because the literal 2147483648 does not
// fit in an int.
UR::SafetyLimits const ur3Defaults =
    makeLimits({3.3415926, 3.3415926, 3.3415926, 6.4832, 6.4832, 6.4832},
               {6.2308254, 6.2308254, 6.2308254, 6.2308254, 6.2308254, 0.0},
               {0.05235988, 0.05235988, 0.05235988, 0.05235988, 0.05235988, 0.0},
               {-2, -2, -2, -2, -2, -2147483647 - 1}, {1, 1, 1, 1, 1, 2147483647});

// What the host file below holds: values unlike every default.
UR::SafetyLimits const hostNormal =
    makeLimits({1.1, 1.2, 1.3, 1.4, 1.5, 1.6}, all(6.1), all(0.15), all(-1), all(0));
UR::SafetyLimits const hostReduced =
    makeLimits({0.5, 0.25, 0.125, 0.75, 1e-3, 2.5}, all(5.9), all(0.35), all(-3), all(2));

// A safety.conf as a controller writes it, with other sections and entries
// around the ones read.
inline std::string hostFile(std::string const& eol = "\n")
{
    // The reduced section spells some values differently from hostReduced: 1E-3 for 1e-3, +2.5 for
    // 2.5, and +2 for 2.
    std::vector<std::string> const lines = {
        "# Safety configuration",
        "[WorkpieceConfiguration]",
        "toolSpheres = [[0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]]",
        "",
        "[NormalModeSafetyLimits]",
        "plane0 = [0.0, 0.0, 1.0, -0.2, 3.0]",
        "maxTcpSpeed = 1.5",
        "maxJointSpeed = [1.1, 1.2, 1.3, 1.4, 1.5, 1.6]",
        "minJointPosition = [6.1, 6.1, 6.1, 6.1, 6.1, 6.1]",
        "maxJointPosition = [0.15, 0.15, 0.15, 0.15, 0.15, 0.15]",
        "minJointRevolutions = [-1, -1, -1, -1, -1, -1]",
        "maxJointRevolutions = [0, 0, 0, 0, 0, 0]",
        "",
        "[ReducedModeSafetyLimits]",
        "maxTcpSpeed = 0.75",
        "maxJointSpeed = [0.5, 0.25, 0.125, 0.75, 1E-3, +2.5]",
        "minJointPosition = [5.9, 5.9, 5.9, 5.9, 5.9, 5.9]",
        "maxJointPosition = [0.35, 0.35, 0.35, 0.35, 0.35, 0.35]",
        "minJointRevolutions = [-3, -3, -3, -3, -3, -3]",
        "maxJointRevolutions = [2, 2, 2, 2, 2, +2]",
        "",
        "[ReducedModeTriggerPlanes]",
        "plane0 = [0.0, 0.0, 0.0, 0.0, 0.0]",
        "[MiscConfiguration]",
        "maxPayload = 5.0",
        "[SafeHome]",
        "safeHomePosition = [0.0, -1.57, 0.0, -1.57, 0.0, 0.0]",
        "[SafetyIOConfiguration]",
        "emergencyStopInputA = 255",
        "[Checksum]",
        "checksum = 3f2a",
    };
    std::string text;
    for (std::string const& line : lines) {
        // eol goes after every line, the last included, so hostFile("\r\n") ends each of the lines
        // in CRLF.
        text += line + eol;
    }
    return text;
}

} // namespace safetytest
