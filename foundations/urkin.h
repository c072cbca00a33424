#pragma once

#include "eigenhelper.h"
#include "robottype.h"
#include "screw.h"
#include "urcalibration.h"
#include "urpose.h"
#include "vectorxd.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <QObject>

namespace UR {

// The geometric model of one six-joint arm: its Denavit-Hartenberg (DH)
// parameters for the robot type and controller generation, its joint limits
// and its TCP offset.
//
// Conventions: joint positions are six doubles in radians, joint 1 (base)
// first; lengths in metres. A 4 x 4 homogeneous transform passed as double*
// is 16 doubles in row order, a Jacobian 36 doubles in row order, rows 0-2
// the linear and rows 3-5 the angular velocity of the flange in the base
// frame. The DH link transform is a rotation about z by theta, a translation
// d along z, a translation a along x and a rotation about x by alpha; frame k
// is A1 ... Ak, frame 6 the tool flange.
//
// A new model is nominal: forward kinematics and Jacobian come from closed
// forms, the inverse from the analytic solver. setCalibration() adds the
// controller's DH deviations and switches the model to the general DH chain
// and a damped Newton inverse seeded by the analytic solutions of an owned,
// uncalibrated twin. The five kinematics operations go through member
// function slots, so that one call costs one indirect jump either way.
//
// Every forward, Jacobian, measure and inverse call works on fixed-size
// values and allocates nothing (the analytic solver's branch records are
// built once per thread, at the first inverse call).
// No inverse returns a solution for a target holding a NaN or an infinity,
// and every solution reported lies within the joint limits.
//
// A type without DH parameters for its generation (Invalid, UR16 before G5,
// a value the name tables do not hold) gets zero lengths and the log line
// RobotType: "<name>" (the number for an unknown value); a generation value
// the tables do not hold gets the lengths of G3 and the line
// RobotSubType: "<number>". Either way construction completes, isValid()
// answers false and no inverse finds a solution: do not move an arm with
// such a model.
class Kinematics : public QObject
{
    Q_OBJECT

public:
    using Vector6dDbl = fundamentals::VectorXd<double, 6u>;
    using Matrix3dRowMajor = Eigen::Matrix<double, 3, 3, Eigen::RowMajor | Eigen::DontAlign>;
    using Matrix4dRowMajor = Eigen::Matrix<double, 4, 4, Eigen::RowMajor | Eigen::DontAlign>;
    using Matrix6dRowMajor = Eigen::Matrix<double, 6, 6, Eigen::RowMajor | Eigen::DontAlign>;

    // One DH set; cosAlpha and sinAlpha are kept equal to alpha's.
    class InternalHDParameters
    {
    public:
        Vector6dDbl a;
        Vector6dDbl d;
        Vector6dDbl alpha;
        Vector6dDbl cosAlpha;
        Vector6dDbl sinAlpha;
    };

    class HDParameters
    {
    public:
        Vector6dDbl a;
        Vector6dDbl d;
        Vector6dDbl alpha;
    };

    // Intermediate results of one evaluation of the calibrated chain, entry
    // i - 1 for joint i, all in the base frame.
    class ForwardVar
    {
    public:
        fundamentals::VectorXd<Eigen::Vector3d, 6> framePositions;  // origin p_i of frame i
        fundamentals::VectorXd<Matrix3dRowMajor, 6> frameRotations; // rotation R_i of frame i
        fundamentals::VectorXd<Eigen::Vector3d, 6> linkVectors;     // p_i - p_{i-1}
        fundamentals::VectorXd<Eigen::Vector3d, 6> jointAxes;       // z axis of frame i - 1
    };

    using InverseFunction = int (Kinematics::*)(double const* T, double* qSols, double q6Des) const;
    using InverseQNearFunction = int (Kinematics::*)(double const* T, double const* qNear,
                                                     double* qOut, double q6Des) const;
    using ForwardFunction = void (Kinematics::*)(double const* q, double* T) const;
    using ForwardAllFunction = void (Kinematics::*)(double const* q, double* T1, double* T2,
                                                    double* T3, double* T4, double* T5,
                                                    double* T6) const;
    using JacobianFunction = void (Kinematics::*)(double const* q, double* J) const;
    using SetParametersFunction = void (Kinematics::*)();

    // The nominal model of the type and generation.
    Kinematics(RobotType type, RobotSubType subType);
    ~Kinematics() override;

    Kinematics(Kinematics const&) = delete;
    Kinematics& operator=(Kinematics const&) = delete;

