#pragma once

#include "eigenhelper.h"
#include "mathutils.h"
#include "screw.h"
#include "urpose.h"
#include "vectorxd.h"

#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace UR {

// A general serial chain of N joints described by Denavit-Hartenberg
// parameters, each joint revolute, prismatic or locked, with its forward
// kinematics, geometric Jacobian and a damped least-squares inverse that can
// push secondary objectives through the null space of the Jacobian and keeps
// prismatic joints inside their limits.
//
// The link transform of joint k is Rz(theta_k) Tz(d_k) Tx(a_k) Rx(alpha_k);
// a revolute joint's position adds to theta (with revoluteOffset), a
// prismatic joint's to d (with prismaticOffset). Transforms are 4 x 4 and the
// Jacobian 6 x N, both stored row by row; Jacobian rows 0-2 are the linear,
// rows 3-5 the angular velocity of the last frame in the base frame.

// The joint vector type: Eigen::Vector6d for six joints.
template <unsigned int N>
using GeneralJointVector = std::conditional_t<N == 6u, Eigen::Vector6d,
                                              Eigen::Matrix<double, int(N), 1, Eigen::DontAlign>>;

template <unsigned int N>
class DHParameters
{
public:
    using Vector = fundamentals::VectorXd<double, N>;

    DHParameters() = default;
    DHParameters(DHParameters const&) = default;
    DHParameters& operator=(DHParameters const&) = default;
    virtual ~DHParameters() = default;

    // cosAlpha and sinAlpha from alpha.
    void computeAlphaTrig()
    {
        for (unsigned int k = 0; k < N; ++k) {
            cosAlpha[k] = std::cos(alpha[k]);
            sinAlpha[k] = std::sin(alpha[k]);
        }
    }

    Vector a;               // link lengths (m)
    Vector d;               // link offsets (m); a prismatic joint's position + offset
    Vector alpha;           // link twists (rad)
    Vector cosAlpha;        // cos(alpha)
    Vector sinAlpha;        // sin(alpha)
    Vector theta;           // joint angle of joints that are not revolute (rad)
    Vector prismaticOffset; // added to a prismatic joint's position to give its d (m)
    Vector revoluteOffset;  // added to a revolute joint's position to give its theta (rad)
};

template <unsigned int N>
class JointTypes
{
public:
    enum class JointType
    {
        Revolute,
        Prismatic,
        Locked
    };

    // Joint indices 0 ... N - 1 by type.
    class JointTypeIndexLists
    {
    public:
        JointTypeIndexLists() = default;
        JointTypeIndexLists(JointTypeIndexLists const&) = default;
        JointTypeIndexLists& operator=(JointTypeIndexLists const&) = default;

        std::vector<unsigned char> revolute;
        std::vector<unsigned char> prismatic;
        std::vector<unsigned char> locked;
    };

    // Every joint revolute.
    JointTypes() : JointTypes(allOf(JointType::Revolute)) {}
    // Both index lists from the per-joint types.
    explicit JointTypes(fundamentals::VectorXd<JointType, N> const& jointTypes) : types(jointTypes)
    {
        for (unsigned int k = 0; k < N; ++k) {
            auto const index = static_cast<unsigned char>(k);
            switch (types[k]) {
            case JointType::Revolute:
                solverIndexLists.revolute.push_back(index);
                break;
            case JointType::Prismatic:
                solverIndexLists.prismatic.push_back(index);
                break;
            case JointType::Locked:
                solverIndexLists.locked.push_back(index);
                break;
            }
        }
        chainIndexLists = solverIndexLists;
    }
    JointTypes(JointTypes const&) = default;
    JointTypes& operator=(JointTypes const&) = default;
    virtual ~JointTypes() = default;

    static fundamentals::VectorXd<JointType, N> allOf(JointType type)
    {
        fundamentals::VectorXd<JointType, N> v;
        for (unsigned int k = 0; k < N; ++k) {
            v[k] = type;
        }
        return v;
    }

    // The types the lists were built from; the solver reads only the lists.
    fundamentals::VectorXd<JointType, N> types;
    // How each joint is treated by the Jacobian, the joint limits and the
    // secondary objectives.
    JointTypeIndexLists solverIndexLists;
    // Which joint positions enter the chain as theta (revolute) or d
    // (prismatic); joints in either list carry weight 1 in the solver.
    JointTypeIndexLists chainIndexLists;
};

