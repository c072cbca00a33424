#pragma once

#include "fromjsonerrorcode.h"
#include "range.h"
#include "vectorxd.h"

#include <QJsonObject>

namespace UR {

// Parameter record of the force-control node: the force frame, which of its
// six axes (x, y, z, rx, ry, rz) are force-controlled, the wrench regulated
// to, the stiffness per axis in percent, the allowed deviation of the target
// per axis and two behaviour flags. A copyable value with public members.
//
// The setters keep these rules (direct member writes bypass them; write
// isForceMode and selection together):
// - selection[i] is 1.0 exactly when isForceMode[i] is set;
// - in the motion frame axis 0 (the direction of motion) is not
//   force-controlled and its stiffness is 100;
// - maxDisplacementLow holds only elements <= 0, maxDisplacementHigh only
//   elements >= 0.
// Validating setters return false and leave the member unchanged on refusal.
//
// The stiffness is stored as given (so its JSON form round-trips); whoever
// derives gains or masks from it reads it through effectiveStiffness().
class ForceNodeZOZudParameters
{
public:
    using Vector6dDbl = fundamentals::VectorXd<double, 6u>;
    using Vector6dBool = fundamentals::VectorXd<bool, 6u>;

    enum FrameType : int
    {
        BaseFrame = 0,
        ToolFrame = 1,
        MotionFrame = 2,
    };

    static inline const fundamentals::Range<double> __stiffnessRange{0.0, 100.0};

    static constexpr char const* __forceControlFrameKey = "forceFrame";
    static constexpr char const* __isForceModeKey = "isForceMode";
    static constexpr char const* __targetTcpWrenchKey = "targetTcpWrench";
    static constexpr char const* __stiffnessInPercentKey = "stiffness";
    static constexpr char const* __maxDisplacementLowKey = "maxNegativeDeviation";
    static constexpr char const* __maxDisplacementHighKey = "maxPositiveDeviation";
    static constexpr char const* __isAdaptiveKey = "isAdaptive";
    static constexpr char const* __isForceControlAboutActualPositionKey =
        "isForceControlAboutActualPosition";

    ForceNodeZOZudParameters() = default;

    // Copies the flags; the motion frame clears flag 0; selection follows.
    void setIsForceMode(Vector6dBool const& flags);
    // Copies the percentages unclamped; the motion frame sets element 0 to
    // 100.
    void setStiffness(Vector6dDbl const& percent);
    // Taken only when every element is <= 0 (a NaN refuses).
    bool setMaxDisplacementLow(Vector6dDbl const& low);
    // Taken only when every element is >= 0 (a NaN refuses).
    bool setMaxDisplacementHigh(Vector6dDbl const& high);
    // The type, taken as unsigned, is below 3.
    static bool isForceControlFrameValid(FrameType type);
    // Refuses an invalid type; the motion frame applies the axis-0 rule.
    // Leaving the motion frame later does not restore axis 0.
    bool setForceControlFrameType(FrameType type);

    // The stiffness percentage a control law uses for a stored one: clamped
    // to __stiffnessRange, a non-finite value counting as its maximum (100 %,
    // the stiff side, so that an unusable setting never frees an axis).
    static double effectiveStiffness(double percent);
    static Vector6dDbl effectiveStiffness(Vector6dDbl const& percent);

    // Writes every member but selection (it follows from isForceMode).
    void toJson(QJsonObject& object) const;
    // Reads the members present with the expected JSON type, in the order
    // frame, flags, wrench, stiffness, low, high, adaptive, about-actual (so
    // a motion frame in the same object governs the flags and stiffness read
    // after it); anything else is skipped. Returns
    // InvalidForceControlFeature when the frame type was refused (reading
    // goes on), else NoError.
    FromJsonErrorCode fromJson(QJsonObject const& object);

    bool operator==(ForceNodeZOZudParameters const& other) const;
    bool operator!=(ForceNodeZOZudParameters const& other) const { return !(*this == other); }

    FrameType frameType = BaseFrame;
    Vector6dBool isForceMode;
    Vector6dDbl selection;
    Vector6dDbl targetTcpWrench;     // N, N m
    Vector6dDbl stiffness;           // percent
    Vector6dDbl maxDisplacementLow;  // m, rad; every element <= 0
    Vector6dDbl maxDisplacementHigh; // m, rad; every element >= 0
    bool isAdaptive = false;
    bool isForceControlAboutActualPosition = true;
};

} // namespace UR
