/*
 * Builds the nominal model of a six-joint arm and routes every kinematics call through
 * member-function slots. The constructor sets the joint limits from the type and writes the
 * nominal a and d from a table keyed by type and generation; alpha is the same for all of them. It
 * then copies these into the current parameters and points the slots at the uncalibrated
 * functions, because the twin pointer starts out as this. The configuration setters copy their
 * values into the twin once setCalibration has built one. The pose and inverse overloads convert
 * their arguments to a row-order 4 x 4 array before they dispatch.
 */
#include "urkin.h"

#include "kinematics6r.h"
#include "mathutils.h"

#include <QDebug>
#include <QString>

#include <cmath>
#include <string>

namespace UR {

namespace {

using mathutils::halfPi;

// 2 pi + pi / 60: the joints turn 363 degrees either way.
constexpr double kDefaultJointLimit = 6.335545184739416;
// Joint 6 of a UR3 turns without end: -2^31 and 2^31 - 1 whole turns.
constexpr double kUr3Joint6Lower = -13493037704.522018;
constexpr double kUr3Joint6Upper = 13493037698.238832;

// The nominal DH lengths of every arm, keyed by type and by the generation
// whose rows they are: G5, and G3 for every other generation (G1, G2, G3 and
// Invalid read the G3 rows). a = (0, a2, a3, 0, 0, 0) and
// d = (d1, 0, 0, d4, d5, d6); a UR16 has lengths in G5 only.
struct NominalRow
{
    RobotType type;
    RobotSubType rows;
    double a2;
    double a3;
    double d1;
    double d4;
    double d5;
    double d6;
};

// clang-format off
constexpr NominalRow kNominalRows[] = {
    // type            rows               a2        a3        d1        d4        d5        d6
    {RobotType::UR5,  RobotSubType::G5, -0.425,   -0.3922,   0.1625,   0.1333,   0.0997,   0.0996},
    {RobotType::UR10, RobotSubType::G5, -0.6127,  -0.57155,  0.1807,   0.17415,  0.11985,  0.11655},
    {RobotType::UR3,  RobotSubType::G5, -0.24355, -0.2132,   0.15185,  0.13105,  0.08535,  0.0921},
    {RobotType::UR16, RobotSubType::G5, -0.4784,  -0.36,     0.1807,   0.17415,  0.11985,  0.11655},
    {RobotType::UR5,  RobotSubType::G3, -0.425,   -0.39225,  0.089159, 0.10915,  0.09465,  0.0823},
    {RobotType::UR10, RobotSubType::G3, -0.612,   -0.5723,   0.1273,   0.163941, 0.1157,   0.0922},
    {RobotType::UR3,  RobotSubType::G3, -0.24365, -0.21325,  0.1519,   0.11235,  0.08535,  0.0819},
};
// clang-format on

NominalRow const* findNominalRow(RobotType type, RobotSubType rows)
{
    // Linear search that returns the first match; no type and generation pair occurs twice in the
    // table, so the order of the rows does not matter.
    for (NominalRow const& row : kNominalRows) {
        if (row.type == type && row.rows == rows) {
            return &row;
        }
    }
    // For example UR16 with G3, or RobotType::Invalid with either generation; the caller then
    // leaves a and d as they were and reports failure.
    return nullptr;
}

// The name of a type or generation for the log: the table's name, or the
// number when the table has no row for the value.
template <typename Enum>
QString logName(std::string const* name, Enum value)
{
    // The caller passes the table lookup result directly, so a null pointer means the value has no
    // name and its integer is logged instead.
    return name ? QString::fromStdString(*name) : QString::number(static_cast<int>(value));
}

// Writes the nominal a and d of the type from the rows of one generation;
// false, with the log line, when the rows have none for the type.
bool writeNominalRow(RobotType type, RobotSubType rows, Kinematics::InternalHDParameters& set)
{
    NominalRow const* row = findNominalRow(type, rows);
    if (row == nullptr) {
        // Only the type is logged, not the generation, even though the lookup failed for the pair.
        qInfo() << "RobotType:" << logName(findRobotTypeName(type), type);
        return false;
    }
    set.a = Kinematics::Vector6dDbl(0.0, row->a2, row->a3, 0.0, 0.0, 0.0);
    set.d = Kinematics::Vector6dDbl(row->d1, 0.0, 0.0, row->d4, row->d5, row->d6);
    return true;
}

} // namespace

// The order of the body matters: initJointLimits reads robotType, setCalibrationDependentFunctions
// needs unCalibratedKinematics already set to this, and the copy into currentParameters must come
// after the nominal set has been written.
Kinematics::Kinematics(RobotType type, RobotSubType subType)
    : QObject(nullptr), robotType(type), robotSubType(subType), unCalibratedKinematics(this),
      inverseFunction(nullptr), inverseQNearFunction(nullptr), forwardFunction(nullptr),
      forwardAllFunction(nullptr), jacobianFunction(nullptr),
      setUnCalibratedHDParametersFunction(nullptr), valid(false)
{
    initJointLimits();
    setRobotSubTypeFunctions();
    currentParameters = nominalParameters;
    setCalibrationDependentFunctions();
}

Kinematics::~Kinematics()
{
    // While no calibration is applied, the twin pointer is this object itself, which must not be
    // deleted.
    if (unCalibratedKinematics != this) {
        delete unCalibratedKinematics;
    }
}

void Kinematics::initJointLimits()
{
    for (unsigned int i = 0; i < 6; ++i) {
        jointMinimalLimits[i] = -kDefaultJointLimit;
        jointMaximalLimits[i] = kDefaultJointLimit;
    }
    // Only UR3 gets the wider joint-6 range; every other type, including an invalid one, keeps the
    // default on all six joints.
    if (robotType == RobotType::UR3) {
        jointMinimalLimits[5] = kUr3Joint6Lower;
        jointMaximalLimits[5] = kUr3Joint6Upper;
    }
}

void Kinematics::computeAlphaTrig(InternalHDParameters& set) const
{
    for (unsigned int i = 0; i < 6; ++i) {
        set.cosAlpha[i] = std::cos(set.alpha[i]);
        set.sinAlpha[i] = std::sin(set.alpha[i]);
    }
}

void Kinematics::setRobotSubTypeFunctions()
{
    // G5 reads the G5 rows; every other value, including G1, G2, Invalid and unnamed values, reads
    // the G3 rows.
    setUnCalibratedHDParametersFunction = robotSubType == RobotSubType::G5
                                              ? &Kinematics::setUnCalibratedHDParametersG5
                                              : &Kinematics::setUnCalibratedHDParametersG3;
    setUnCalibratedHDParameters();
    // Example: UR5 with an unnamed generation value writes the G3 lengths and valid becomes true,
    // then this check sets it back to false. An invalid type has already failed and logs only its
    // RobotType line.
    if (valid && findRobotSubTypeName(robotSubType) == nullptr) {
        // A generation this software does not know may have other lengths
        // than the ones just written.
        qInfo() << "RobotSubType:" << logName(findRobotSubTypeName(robotSubType), robotSubType);
        valid = false;
    }
}

void Kinematics::setUnCalibratedHDParameters()
{
    (this->*setUnCalibratedHDParametersFunction)();
    // alpha is written after the slot runs, and it is written even when the row lookup failed; the
    // cosines and sines are then recomputed so that they match it.
    nominalParameters.alpha = Vector6dDbl(halfPi, 0.0, 0.0, halfPi, -halfPi, 0.0);
    computeAlphaTrig(nominalParameters);
}

void Kinematics::setUnCalibratedHDParametersG5()
{
    // This overwrites valid on each call, so the last parameter write decides it.
    valid = writeNominalRow(robotType, RobotSubType::G5, nominalParameters);
}

void Kinematics::setUnCalibratedHDParametersG3()
{
    valid = writeNominalRow(robotType, RobotSubType::G3, nominalParameters);
}

void Kinematics::setCalibrationDependentFunctions()
{
    // Only createUnCalibratedKinematics makes the twin differ from this, so a fresh model always
    // gets the uncalibrated functions.
    if (unCalibratedKinematics == this) {
        inverseFunction = &Kinematics::inverseNotCalibrated;
        inverseQNearFunction = &Kinematics::inverseQNearNotCalibrated;
        forwardFunction = &Kinematics::forwardNotCalibrated;
        forwardAllFunction = &Kinematics::forwardAllNotCalibrated;
        jacobianFunction = &Kinematics::jacobianNotCalibrated;
    } else {
        inverseFunction = &Kinematics::inverseCalibrated;
        inverseQNearFunction = &Kinematics::inverseQNearCalibrated;
        forwardFunction = &Kinematics::forwardCalibrated;
        forwardAllFunction = &Kinematics::forwardAllCalibrated;
        jacobianFunction = &Kinematics::jacobianCalibrated;
    }
}

bool Kinematics::isCalibrated() const
{
    // The forward slot alone stands for all five slots, because setCalibrationDependentFunctions
    // always switches them together.
    return forwardFunction == &Kinematics::forwardCalibrated;
}

// ---------------------------------------------------------------------------
// Configuration

void Kinematics::setTcpOffset(URPose const& offset)
{
    tcpOffset = offset;
    // The twin's own twin pointer is itself, so passing the offset on goes exactly one level deep.
    if (unCalibratedKinematics != this) {
        unCalibratedKinematics->setTcpOffset(tcpOffset);
    }
    emit tcpOffsetUpdated();
}

void Kinematics::setTcpOffset(URPose const& tcpPose, double const* q)
{
    // The offset is computed with the current forward function, so on a calibrated model it
    // follows the calibrated flange.
    setTcpOffset(findTcpOffset(tcpPose, q));
}

void Kinematics::setJointMinimalLimits(Vector6dDbl const& limits)
{
    jointMinimalLimits = limits;
    if (unCalibratedKinematics != this) {
        // The twin's field is written directly rather than through the setter, so there is no
        // further propagation.
        unCalibratedKinematics->jointMinimalLimits = jointMinimalLimits;
    }
}

void Kinematics::setJointMaximalLimits(Vector6dDbl const& limits)
{
    jointMaximalLimits = limits;
    if (unCalibratedKinematics != this) {
        unCalibratedKinematics->jointMaximalLimits = jointMaximalLimits;
    }
}

char const* Kinematics::robotTypeString() const
{
    std::string const* name = findRobotTypeName(robotType);
    return name ? name->c_str() : "Unknown";
}

char const* Kinematics::robotSubTypeString() const
{
    std::string const* name = findRobotSubTypeName(robotSubType);
    return name ? name->c_str() : "Unknown";
}

Kinematics::HDParameters Kinematics::getCurrentHDParameters() const
{
    // The cached cosines and sines of alpha are internal and are left out of the returned set.
    HDParameters p;
    p.a = currentParameters.a;
    p.d = currentParameters.d;
    p.alpha = currentParameters.alpha;
    return p;
}

Kinematics::HDParameters Kinematics::getNominalHDParameters() const
{
    HDParameters p;
    p.a = nominalParameters.a;
    p.d = nominalParameters.d;
    p.alpha = nominalParameters.alpha;
    return p;
}

// ---------------------------------------------------------------------------
// Forward kinematics and Jacobian, dispatch

void Kinematics::forward(double const* q, double* T) const
{
    (this->*forwardFunction)(q, T);
}

// The row-major storage of Matrix4dRowMajor matches the double* row-order convention, so data()
// can be passed straight through.
void Kinematics::forward(double const* q, Matrix4dRowMajor& T) const
{
    (this->*forwardFunction)(q, T.data());
}

URPose Kinematics::forward(double const* q) const
{
    Matrix4dRowMajor T;
    (this->*forwardFunction)(q, T.data());
    return URPose(T);
}

void Kinematics::forward(double const* q, Eigen::Affine3d& T) const
{
    Matrix4dRowMajor M;
    (this->*forwardFunction)(q, M.data());
    // Assigning to the Affine3d converts from the row-major temporary into its column-major
    // storage.
    T.matrix() = M;
}

URPose Kinematics::getToolFlangePose(double const* q) const
{
    return forward(q);
}

URPose Kinematics::getTcpPose(double const* q) const
{
    // The TCP pose is the flange pose composed with the offset; findTcpOffset below inverts this
    // relation.
    return URPose::poseTrans(forward(q), tcpOffset);
}

URPose Kinematics::findTcpOffset(URPose const& tcpPose, double const* q) const
{
    // inv(flange) * tcpPose is the offset X for which flange * X equals tcpPose.
    return URPose::poseTrans(URPose::poseInv(getToolFlangePose(q)), tcpPose);
}

void Kinematics::forwardAll(double const* q, double* T1, double* T2, double* T3, double* T4,
                            double* T5, double* T6) const
{
    (this->*forwardAllFunction)(q, T1, T2, T3, T4, T5, T6);
}

void Kinematics::jacobian(double const* q, double* J) const
{
    (this->*jacobianFunction)(q, J);
}

Kinematics::Matrix6dRowMajor Kinematics::jacobian(double const* q) const
{
    Matrix6dRowMajor J;
    (this->*jacobianFunction)(q, J.data());
    return J;
}

// ---------------------------------------------------------------------------
// Inverse kinematics

bool Kinematics::insideJointLimits(double const* q) const
{
    for (unsigned int i = 0; i < 6; ++i) {
        // Written so that a NaN joint counts as outside.
        if (!(jointMinimalLimits[i] <= q[i] && q[i] <= jointMaximalLimits[i])) {
            return false;
        }
    }
    return true;
}

bool Kinematics::remapJointsInsideJointLimits(Eigen::Vector6d& q, bool continueAfterFailure) const
{
    return Kinematics6R::remapJointsInsideJointLimits(jointMinimalLimits, jointMaximalLimits, q,
                                                      continueAfterFailure);
}

int Kinematics::inverse(double const* T, double* qSols, double q6Des) const
{
    // Every inverse overload ends in one of the two slots, so the choice between calibrated and
    // uncalibrated is made once, in setCalibrationDependentFunctions.
    return (this->*inverseFunction)(T, qSols, q6Des);
}

int Kinematics::inverse(Matrix4dRowMajor const& T, double* qSols, double q6Des) const
{
    return (this->*inverseFunction)(T.data(), qSols, q6Des);
}

int Kinematics::inverse(Eigen::Affine3d const& T, double* qSols, double q6Des) const
{
    // The copy into a row-major matrix is needed because the solvers read 16 doubles in row order,
    // while Affine3d stores them by column.
    Matrix4dRowMajor const M = T.matrix();
    return (this->*inverseFunction)(M.data(), qSols, q6Des);
}

int Kinematics::inverse(URPose const& pose, double* qSols, double q6Des) const
{
    // T() would turn a NaN rotation into the identity.
    if (!pose.allFinite()) {
        return 0;
    }
    Matrix4dRowMajor const M = pose.T();
    return (this->*inverseFunction)(M.data(), qSols, q6Des);
}

int Kinematics::inverse(double const* T, double const* qNear, double* qOut, double q6Des) const
{
    return (this->*inverseQNearFunction)(T, qNear, qOut, q6Des);
}

int Kinematics::inverse(Matrix4dRowMajor const& T, double const* qNear, double* qOut,
                        double q6Des) const
{
    return (this->*inverseQNearFunction)(T.data(), qNear, qOut, q6Des);
}

int Kinematics::inverse(Eigen::Affine3d const& T, double const* qNear, double* qOut,
                        double q6Des) const
{
    Matrix4dRowMajor const M = T.matrix();
    return (this->*inverseQNearFunction)(M.data(), qNear, qOut, q6Des);
}

int Kinematics::inverse(URPose const& pose, double const* qNear, double* qOut, double q6Des) const
{
    // Same guard as the all-solutions overload, for the same reason.
    if (!pose.allFinite()) {
        return 0;
    }
    Matrix4dRowMajor const M = pose.T();
    return (this->*inverseQNearFunction)(M.data(), qNear, qOut, q6Des);
}

int Kinematics::getInverseFromToolFlangePose(URPose const& flangePose, double const* qNear,
                                             double* qOut, double q6Des) const
{
    return inverse(flangePose, qNear, qOut, q6Des);
}

int Kinematics::getInverseFromTcpPose(URPose const& tcpPose, double const* qNear, double* qOut,
                                      double q6Des) const
{
    // Checked before poseTrans and poseInv, so that a non-finite TCP pose cannot pass the
    // conversion unnoticed.
    if (!tcpPose.allFinite()) {
        return 0;
    }
    // The flange pose is tcpPose * inv(offset), which undoes getTcpPose's composition flange *
    // offset.
    URPose const flangePose = URPose::poseTrans(tcpPose, URPose::poseInv(tcpOffset));
    return inverse(flangePose, qNear, qOut, q6Des);
}

bool Kinematics::allFinite(double const* values, int count)
{
    // An empty range (count of zero or less) counts as all finite.
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

bool Kinematics::finiteTransform(double const* T)
{
    // In row order the first 12 doubles are the top three rows, so the bottom row is not checked.
    return allFinite(T, 12);
}

} // namespace UR