template <unsigned int N>
class RobotKinematicParameters
{
public:
    // The DH set of the chain, with the joint offsets.
    class DHParametersAndDeltaJointsPositions : public DHParameters<N>
    {
    public:
        DHParametersAndDeltaJointsPositions() = default;
        DHParametersAndDeltaJointsPositions(DHParameters<N> const& other) : DHParameters<N>(other)
        {}
    };

    RobotKinematicParameters() = default;
    RobotKinematicParameters(RobotKinematicParameters const&) = default;
    RobotKinematicParameters& operator=(RobotKinematicParameters const&) = default;
    virtual ~RobotKinematicParameters() = default;

    DHParameters<N> objectiveParameters;                 // handed to the objectives
    DHParametersAndDeltaJointsPositions chainParameters; // the chain
    JointTypes<N> jointTypes;
    Eigen::Vector6d tcpOffset; // x, y, z (m), rotation vector (rad); not used by the chain
};

// Secondary objectives of the inverse: each a function of the joints and a
// DH set giving a joint displacement, with its weight.
template <unsigned int N>
class ObjectiveFunctionsManager
{
public:
    using JointVector = GeneralJointVector<N>;
    using Function = std::function<JointVector(JointVector const&, DHParameters<N> const&)>;

    ObjectiveFunctionsManager() = default;
    ObjectiveFunctionsManager(ObjectiveFunctionsManager const&) = default;
    ObjectiveFunctionsManager& operator=(ObjectiveFunctionsManager const&) = default;
    virtual ~ObjectiveFunctionsManager() = default;

    void addObjective(Function function, double weight)
    {
        objectives.emplace_back(std::move(function), weight);
    }
    void setEnabled(bool on) { enabled = on; }
    bool isEnabled() const { return enabled; }

    // Zero plus weight x function(q, dh) over the objectives in order.
    JointVector evaluateObjectivesAt(JointVector const& q, DHParameters<N> const& dh) const
    {
        JointVector v = JointVector::Zero();
        for (auto const& objective : objectives) {
            v += objective.second * objective.first(q, dh);
        }
        return v;
    }

    std::vector<std::pair<Function, double>> objectives;
    bool enabled = false;
};

template <unsigned int N>
class GeneralKinematics
{
    static_assert(N >= 2u, "a chain of at least two joints");

public:
    using Vector = fundamentals::VectorXd<double, N>;
    using JointVector = GeneralJointVector<N>;
    using Parameters = RobotKinematicParameters<N>;
    using ChainParameters = typename Parameters::DHParametersAndDeltaJointsPositions;
    using IndexLists = typename JointTypes<N>::JointTypeIndexLists;
    using Jacobian = Eigen::Matrix<double, 6, int(N), Eigen::RowMajor | Eigen::DontAlign>;
    using Transform = Eigen::Matrix4dRowMajor;
    using Rotation = Eigen::Matrix3dRowMajor;
    using Weights = Eigen::DiagonalMatrix<double, int(N)>;
    using TaskMatrix = Eigen::Matrix<double, 6, 6>;
    using TaskLU = Eigen::PartialPivLU<TaskMatrix>;
    // J W (6 x N) and W J^T (N x 6).
    using RightProduct = Eigen::Matrix<double, 6, int(N), Eigen::RowMajor | Eigen::DontAlign>;
    using LeftProduct = Eigen::Matrix<double, int(N), 6, Eigen::RowMajor | Eigen::DontAlign>;

    static constexpr double __kTolerance = 1e-5;
    static constexpr int __kMaxIterations = 74;
    // Ten times the smallest normal double: a smaller null-space component
    // of a joint cannot steer it.
    static constexpr double __kNullSpaceThreshold = 2.2250738585072014e-307;

    class InverseReturnParameters
    {
    public:
        Vector q;
        bool success = false;
        int iterations = 0;
    };

