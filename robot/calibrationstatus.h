#pragma once

#include "nametable.h"

#include <map>
#include <string>

// The kinematics calibration status that the controller reports in the
// primary interface's kinematics data.
//
// The table is an inline variable (one object, built during static
// initialisation, read-only afterwards). Its `at()` ends in
// std::out_of_range for a value without a row; a status read from the
// controller is looked up with findCalibrationStatusName instead.
namespace UR {

enum class CalibrationStatus : int
{
    NotInitialized = 0,
    NotLinearised = 1,
    Linearised = 2,
    Invalid = 3,
};

inline const std::map<CalibrationStatus, std::string> CalibrationStatusName = {
    {CalibrationStatus::NotInitialized, "NotInitialized"},
    {CalibrationStatus::NotLinearised, "NotLinearised"},
    {CalibrationStatus::Linearised, "Linearised"},
    {CalibrationStatus::Invalid, "Invalid"},
};

// The name of a calibration status, or nullptr when the table has no row for it.
inline const std::string* findCalibrationStatusName(CalibrationStatus status)
{
    return findInNameTable(CalibrationStatusName, status);
}

} // namespace UR