    // True when the model has the real DH parameters of a known type and
    // generation; see the class comment.
    bool isValid() const { return valid; }
    // True once setCalibration() has switched to the calibrated functions.
    bool isCalibrated() const;

    // Stores the offset (also in the twin, which emits first), then emits
    // tcpOffsetUpdated().
    void setTcpOffset(URPose const& offset);
    // The offset that puts the TCP at tcpPose when the joints are at q.
    void setTcpOffset(URPose const& tcpPose, double const* q);
    // No check that lower <= upper; the twin gets the same limits.
    void setJointMinimalLimits(Vector6dDbl const& limits);
    void setJointMaximalLimits(Vector6dDbl const& limits);

    URPose const& getTcpOffset() const { return tcpOffset; }
    Vector6dDbl const& getJointMinimalLimits() const { return jointMinimalLimits; }
    Vector6dDbl const& getJointMaximalLimits() const { return jointMaximalLimits; }
    UrCalibration const& getCalibration() const { return calibration; }
    RobotType getRobotType() const { return robotType; }
    RobotSubType getRobotSubType() const { return robotSubType; }
    // The uncalibrated twin, or this model while no calibration is applied.
    Kinematics const* getUnCalibratedKinematics() const { return unCalibratedKinematics; }

    // The table names of type and generation, texts that live as long as the
    // program; "Unknown" for a value the tables do not hold.
    char const* robotTypeString() const;
    char const* robotSubTypeString() const;

    HDParameters getCurrentHDParameters() const;
    HDParameters getNominalHDParameters() const;

    // Flange transform in the base frame.
    void forward(double const* q, double* T) const;
    void forward(double const* q, Matrix4dRowMajor& T) const;
    URPose forward(double const* q) const;
    void forward(double const* q, Eigen::Affine3d& T) const;
    URPose getToolFlangePose(double const* q) const;
    URPose getTcpPose(double const* q) const;
    URPose findTcpOffset(URPose const& tcpPose, double const* q) const;
    // Tk receives the transform of DH frame k (T6 the flange).
    void forwardAll(double const* q, double* T1, double* T2, double* T3, double* T4, double* T5,
                    double* T6) const;

    void jacobian(double const* q, double* J) const;
    Matrix6dRowMajor jacobian(double const* q) const;

    // Inverse kinematics; 0 always means no solution, and the output is
    // then left as it was. q6Des is the wanted joint 6 when joint 6 is free
    // (wrist singularity) in the analytic solver.
    //
    // All solutions: uncalibrated, their number (0 to 8) written one after
    // another into qSols (room for 48 doubles); calibrated, 1 with one
    // solution in qSols[0..5], or 0.
    int inverse(double const* T, double* qSols, double q6Des) const;
    int inverse(Matrix4dRowMajor const& T, double* qSols, double q6Des) const;
    int inverse(Eigen::Affine3d const& T, double* qSols, double q6Des) const;
    int inverse(URPose const& pose, double* qSols, double q6Des) const;
    // The solution near qNear, into qOut[0..5]: uncalibrated 1 or 2 as the
    // analytic solver's nearest-solution query says, calibrated 1.
    int inverse(double const* T, double const* qNear, double* qOut, double q6Des) const;
    int inverse(Matrix4dRowMajor const& T, double const* qNear, double* qOut, double q6Des) const;
    int inverse(Eigen::Affine3d const& T, double const* qNear, double* qOut, double q6Des) const;
    int inverse(URPose const& pose, double const* qNear, double* qOut, double q6Des) const;
    int getInverseFromToolFlangePose(URPose const& flangePose, double const* qNear, double* qOut,
                                     double q6Des) const;
    int getInverseFromTcpPose(URPose const& tcpPose, double const* qNear, double* qOut,
                              double q6Des) const;

    // Moves each joint by whole turns into the joint limits; a joint that
    // cannot be moved in is clamped to the limit it lies beyond and fails
    // (without continueAfterFailure the walk stops there).
    bool remapJointsInsideJointLimits(Eigen::Vector6d& q, bool continueAfterFailure) const;

    // Measures of a Jacobian; singular values of a standard decomposition.
    double cond(Matrix6dRowMajor const& J) const;  // largest / smallest
    double rcond(Matrix6dRowMajor const& J) const; // 1 / cond, 0 when singular
    // The smaller of the smallest singular values of the position rows and
    // of the orientation rows.
    double sensitivityWorstCase(Matrix6dRowMajor const& J) const;
    double sensitivityPositionNormL2(Matrix6dRowMajor const& J) const;
    double sensitivityOrientationNormL2(Matrix6dRowMajor const& J) const;
    double sensitivityPositionInf(Matrix6dRowMajor const& J) const;
    double sensitivityOrientationNormInf(Matrix6dRowMajor const& J) const;
    // det(J^T J).
    double dexterity(Matrix6dRowMajor const& J) const;
    double dexterity(double const* q) const;

