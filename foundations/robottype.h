#pragma once

#include "nametable.h"

#include <map>
#include <string>

// Robot model and controller generation, with their name tables.
//
// The tables are C++17 inline variables: one object for the whole program,
// built during static initialisation and read-only afterwards. An inline
// variable is initialised before any static object defined after this header
// in the same file, so other files may read the tables from their own static
// initialisers.
//
// The tables' `at()` ends in std::out_of_range for a value without a row.
// That is for keys the program itself chose; a type or generation read from
// the controller can be anything, so look those up with the find functions,
// which report a missing row instead.
namespace UR {

// The model codes of the primary interface's configuration data.
enum class RobotType : int
{
    Invalid = 0,
    UR5 = 1,
    UR10 = 2,
    UR3 = 3,
    UR16 = 4,
};

// The controller generation (robot sub-type); there is no G4.
enum class RobotSubType : int
{
    Invalid = -1,
    G1 = 0,
    G2 = 1,
    G3 = 2,
    G5 = 3,
};

inline const std::map<RobotType, std::string> RobotTypeNames = {
    {RobotType::Invalid, "Invalid"}, {RobotType::UR5, "UR5"},   {RobotType::UR10, "UR10"},
    {RobotType::UR3, "UR3"},         {RobotType::UR16, "UR16"},
};

inline const std::map<RobotSubType, std::string> RobotSubTypeNames = {
    {RobotSubType::Invalid, "Invalid"}, {RobotSubType::G1, "G1"}, {RobotSubType::G2, "G2"},
    {RobotSubType::G3, "G3"},           {RobotSubType::G5, "G5"},
};

inline const std::map<std::string, RobotType> RobotTypeFromNames = {
    {"Invalid", RobotType::Invalid}, {"UR5", RobotType::UR5},   {"UR10", RobotType::UR10},
    {"UR3", RobotType::UR3},         {"UR16", RobotType::UR16},
};

inline const std::map<std::string, RobotSubType> RobotSubTypeFromNames = {
    {"Invalid", RobotSubType::Invalid}, {"G1", RobotSubType::G1}, {"G2", RobotSubType::G2},
    {"G3", RobotSubType::G3},           {"G5", RobotSubType::G5},
};

// The name of a model, or nullptr when the table has no row for it. The text
// is the table's own and lives as long as the program.
inline const std::string* findRobotTypeName(RobotType type)
{
    return findInNameTable(RobotTypeNames, type);
}

// The name of a generation, or nullptr when the table has no row for it.
inline const std::string* findRobotSubTypeName(RobotSubType subType)
{
    return findInNameTable(RobotSubTypeNames, subType);
}

} // namespace UR
