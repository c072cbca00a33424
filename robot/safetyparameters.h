#pragma once

#include "robottype.h"
#include "safetylimits.h"
#include "vectorxd.h"
#include "workpiececonfiguration.h"

#include <QHostAddress>
#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace UR {

// Registers the built-in default safety files (":/safety.conf.UR3" and the
// others) with Qt's resource system. Also runs once at program start;
// registering again is harmless.
void initMyResource();

// Place for the [SafetyIOConfiguration] section: the safety input and output
// assignments. The reader does not fill it and nothing reads it.
struct SafetyIOConfiguration
{
    std::uint8_t emergencyStopInputA = 0;
    std::uint8_t emergencyStopInputB = 0;
    std::uint8_t safeguardStopInputA = 0;
    std::uint8_t safeguardStopInputB = 0;
    std::uint8_t safeguardResetInputA = 0;
    std::uint8_t safeguardResetInputB = 0;
    std::uint8_t reducedModeInputA = 0;
    std::uint8_t reducedModeInputB = 0;
    std::uint8_t threePositionEnablingInputA = 0;
    std::uint8_t threePositionEnablingInputB = 0;
    std::uint8_t operationalModeInputA = 0;
    std::uint8_t operationalModeInputB = 0;
    std::uint8_t systemEmergencyStopOutputA = 0;
    std::uint8_t systemEmergencyStopOutputB = 0;
    std::uint8_t robotMovingOutputA = 0;
    std::uint8_t robotMovingOutputB = 0;
    std::uint8_t robotNotStoppingOutputA = 0;
    std::uint8_t robotNotStoppingOutputB = 0;
    std::uint8_t notReducedModeOutputA = 0;
    std::uint8_t notReducedModeOutputB = 0;
};

// The joint limits of the controller's safety configuration (".urcontrol/
// safety.conf"), for normal and reduced safety mode: first from the built-in
// default file of the robot model, then from the controller host, whose file
// overrides a mode where all of that mode's entries can be read.
//
// The file is text in sections; a line "[Name]" opens a section, entries are
// "key = value" lines, a vector value is "[a, b, c, d, e, f]". The reader
// removes every blank and line feed, cuts the result at the first occurrence
// of each of the seven labels below into stretches, and reads the five
// joint-limit vectors from the stretches of the two limits sections. A stretch
// gives a mode's limits only when each of the five entries is present, well
// formed and every number converts (see EntryExpression); otherwise the mode
// keeps the values it had and one log line names it. A zeroed mode would give
// the arm joint ranges of a few degrees and negative speeds.
class SafetyParameters
{
public:
    // A whole-stretch match of ".*<key>=" + __regexVector6dDbl + ".*" (the
    // ECMAScript pattern() text), where "." is any character but carriage
    // return and line feed. Of several occurrences of the key, the last one
    // whose value is a well-formed six-number vector is taken, as the greedy
    // leading ".*" would; a longer key ending in the key matches too. The
    // match runs in one pass without recursion, so a stretch of any length
    // is safe.
    class EntryExpression
    {
    public:
        explicit EntryExpression(std::string key);

        using Groups = std::array<std::string_view, 6>;
        // True when the whole stretch matches; `groups` then views the six
        // number groups of the occurrence taken, inside `stretch`.
        bool match(std::string_view stretch, Groups& groups) const;

        std::string const& key() const { return _key; }
        // The equivalent ECMAScript expression text.
        std::string pattern() const;

    private:
        std::string _key;
        std::string _needle; // key, "=", "["
    };

    explicit SafetyParameters(RobotType type);
    SafetyParameters(SafetyParameters const&) = default;
    // Assigns the two limits members (joint limits only); the others keep their values.
    SafetyParameters& operator=(SafetyParameters const& other);

    // Compares the joint limits of both modes.
    bool operator==(SafetyParameters const& other) const;
    bool operator!=(SafetyParameters const& other) const { return !(*this == other); }

    // Reads urRoot + ".urcontrol/safety.conf" from the host over ssh and parses
    // it. urRoot ends in "/". A file that cannot be read changes nothing.
    void fromHost(QHostAddress const& host, QString const& urRoot);
    // Parses a safety.conf text; an empty text changes nothing, and each run
    // changes only the modes whose label it finds and whose entries all parse.
    void fromString(std::string const& text);

    // Removes every blank and every line feed, in place.
    void removeSpacesAndNewLines(std::string& text) const;

    // Reads the five joint-limit vectors of one limits stretch into `limits`.
    // Only when all five entries match and all thirty numbers convert are they
    // written; otherwise `limits` is left as it was and `failedKey` (when
    // given) names the first entry that did not parse.
    //
    // Numbers that parse but that no controller can mean are not written
    // either: a maximum joint speed at or below 0 (or NaN), or a joint whose
    // minimal limit lies above its maximal one once the whole turns are
    // added (SafetyLimitsInterpretor). Then `impossible` (when given) says
    // which, and `failedKey` stays empty.
    bool parseSafetyLimits(std::string const& stretch, SafetyLimits& limits,
                           std::string* failedKey = nullptr,
                           std::string* impossible = nullptr) const;

    void parseNormalModeSafetyLimits(std::string const& stretch);
    void parseReducedModeSafetyLimits(std::string const& stretch);
    // The other sections are not read.
    void parseWorkpieceConfiguration(std::string const& stretch);
    void parseTriggerPlanes(std::string const& stretch);
    void parseMiscConfiguration(std::string const& stretch);
    void parseSafetyIOConfiguration(std::string const& stretch);
    void parseChecksum(std::string const& stretch);

    // Place for the [MiscConfiguration] section (not read).
    struct MiscConfiguration
    {
    };

    WorkpieceConfiguration workpieceConfiguration;
    SafetyLimits normalModeSafetyLimits;
    SafetyLimits reducedModeSafetyLimits;
    fundamentals::VectorXd<fundamentals::VectorXd<double, 5>, 8> reducedModeTriggerPlanes;
    MiscConfiguration miscConfiguration;
    SafetyIOConfiguration safetyIOConfiguration;

    static const std::string __workpieceConfigurationLabel;
    static const std::string __normalSafetyModeLabel;
    static const std::string __reducedSafetyModeLabel;
    static const std::string __reducedModeTriggerPlanesLabel;
    static const std::string __miscConfigurationLabel;
    static const std::string __safetyIOConfigurationLabel;
    static const std::string __checksum;

    // "[" + six groups of number characters (digits, "+", "-", ".", "e", "E")
    // separated by "," + "]".
    static const std::string __regexVector6dDbl;
    static const EntryExpression __regexMaxJointSpeed;
    static const EntryExpression __regexMinJointPosition;
    static const EntryExpression __regexMaxJointPosition;
    static const EntryExpression __regexMinJointRevolutions;
    static const EntryExpression __regexMaxJointRevolutions;

private:
    void parseModeSafetyLimits(std::string const& stretch, std::string const& label,
                               SafetyLimits& limits);
    void readDefaultFile(QString const& resourcePath);
};

} // namespace UR
