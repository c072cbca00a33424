#pragma once

#include "vectorxd.h"

#include <iosfwd>
#include <vector>

namespace UR {

// Branches of the closed-form inverse kinematics of the six-joint arm: the
// base branch (which of the two joint-1 candidates), the wrist branch (which
// joint-5 candidate) and the elbow branch (which joint-3 candidate, and with
// it joints 2 and 4). As a selection, each list names the indices the solver
// visits, in order (distinct values from {0, 1}); as the record of one
// solution, each list holds one index.
//
// Branch meaning, for joints q and DH lengths a, offsets d:
//   base 1  when a2 cos q2 + a3 cos(q2 + q3) + d5 sin(q2 + q3 + q4) > 0
//   wrist 1 when sin q5 <= 0
//   elbow 1 when sin q3 <= 0
// and 0 otherwise. The side convention (1 or 2, 0 = not determined) counts
// wrist and elbow relative to the base branch.
class Inverse6RSolType
{
public:
    enum BaseSolution
    {
        Base0 = 0,
        Base1 = 1
    };
    enum WristSolution
    {
        Wrist0 = 0,
        Wrist1 = 1
    };
    enum ElbowSolution
    {
        Elbow0 = 0,
        Elbow1 = 1
    };
    enum BaseSide
    {
        BaseSideUndetermined = 0,
        BaseSide1 = 1,
        BaseSide2 = 2
    };
    enum WristSide
    {
        WristSideUndetermined = 0,
        WristSide1 = 1,
        WristSide2 = 2
    };
    enum ElbowSide
    {
        ElbowSideUndetermined = 0,
        ElbowSide1 = 1,
        ElbowSide2 = 2
    };

    // {0, 1}: both branches.
    static const std::vector<int> __anySolution;

    // Every branch.
    Inverse6RSolType();
    // The record of one solution.
    Inverse6RSolType(BaseSolution b, WristSolution w, ElbowSolution e);
    Inverse6RSolType(std::vector<int> const& base, std::vector<int> const& wrist,
                     std::vector<int> const& elbow);
    // Both base and both wrist branches, one elbow branch.
    explicit Inverse6RSolType(ElbowSolution e);
    // From sides 1 or 2; the side queries below give them back.
    Inverse6RSolType(BaseSide bs, WristSide ws, ElbowSide es);
    // The branches of the joint vector q (a NaN in the wrist or elbow test
    // gives 1, in the base test 0).
    Inverse6RSolType(fundamentals::VectorXd<double, 6> const& q,
                     fundamentals::VectorXd<double, 6> const& a,
                     fundamentals::VectorXd<double, 6> const& d);

    Inverse6RSolType(Inverse6RSolType const&) = default;
    Inverse6RSolType(Inverse6RSolType&&) = default;
    Inverse6RSolType& operator=(Inverse6RSolType const&) = default;
    Inverse6RSolType& operator=(Inverse6RSolType&&) = default;
    virtual ~Inverse6RSolType() = default;

    // Makes this the record of one solution. Reuses the lists' storage, so
    // it allocates only when a list has never held an element.
    void setSolution(int b, int w, int e);

    int findBaseSide() const;
    int findWristSide() const;
    int findElbowSide() const;

    std::vector<int> base;
    std::vector<int> wrist;
    std::vector<int> elbow;
};

// [[base][wrist][elbow]], each list's values separated by ", ", for example
// [[0, 1][0, 1][0, 1]] or [[1][0][1]].
std::ostream& operator<<(std::ostream& os, Inverse6RSolType const& t);

} // namespace UR