    // Per-joint results of one chain evaluation, in the base frame.
    class ForwardVar
    {
    public:
        fundamentals::VectorXd<Eigen::Vector3d, N> framePositions; // origin of frame k
        fundamentals::VectorXd<Rotation, N> frameRotations;        // rotation of frame k
        fundamentals::VectorXd<Eigen::Vector3d, N> linkVectors;    // origin k-1 to origin k
        fundamentals::VectorXd<Eigen::Vector3d, N> jointAxes;      // z axis of frame k-1
    };

    explicit GeneralKinematics(Parameters const& p) : parameters(p)
    {
        parameters.objectiveParameters.computeAlphaTrig();
        parameters.chainParameters.computeAlphaTrig();
        for (unsigned int k = 0; k < N; ++k) {
            jointMinimalLimits[k] = std::numeric_limits<double>::lowest();
            jointMaximalLimits[k] = std::numeric_limits<double>::max();
        }
        Vector w;
        for (unsigned char k : parameters.jointTypes.chainIndexLists.revolute) {
            if (k < N) {
                w[k] = 1.0;
            }
        }
        for (unsigned char k : parameters.jointTypes.chainIndexLists.prismatic) {
            if (k < N) {
                w[k] = 1.0;
            }
        }
        for (unsigned int k = 0; k < N; ++k) {
            weightsLeft.diagonal()[k] = w[k];
            weightsRight.diagonal()[k] = w[k];
        }
    }
    GeneralKinematics(GeneralKinematics const&) = default;
    GeneralKinematics& operator=(GeneralKinematics const&) = default;
    virtual ~GeneralKinematics() = default;

    // The numerical inverse of the flange transform T (16 doubles, row
    // order) from qStart. result.q is written only on convergence; a target
    // holding a NaN or an infinity gives success false after no step.
    virtual void inverse(double const* T, double const* qStart, InverseReturnParameters& result,
                         double const* secondaryObjective) const;
    virtual void inverse(double const* T, double const* qStart,
                         InverseReturnParameters& result) const
    {
        double const zero[N] = {};
        inverse(T, qStart, result, zero);
    }
    virtual void setTcpOffset(URPose const& offset) { parameters.tcpOffset = offset; }

    // Moves each revolute joint of the solver lists by whole turns into its
    // limits, clamping (and failing) those that cannot be moved in; true when
    // none failed.
    bool remapRevoluteJointsInsideJointLimits(JointVector& q) const;

    void jacobianAndForward(double const* q, ChainParameters const& dh, Jacobian& J,
                            Transform& T) const
    {
        ForwardVar fv;
        findIntermedParams(q, fv, dh, parameters.jointTypes.chainIndexLists);
        findJacobian(J, fv);
        T.template block<3, 3>(0, 0) = fv.frameRotations[N - 1];
        T.template block<3, 1>(0, 3) = fv.framePositions[N - 1];
        T.row(3) << 0.0, 0.0, 0.0, 1.0;
    }

    static void findIntermedParams(double const* q, ForwardVar& fv, ChainParameters const& dh,
                                   IndexLists const& lists);
    // Columns of joints in no solver list are left as they are.
    void findJacobian(Jacobian& J, ForwardVar const& fv) const;

    static Rotation rotationBetweenTwoLinks(double cosAlpha, double sinAlpha, double cosTheta,
                                            double sinTheta)
    {
        Rotation R;
        R << cosTheta, -sinTheta * cosAlpha, sinTheta * sinAlpha, sinTheta, cosTheta * cosAlpha,
            -cosTheta * sinAlpha, 0.0, sinAlpha, cosAlpha;
        return R;
    }

    // D v - A2 (lu^-1 (A1 v)): the part of v that does not move the flange.
    JointVector projectInNullSpace(JointVector const& v, RightProduct const& A1, Weights const& D,
                                   LeftProduct const& A2, TaskLU const& lu) const
    {
        Eigen::Matrix<double, 6, 1> const y = lu.solve(A1 * v);
        return JointVector(D * v - A2 * y);
    }
    void addSecondaryObjectiveToJointDisplacement(JointVector& dq, double const* secondaryObjective,
                                                  JointVector const& q, RightProduct const& A1,
                                                  Weights const& D, LeftProduct const& A2,
                                                  TaskLU const& lu) const;
    void adjustJointDisplacementsToRespectPrismaticLimits(JointVector& dq, JointVector const& q,
                                                          RightProduct const& A1, Weights const& D,
                                                          LeftProduct const& A2,
                                                          TaskLU const& lu) const;