    // The joint velocities that give the flange the twist (base frame),
    // jacobian(q) qd = twist. At a singular Jacobian (reciprocal condition
    // below the double precision) every rate is NaN, so that callers can
    // tell a singular solve apart with allFinite().
    Eigen::Vector6d jointRates(Eigen::Twist const& twist, double const* q) const;

    // Calibration. Adds the deviations to the nominal DH parameters
    // (replacing an earlier calibration), builds a new twin and switches to
    // the calibrated functions, whatever the deviations are.
    void setCalibration(UrCalibration const& newCalibration);
    void createUnCalibratedKinematics();
    void calibratedFindIntermedParams(double const* q, ForwardVar& fv) const;
    void calibratedFindJacobian(Matrix6dRowMajor& J, ForwardVar const& fv) const;
    void forwardCalibrated(double const* q, double* T) const;
    void jacobianCalibrated(double const* q, double* J) const;
    void jacobianAndForwardCalibrated(double const* q, Matrix6dRowMajor& J,
                                      Matrix4dRowMajor& T) const;
    void jacobianAndForwardCalibrated(double const* q, double* J, double* T) const;
    void jacobianAndForwardCalibrated(double const* q, Matrix6dRowMajor& J,
                                      URPose& flangePose) const;
    // Frames of the nominal twin at the analytic solution of the calibrated
    // flange nearest to q (when within 5 degrees of q in every joint, else
    // at q); T1 to T6 are all the twin's.
    void forwardAllCalibrated(double const* q, double* T1, double* T2, double* T3, double* T4,
                              double* T5, double* T6) const;
    // All-solutions inverse of a calibrated model: the Newton refinement of
    // the twin's analytic solutions (of a target pulled toward the base while
    // there are none); 1 with the first that converges, or 0. q6Des unused.
    int inverseCalibrated(double const* T, double* qSols, double q6Des) const;
    // Damped Newton (Levenberg-Marquardt) iteration from qNear: at most 50
    // steps, converged when the pose error norm (metres and radians) falls
    // below 1e-5. 1 with qOut set, or 0 with qOut untouched. q6Des unused.
    int inverseQNearCalibrated(double const* T, double const* qNear, double* qOut,
                               double q6Des) const;
    int inverseNotCalibrated(double const* T, double* qSols, double q6Des) const;
    int inverseQNearNotCalibrated(double const* T, double const* qNear, double* qOut,
                                  double q6Des) const;

    // Convergence bound of the Newton iteration on the pose error norm.
    static constexpr double __kInverseTolerance = 1e-5;
    static constexpr int __kInverseMaxSteps = 50;

signals:
    void tcpOffsetUpdated();

private:
    void initJointLimits();
    void computeAlphaTrig(InternalHDParameters& set) const;
    void setUnCalibratedHDParameters();
    void setUnCalibratedHDParametersG5();
    void setUnCalibratedHDParametersG3();
    void setRobotSubTypeFunctions();
    void setCalibrationDependentFunctions();
    void forwardNotCalibrated(double const* q, double* T) const;
    void forwardAllNotCalibrated(double const* q, double* T1, double* T2, double* T3, double* T4,
                                 double* T5, double* T6) const;
    void jacobianNotCalibrated(double const* q, double* J) const;
    bool insideJointLimits(double const* q) const;
    static bool allFinite(double const* values, int count);
    // A target transform: the rotation block and the position (the last row
    // is not read by any solver).
    static bool finiteTransform(double const* T);

    RobotType robotType;
    RobotSubType robotSubType;
    URPose tcpOffset;
    Vector6dDbl jointMinimalLimits;
    Vector6dDbl jointMaximalLimits;
    UrCalibration calibration;
    InternalHDParameters nominalParameters;
    InternalHDParameters currentParameters;
    Kinematics* unCalibratedKinematics;
    InverseFunction inverseFunction;
    InverseQNearFunction inverseQNearFunction;
    ForwardFunction forwardFunction;
    ForwardAllFunction forwardAllFunction;
    JacobianFunction jacobianFunction;
    SetParametersFunction setUnCalibratedHDParametersFunction;
    bool valid;
};

} // namespace UR
