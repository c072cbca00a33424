/*
 * Inverse6RSolType holds three lists of branch indices (base, wrist, elbow) that either select
 * which branches a solver visits or record the branch of one solution. Its constructors build full
 * selections, single records, records from side numbers, or records classified by sign tests on a
 * joint vector. The find*Side queries turn a single-index record back into sides 1 or 2, and give
 * 0 when a needed list does not hold exactly one index.
 */
#include "inverse6r_sol_type.h"

#include <cmath>
#include <ostream>

namespace UR {

const std::vector<int> Inverse6RSolType::__anySolution = {0, 1};

Inverse6RSolType::Inverse6RSolType()
    : base(__anySolution), wrist(__anySolution), elbow(__anySolution)
{}

Inverse6RSolType::Inverse6RSolType(BaseSolution b, WristSolution w, ElbowSolution e)
    : base{b}, wrist{w}, elbow{e}
{}

Inverse6RSolType::Inverse6RSolType(std::vector<int> const& base_, std::vector<int> const& wrist_,
                                   std::vector<int> const& elbow_)
    : base(base_), wrist(wrist_), elbow(elbow_)
{}

Inverse6RSolType::Inverse6RSolType(ElbowSolution e)
    : base(__anySolution), wrist(__anySolution), elbow{e}
{}

Inverse6RSolType::Inverse6RSolType(BaseSide bs, WristSide ws, ElbowSide es)
    : base{static_cast<int>(bs) - 1}, wrist{((ws == WristSide2) != (bs == BaseSide1)) ? 1 : 0},
      elbow{((es == ElbowSide1) != (bs == BaseSide1)) ? 1 : 0}
{}

Inverse6RSolType::Inverse6RSolType(fundamentals::VectorXd<double, 6> const& q,
                                   fundamentals::VectorXd<double, 6> const& a,
                                   fundamentals::VectorXd<double, 6> const& d)
{
    double const q23 = q[1] + q[2];
    double const reach = a[1] * std::cos(q[1]) + a[2] * std::cos(q23) + d[4] * std::sin(q23 + q[3]);
    double const s5 = std::sin(q[4]);
    double const s3 = std::sin(q[2]);
    // assign(1, x) replaces each list with the single index, so the result is a record, not a
    // selection.
    base.assign(1, reach > 0.0 ? 1 : 0);
    wrist.assign(1, (s5 > 0.0) ? 0 : 1);
    elbow.assign(1, (s3 > 0.0) ? 0 : 1);
}

void Inverse6RSolType::setSolution(int b, int w, int e)
{
    base.assign(1, b);
    wrist.assign(1, w);
    elbow.assign(1, e);
}

int Inverse6RSolType::findBaseSide() const
{
    if (base.size() != 1) {
        return 0;
    }
    return base[0] == 0 ? 1 : 2;
}

int Inverse6RSolType::findWristSide() const
{
    if (base.size() != 1 || wrist.size() != 1) {
        return 0;
    }
    // This inverts the side constructor: base 1 with wrist 0 gives side 1.
    return ((wrist[0] == 1) == (base[0] == 0)) ? 1 : 2;
}

int Inverse6RSolType::findElbowSide() const
{
    if (base.size() != 1 || elbow.size() != 1) {
        return 0;
    }
    return ((elbow[0] == 0) == (base[0] == 0)) ? 1 : 2;
}

namespace {

void writeList(std::ostream& os, std::vector<int> const& list)
{
    os << '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            os << ", ";
        }
        os << list[i];
    }
    os << ']';
}

} // namespace

std::ostream& operator<<(std::ostream& os, Inverse6RSolType const& t)
{
    os << '[';
    writeList(os, t.base);
    writeList(os, t.wrist);
    writeList(os, t.elbow);
    os << ']';
    return os;
}

} // namespace UR