    Parameters const& getParameters() const { return parameters; }
    ObjectiveFunctionsManager<N>& getObjectives() { return objectives; }
    void setJointLimits(Vector const& lower, Vector const& upper)
    {
        jointMinimalLimits = lower;
        jointMaximalLimits = upper;
    }
    Vector const& getJointMinimalLimits() const { return jointMinimalLimits; }
    Vector const& getJointMaximalLimits() const { return jointMaximalLimits; }

protected:
    Parameters parameters;
    Vector jointMinimalLimits;
    Vector jointMaximalLimits;
    Weights weightsLeft;
    Weights weightsRight;
    ObjectiveFunctionsManager<N> objectives;
};

template <unsigned int N>
void GeneralKinematics<N>::findIntermedParams(double const* q, ForwardVar& fv,
                                              ChainParameters const& dh, IndexLists const& lists)
{
    Vector theta = dh.theta;
    Vector d = dh.d;
    for (unsigned char k : lists.revolute) {
        if (k < N) {
            theta[k] = q[k] + dh.revoluteOffset[k];
        }
    }
    for (unsigned char k : lists.prismatic) {
        if (k < N) {
            d[k] = q[k] + dh.prismaticOffset[k];
        }
    }
    Rotation R = Rotation::Identity();
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    for (unsigned int k = 0; k < N; ++k) {
        double const c = std::cos(theta[k]);
        double const s = std::sin(theta[k]);
        fv.jointAxes[k] = R.col(2);
        Eigen::Vector3d const l = R * Eigen::Vector3d(dh.a[k] * c, dh.a[k] * s, d[k]);
        p += l;
        R = (R * rotationBetweenTwoLinks(dh.cosAlpha[k], dh.sinAlpha[k], c, s)).eval();
        fv.linkVectors[k] = l;
        fv.framePositions[k] = p;
        fv.frameRotations[k] = R;
    }
}

template <unsigned int N>
void GeneralKinematics<N>::findJacobian(Jacobian& J, ForwardVar const& fv) const
{
    // P[k]: from the origin of frame k - 1 to the last frame.
    fundamentals::VectorXd<Eigen::Vector3d, N> P;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (unsigned int m = N; m-- > 0;) {
        sum += fv.linkVectors[m];
        P[m] = sum;
    }
    IndexLists const& lists = parameters.jointTypes.solverIndexLists;
    for (unsigned char k : lists.revolute) {
        if (k < N) {
            J.template block<3, 1>(0, k) = fv.jointAxes[k].cross(P[k]);
            J.template block<3, 1>(3, k) = fv.jointAxes[k];
        }
    }
    for (unsigned char k : lists.prismatic) {
        if (k < N) {
            J.template block<3, 1>(0, k) = fv.jointAxes[k];
            J.template block<3, 1>(3, k).setZero();
        }
    }
    for (unsigned char k : lists.locked) {
        if (k < N) {
            J.col(k).setZero();
        }
    }
}

template <unsigned int N>
bool GeneralKinematics<N>::remapRevoluteJointsInsideJointLimits(JointVector& q) const
{
    constexpr double kTwoPi = mathutils::twoPi;
    bool ok = true;
    for (unsigned char k : parameters.jointTypes.solverIndexLists.revolute) {
        if (k >= N) {
            continue;
        }
        double const lo = jointMinimalLimits[k];
        double const hi = jointMaximalLimits[k];
        double& v = q[k];
        if (v > hi) {
            double const shifted = v - kTwoPi * std::ceil((v - hi) / kTwoPi);
            if (shifted >= lo) {
                v = shifted;
            } else {
                v = hi;
                ok = false;
            }
        } else if (v < lo) {
            double const shifted = v + kTwoPi * std::ceil((lo - v) / kTwoPi);
            if (shifted <= hi) {
                v = shifted;
            } else {
                v = lo;
                ok = false;
            }
        }
    }
    return ok;
}

