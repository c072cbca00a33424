/*
 * Tests the UR robot type and subtype tables: maps from enum to name and back, and find functions
 * that give a pointer to the table's own string or nullptr. Rows pin each enum's integer code and
 * name both ways, and absent codes or names make at() throw std::out_of_range. A global string
 * read from RobotTypeNames during static initialisation checks that the tables are built before
 * other files' static initialisers use them.
 */
#include "robottype.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using UR::RobotSubType;
using UR::RobotType;

// Read while the program's static objects are built, before main: the tables
// must already stand for a static initialiser of another file.
const std::string g_nameReadBeforeMain = UR::RobotTypeNames.at(RobotType::UR10);

// Returns what() of the std::out_of_range that at() throws, or "no exception" when the key is
// present. Other exception types are not caught.
template <typename Map, typename Key>
std::string outOfRangeText(Map const& map, Key const& key)
{
    try {
        map.at(key);
    } catch (std::out_of_range const& e) {
        return e.what();
    }
    return "no exception";
}

// Codes run 0 to 4 with Invalid at 0. The test checks five entries in each map and every row in
// both directions.
TEST(RobotTypeTables, TypeNamesBothWays)
{
    struct Row
    {
        RobotType type;
        int code;
        const char* name;
    } const rows[] = {
        {RobotType::Invalid, 0, "Invalid"}, {RobotType::UR5, 1, "UR5"},
        {RobotType::UR10, 2, "UR10"},       {RobotType::UR3, 3, "UR3"},
        {RobotType::UR16, 4, "UR16"},
    };
    EXPECT_EQ(UR::RobotTypeNames.size(), 5u);
    EXPECT_EQ(UR::RobotTypeFromNames.size(), 5u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(row.type), row.code);
        EXPECT_EQ(UR::RobotTypeNames.at(row.type), row.name);
        EXPECT_EQ(UR::RobotTypeFromNames.at(row.name), row.type);
        ASSERT_NE(UR::findRobotTypeName(row.type), nullptr);
        EXPECT_EQ(*UR::findRobotTypeName(row.type), row.name);
    }
}

// Subtype codes start at -1 for Invalid, so G1 is 0 and G5 is 3.
TEST(RobotTypeTables, SubTypeNamesBothWays)
{
    struct Row
    {
        RobotSubType subType;
        int code;
        const char* name;
    } const rows[] = {
        {RobotSubType::Invalid, -1, "Invalid"},
        {RobotSubType::G1, 0, "G1"},
        {RobotSubType::G2, 1, "G2"},
        {RobotSubType::G3, 2, "G3"},
        {RobotSubType::G5, 3, "G5"},
    };
    EXPECT_EQ(UR::RobotSubTypeNames.size(), 5u);
    EXPECT_EQ(UR::RobotSubTypeFromNames.size(), 5u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(row.subType), row.code);
        EXPECT_EQ(UR::RobotSubTypeNames.at(row.subType), row.name);
        EXPECT_EQ(UR::RobotSubTypeFromNames.at(row.name), row.subType);
        ASSERT_NE(UR::findRobotSubTypeName(row.subType), nullptr);
        EXPECT_EQ(*UR::findRobotSubTypeName(row.subType), row.name);
    }
}

// Codes the controller could send that have no row: at() raises the standard
// out-of-range error, find reports the absence.
TEST(RobotTypeTables, AbsentKeys)
{
    // 5 is one past UR16's code 4; -1, 255 and 1 << 30 are not type codes either. For subtypes, 4
    // is one past G5's 3 and -2 is below Invalid's -1.
    for (int code : {5, -1, 255, 1 << 30}) {
        SCOPED_TRACE(code);
        auto const type = static_cast<RobotType>(code);
        EXPECT_EQ(outOfRangeText(UR::RobotTypeNames, type), "map::at");
        EXPECT_EQ(UR::findRobotTypeName(type), nullptr);
    }
    for (int code : {4, -2, 255}) {
        SCOPED_TRACE(code);
        auto const subType = static_cast<RobotSubType>(code);
        EXPECT_EQ(outOfRangeText(UR::RobotSubTypeNames, subType), "map::at");
        EXPECT_EQ(UR::findRobotSubTypeName(subType), nullptr);
    }
    // Name lookup is exact: case ("ur3", "g5"), blanks ("UR 3"), an empty string and names from
    // the other table ("G4", "invalid") all miss.
    for (const char* name : {"ur3", "UR 3", "", "G4"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outOfRangeText(UR::RobotTypeFromNames, std::string(name)), "map::at");
    }
    for (const char* name : {"g5", "G4", "invalid"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outOfRangeText(UR::RobotSubTypeFromNames, std::string(name)), "map::at");
    }
}

TEST(RobotTypeTables, FindGivesTheTablesOwnText)
{
    // find returns the address of the element inside the map, so the pointer stays valid as long
    // as the table does.
    EXPECT_EQ(UR::findRobotTypeName(RobotType::UR3), &UR::RobotTypeNames.at(RobotType::UR3));
    EXPECT_EQ(UR::findRobotSubTypeName(RobotSubType::G5),
              &UR::RobotSubTypeNames.at(RobotSubType::G5));
}

TEST(RobotTypeTables, ReadableFromStaticInitialisers)
{
    // This holds only if the tables were already built when g_nameReadBeforeMain's initialiser
    // ran.
    EXPECT_EQ(g_nameReadBeforeMain, "UR10");
}

} // namespace
