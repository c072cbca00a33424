#pragma once

#include "nametable.h"

#include <cstdint>
#include <map>
#include <string>

// The controller's robot mode: the robot-mode byte of the primary interface's
// robot-mode data. There is no value between 8 and 255.
//
// The table is an inline variable (one object, built during static
// initialisation, read-only afterwards). Its `at()` ends in
// std::out_of_range for a value without a row; a mode read from the
// controller is looked up with findRobotModeName instead.
namespace UR {

enum class RobotMode : std::uint8_t
{
    Disconnected = 0,
    ConfirmSafety = 1,
    Booting = 2,
    PowerOff = 3,
    PowerOn = 4,
    Idle = 5,
    BackDrive = 6,
    Running = 7,
    UpdatingFirmware = 8,
    Undefined = 255,
};

inline const std::map<RobotMode, std::string> RobotModeName = {
    {RobotMode::Disconnected, "RobotMode::Disconnected"},
    {RobotMode::ConfirmSafety, "RobotMode::ConfirmSafety"},
    {RobotMode::Booting, "RobotMode::Booting"},
    {RobotMode::PowerOff, "RobotMode::PowerOff"},
    {RobotMode::PowerOn, "RobotMode::PowerOn"},
    {RobotMode::Idle, "RobotMode::Idle"},
    {RobotMode::BackDrive, "RobotMode::BackDrive"},
    {RobotMode::Running, "RobotMode::Running"},
    {RobotMode::UpdatingFirmware, "RobotMode::UpdatingFirmware"},
    {RobotMode::Undefined, "RobotMode::Undefined"},
};

// The name of a robot mode, or nullptr when the table has no row for it.
inline const std::string* findRobotModeName(RobotMode mode)
{
    return findInNameTable(RobotModeName, mode);
}

} // namespace UR
