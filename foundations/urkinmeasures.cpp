/*
 * Computes scalar measures of a 6x6 Jacobian, whose top three rows give the position part and
 * bottom three the orientation part. Condition and sensitivities come from singular values, the
 * infinity norms from absolute row sums and dexterity from det(J^T J). Joint rates come from an LU
 * solve. The overloads taking q first build the Jacobian with jacobian(q).
 */
#include "urkin.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <limits>

// Measures of a Jacobian: condition, sensitivities, dexterity, joint rates.

namespace UR {

namespace {

using Rows3 = Eigen::Matrix<double, 3, 6>;

// Eigen returns the singular values in decreasing order, so [0] is the largest and [2] the
// smallest.
Eigen::Matrix<double, 3, 1> singularValues3(Rows3 const& m)
{
    return Eigen::JacobiSVD<Rows3>(m).singularValues();
}

} // namespace

double Kinematics::cond(Matrix6dRowMajor const& J) const
{
    Eigen::Matrix<double, 6, 1> const s =
        Eigen::JacobiSVD<Eigen::Matrix<double, 6, 6>>(J).singularValues();
    // Largest over smallest singular value: a singular J gives infinity, an all-zero J gives 0/0,
    // NaN.
    return s[0] / s[5];
}

// Infinity from cond at a singularity becomes 0 here.
double Kinematics::rcond(Matrix6dRowMajor const& J) const
{
    return 1.0 / cond(J);
}

double Kinematics::sensitivityWorstCase(Matrix6dRowMajor const& J) const
{
    // The smallest singular value of each block, and the lower of the two is the worst case.
    double const position = singularValues3(J.topRows<3>())[2];
    double const orientation = singularValues3(J.bottomRows<3>())[2];
    return position < orientation ? position : orientation;
}

double Kinematics::sensitivityPositionNormL2(Matrix6dRowMajor const& J) const
{
    return singularValues3(J.topRows<3>())[0];
}

double Kinematics::sensitivityOrientationNormL2(Matrix6dRowMajor const& J) const
{
    return singularValues3(J.bottomRows<3>())[0];
}

double Kinematics::sensitivityPositionInf(Matrix6dRowMajor const& J) const
{
    // Infinity norm: the largest sum of absolute values along one row.
    return J.topRows<3>().cwiseAbs().rowwise().sum().maxCoeff();
}

double Kinematics::sensitivityOrientationNormInf(Matrix6dRowMajor const& J) const
{
    return J.bottomRows<3>().cwiseAbs().rowwise().sum().maxCoeff();
}

double Kinematics::dexterity(Matrix6dRowMajor const& J) const
{
    Eigen::Matrix<double, 6, 6> const JtJ = J.transpose() * J;
    // For a square J this is det(J)^2, never negative and zero at any singularity.
    return JtJ.determinant();
}

double Kinematics::dexterity(double const* q) const
{
    return dexterity(jacobian(q));
}

Eigen::Vector6d Kinematics::jointRates(Eigen::Twist const& twist, double const* q) const
{
    Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>> const lu(jacobian(q));
    // The estimate is NaN for a Jacobian holding a NaN; that counts as
    // singular too.
    if (!(lu.rcond() >= std::numeric_limits<double>::epsilon())) {
        Eigen::Vector6d rates;
        rates.setConstant(std::numeric_limits<double>::quiet_NaN());
        return rates;
    }
    return Eigen::Vector6d(lu.solve(static_cast<Eigen::Vector6dBase const&>(twist)));
}

} // namespace UR