template <unsigned int N>
void GeneralKinematics<N>::addSecondaryObjectiveToJointDisplacement(
    JointVector& dq, double const* secondaryObjective, JointVector const& q, RightProduct const& A1,
    Weights const& D, LeftProduct const& A2, TaskLU const& lu) const
{
    JointVector v = objectives.evaluateObjectivesAt(q, parameters.objectiveParameters);
    for (unsigned int k = 0; k < N; ++k) {
        v[k] += secondaryObjective[k];
    }
    for (unsigned char k : parameters.jointTypes.solverIndexLists.locked) {
        if (k < N) {
            v[k] = 0.0;
        }
    }
    dq += projectInNullSpace(v, A1, D, A2, lu);
}

template <unsigned int N>
void GeneralKinematics<N>::adjustJointDisplacementsToRespectPrismaticLimits(
    JointVector& dq, JointVector const& q, RightProduct const& A1, Weights const& D,
    LeftProduct const& A2, TaskLU const& lu) const
{
    for (unsigned char p : parameters.jointTypes.solverIndexLists.prismatic) {
        if (p >= N) {
            continue;
        }
        double const lo = jointMinimalLimits[p] - q[p];
        double const hi = jointMaximalLimits[p] - q[p];
        if (lo <= dq[p] && dq[p] <= hi) {
            continue;
        }
        double const target = std::min(hi, std::max(dq[p], lo));
        JointVector unit = JointVector::Zero();
        unit[p] = 1.0;
        JointVector const n = projectInNullSpace(unit, A1, D, A2, lu);
        if (std::abs(n[p]) > __kNullSpaceThreshold) {
            // Joint p reaches the target while the flange keeps its motion.
            dq += n * ((target - dq[p]) / n[p]);
        } else {
            dq[p] = target;
        }
    }
}

template <unsigned int N>
void GeneralKinematics<N>::inverse(double const* T, double const* qStart,
                                   InverseReturnParameters& result,
                                   double const* secondaryObjective) const
{
    result.success = false;
    result.iterations = 0;
    for (int i = 0; i < 12; ++i) {
        if (!std::isfinite(T[i])) {
            return;
        }
    }
    URPose const target{Transform(Eigen::Map<Transform const>(T))};

    JointVector q;
    for (unsigned int k = 0; k < N; ++k) {
        q[k] = qStart[k];
    }
    remapRevoluteJointsInsideJointLimits(q);

    IndexLists const& lists = parameters.jointTypes.solverIndexLists;
    auto prismaticInsideLimits = [&]() {
        for (unsigned char p : lists.prismatic) {
            if (p < N && !(jointMinimalLimits[p] <= q[p] && q[p] <= jointMaximalLimits[p])) {
                return false;
            }
        }
        return true;
    };

    Jacobian J = Jacobian::Zero();
    Transform current;
    int steps = 0;
    for (;;) {
        jacobianAndForward(q.data(), parameters.chainParameters, J, current);
        Eigen::Vector6d const e = target.poseSubInSameFrame(URPose(current));
        double const norm = e.norm();
        if (norm < __kTolerance && prismaticInsideLimits()) {
            break;
        }

        RightProduct const A1 = J * weightsRight;
        LeftProduct const A2 = weightsLeft * J.transpose();
        TaskMatrix M = J * A2;
        M.diagonal().array() += 0.5 * norm * norm;
        TaskLU const lu(M);
        JointVector dq = A2 * lu.solve(static_cast<Eigen::Matrix<double, 6, 1> const&>(e));

        if (objectives.enabled) {
            addSecondaryObjectiveToJointDisplacement(dq, secondaryObjective, q, A1, weightsRight,
                                                     A2, lu);
        }
        adjustJointDisplacementsToRespectPrismaticLimits(dq, q, A1, weightsRight, A2, lu);

        q += dq;
        ++steps;
        if (result.iterations + 1 > __kMaxIterations) {
            return;
        }
        result.iterations += 1;
    }

    bool ok = remapRevoluteJointsInsideJointLimits(q);
    if (ok) {
        for (unsigned char p : lists.prismatic) {
            if (p >= N) {
                continue;
            }
            double const clamped =
                std::min(jointMaximalLimits[p], std::max(q[p], jointMinimalLimits[p]));
            if (clamped != q[p]) {
                q[p] = clamped;
                ok = false;
            }
        }
    }
    result.success = ok;
    for (unsigned int k = 0; k < N; ++k) {
        result.q[k] = q[k];
    }
    result.iterations = steps;
}

} // namespace UR
