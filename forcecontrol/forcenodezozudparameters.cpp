/*
 * Implements the setters, the stiffness reading and the JSON form of the force node's parameter
 * record. Each setter restores the record's rules after its write: updateSelection recomputes
 * selection from isForceMode, and the motion frame keeps axis 0 out of force control and at full
 * stiffness. fromJson reads one key at a time through these setters, so a frame type read first
 * decides how the flags and stiffness read after it are adjusted. toJson writes the stored values
 * back unchanged.
 */
#include "forcenodezozudparameters.h"

#include "jsonutils.h"

#include <QJsonArray>
#include <QJsonValue>

#include <climits>
#include <cmath>

namespace UR {

namespace {

// Rewrites all six selection weights from the flags, so selection never lags behind isForceMode
// after a flag change.
void updateSelection(ForceNodeZOZudParameters& p)
{
    for (unsigned int i = 0; i < 6u; ++i) {
        p.selection[i] = p.isForceMode[i] ? 1.0 : 0.0;
    }
}

// An absent key gives an undefined QJsonValue, which fails every isDouble, isArray and isBool test
// in fromJson, so that member is skipped.
QJsonValue member(QJsonObject const& object, char const* key)
{
    return object.value(QLatin1String(key));
}

} // namespace

void ForceNodeZOZudParameters::setIsForceMode(Vector6dBool const& flags)
{
    isForceMode = flags;
    // The frame rule runs after the copy, so a caller's true at index 0 is dropped: flags
    // {1,1,0,0,0,0} in the motion frame leave selection {0,1,0,0,0,0}.
    if (frameType == MotionFrame) {
        isForceMode[0] = false;
    }
    updateSelection(*this);
}

void ForceNodeZOZudParameters::setStiffness(Vector6dDbl const& percent)
{
    stiffness = percent;
    if (frameType == MotionFrame) {
        // Stores the range maximum of 100, so axis 0 stays rigid while the motion frame is in use.
        stiffness[0] = __stiffnessRange.max;
    }
}

bool ForceNodeZOZudParameters::setMaxDisplacementLow(Vector6dDbl const& low)
{
    for (unsigned int i = 0; i < 6u; ++i) {
        // The negated form makes a NaN element, for which every comparison is false, refuse the
        // whole vector; {-0.1,0,0,0,0,0.2} is refused by its last element and nothing is stored.
        if (!(0.0 >= low[i])) {
            return false;
        }
    }
    maxDisplacementLow = low;
    return true;
}

bool ForceNodeZOZudParameters::setMaxDisplacementHigh(Vector6dDbl const& high)
{
    for (unsigned int i = 0; i < 6u; ++i) {
        // The same negated form: -0.0 passes because it compares equal to 0.0, and a NaN refuses.
        if (!(high[i] >= 0.0)) {
            return false;
        }
    }
    maxDisplacementHigh = high;
    return true;
}

bool ForceNodeZOZudParameters::isForceControlFrameValid(FrameType type)
{
    // The unsigned cast turns a negative type into a large value, so one comparison rejects both
    // -1 and 3.
    return static_cast<unsigned int>(type) < 3u;
}

bool ForceNodeZOZudParameters::setForceControlFrameType(FrameType type)
{
    if (!isForceControlFrameValid(type)) {
        return false;
    }
    frameType = type;
    // Flag and selection are both cleared here because setIsForceMode is not called; the other
    // five axes keep their values.
    if (type == MotionFrame) {
        isForceMode[0] = false;
        selection[0] = 0.0;
        stiffness[0] = __stiffnessRange.max;
    }
    return true;
}

double ForceNodeZOZudParameters::effectiveStiffness(double percent)
{
    // Checked before the clamp so that NaN and both infinities give 100, the stiff end; finite
    // values are clamped, so 150 gives 100 and -5 gives 0.
    if (!std::isfinite(percent)) {
        return __stiffnessRange.max;
    }
    return __stiffnessRange.clamp(percent);
}

ForceNodeZOZudParameters::Vector6dDbl
ForceNodeZOZudParameters::effectiveStiffness(Vector6dDbl const& percent)
{
    Vector6dDbl r;
    for (unsigned int i = 0; i < 6u; ++i) {
        r[i] = effectiveStiffness(percent[i]);
    }
    return r;
}

void ForceNodeZOZudParameters::toJson(QJsonObject& object) const
{
    // Written as the enum's int value, which fromJson reads back through setForceControlFrameType.
    object.insert(QLatin1String(__forceControlFrameKey), static_cast<int>(frameType));
    object.insert(QLatin1String(__isForceModeKey), JsonUtils::toJsonArray(isForceMode));
    object.insert(QLatin1String(__targetTcpWrenchKey), JsonUtils::toJsonArray(targetTcpWrench));
    object.insert(QLatin1String(__stiffnessInPercentKey), JsonUtils::toJsonArray(stiffness));
    object.insert(QLatin1String(__maxDisplacementLowKey),
                  JsonUtils::toJsonArray(maxDisplacementLow));
    object.insert(QLatin1String(__maxDisplacementHighKey),
                  JsonUtils::toJsonArray(maxDisplacementHigh));
    object.insert(QLatin1String(__isAdaptiveKey), isAdaptive);
    object.insert(QLatin1String(__isForceControlAboutActualPositionKey),
                  isForceControlAboutActualPosition);
}

FromJsonErrorCode ForceNodeZOZudParameters::fromJson(QJsonObject const& object)
{
    // Only the frame type can change the result; a mistyped member is skipped without any effect
    // on it.
    FromJsonErrorCode result = FromJsonErrorCode::NoError;

    QJsonValue const frame = member(object, __forceControlFrameKey);
    if (frame.isDouble()) {
        // Truncation makes 1.7 read as type 1. The range test that follows keeps the double-to-int
        // conversion in range, where it is defined.
        double const d = std::trunc(frame.toDouble());
        // Outside the int range (NaN and infinities included) is as invalid
        // as an unknown type, and is never converted.
        bool const inRange = d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX);
        // A refused type leaves frameType as it was, and the remaining keys are still read.
        if (!inRange || !setForceControlFrameType(static_cast<FrameType>(static_cast<int>(d)))) {
            result = FromJsonErrorCode::InvalidForceControlFeature;
        }
    }

