#pragma once

#include "nametable.h"

#include <cstdint>
#include <map>
#include <string>

// The controller's safety mode: the safety-mode byte of the primary
// interface's masterboard data. There is no value 0.
//
// The table is an inline variable (one object, built during static
// initialisation, read-only afterwards). Its `at()` ends in
// std::out_of_range for a value without a row; a mode read from the
// controller is looked up with findSafetyModeName instead.
namespace UR {

enum class SafetyMode : std::uint8_t
{
    Normal = 1,
    Reduced = 2,
    ProtectiveStop = 3,
    Recovery = 4,
    Safeguard = 5,
    SystemEmergencyStop = 6,
    RobotEmergencyStop = 7,
    Violation = 8,
    Fault = 9,
    ValidateJointId = 10,
    Undefined = 11,
};

// The texts are the controller's own, spelling included.
inline const std::map<SafetyMode, std::string> SafetyModeNames = {
    {SafetyMode::Normal, "Normal"},
    {SafetyMode::Reduced, "Reduced"},
    {SafetyMode::ProtectiveStop, "Protective stop"},
    {SafetyMode::Recovery, "Recovery"},
    {SafetyMode::Safeguard, "Safeguard"},
    {SafetyMode::SystemEmergencyStop, "System emnergency stop"},
    {SafetyMode::RobotEmergencyStop, "Robot emergency stop"},
    {SafetyMode::Violation, "Violation"},
    {SafetyMode::Fault, "Fault"},
    {SafetyMode::ValidateJointId, "Validate joint ID"},
    {SafetyMode::Undefined, "Undefined"},
};

// The name of a safety mode, or nullptr when the table has no row for it.
inline const std::string* findSafetyModeName(SafetyMode mode)
{
    return findInNameTable(SafetyModeNames, mode);
}

} // namespace UR