    QJsonValue const flags = member(object, __isForceModeKey);
    if (flags.isArray()) {
        // Goes through the setter so the frame rule and selection follow; missing or non-boolean
        // elements read as false.
        setIsForceMode(JsonUtils::toVector6dBool(flags.toArray()));
    }

    QJsonValue const wrench = member(object, __targetTcpWrenchKey);
    if (wrench.isArray()) {
        // Written directly, as the wrench has no rule to keep; missing or non-numeric elements
        // read 0.0.
        targetTcpWrench = JsonUtils::toVector6dDbl(wrench.toArray());
    }

    QJsonValue const stiff = member(object, __stiffnessInPercentKey);
    if (stiff.isArray()) {
        // Stored unclamped; the limit is applied only where effectiveStiffness is read.
        setStiffness(JsonUtils::toVector6dDbl(stiff.toArray()));
    }

    // A refused deviation keeps the old one and does not change the result.
    QJsonValue const low = member(object, __maxDisplacementLowKey);
    if (low.isArray()) {
        setMaxDisplacementLow(JsonUtils::toVector6dDbl(low.toArray()));
    }
    QJsonValue const high = member(object, __maxDisplacementHighKey);
    if (high.isArray()) {
        setMaxDisplacementHigh(JsonUtils::toVector6dDbl(high.toArray()));
    }

    QJsonValue const adaptive = member(object, __isAdaptiveKey);
    if (adaptive.isBool()) {
        isAdaptive = adaptive.toBool();
    }
    QJsonValue const aboutActual = member(object, __isForceControlAboutActualPositionKey);
    if (aboutActual.isBool()) {
        isForceControlAboutActualPosition = aboutActual.toBool();
    }

    return result;
}

bool ForceNodeZOZudParameters::operator==(ForceNodeZOZudParameters const& o) const
{
    // Every member is compared, selection included, so a selection written directly can make two
    // records with equal flags unequal.
    return frameType == o.frameType && isForceMode == o.isForceMode && selection == o.selection &&
           targetTcpWrench == o.targetTcpWrench && stiffness == o.stiffness &&
           maxDisplacementLow == o.maxDisplacementLow &&
           maxDisplacementHigh == o.maxDisplacementHigh && isAdaptive == o.isAdaptive &&
           isForceControlAboutActualPosition == o.isForceControlAboutActualPosition;
}

} // namespace UR
