/*
 * Checks the tables that map enum values to display names: each table's size, its rows, and what
 * an absent key gives. A missing key makes at() throw std::out_of_range with the text "map::at",
 * and each find function returns null. The two register tables are checked for rows named by a
 * numbered rule and for distinct names over dense keys.
 */
#include "calibrationstatus.h"
#include "fromjsonerrorcode.h"
#include "robotmode.h"
#include "rtdeinputregistertype.h"
#include "rtdeoutputregistertype.h"
#include "safetymode.h"
#include "trajstatus.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QString>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using UR::RTDEInputRegisterType;
using UR::RTDEOutputRegisterType;

// Turns a lookup into one comparable string: the exception's text when at() throws, or "no
// exception" when the key is present.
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

// Casts a plain int to the enum key, so values outside the enum, such as -1 or 1000, can be looked
// up too. An absent key throws from at().
QString inputName(int value)
{
    return UR::RTDEInputRegistersMap.at(static_cast<RTDEInputRegisterType>(value));
}

QString outputName(int value)
{
    return UR::RTDEOutputRegisterMap.at(static_cast<RTDEOutputRegisterType>(value));
}

TEST(RobotModeTable, RowsAndAbsentValues)
{
    struct Row
    {
        int value;
        const char* text;
    } const rows[] = {
        {0, "RobotMode::Disconnected"},     {1, "RobotMode::ConfirmSafety"},
        {2, "RobotMode::Booting"},          {3, "RobotMode::PowerOff"},
        {4, "RobotMode::PowerOn"},          {5, "RobotMode::Idle"},
        {6, "RobotMode::BackDrive"},        {7, "RobotMode::Running"},
        {8, "RobotMode::UpdatingFirmware"}, {255, "RobotMode::Undefined"},
    };
    // Ten rows: values 0 to 8 and 255, with nothing between.
    EXPECT_EQ(UR::RobotModeName.size(), 10u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const mode = static_cast<UR::RobotMode>(row.value);
        EXPECT_EQ(UR::RobotModeName.at(mode), row.text);
        ASSERT_NE(UR::findRobotModeName(mode), nullptr);
        EXPECT_EQ(*UR::findRobotModeName(mode), row.text);
    }
    // Values in the gap between 8 and 255, and the one just below 255, are absent. Both lookups
    // must say so: at() by throwing, find by returning null.
    for (int value : {9, 100, 254}) {
        SCOPED_TRACE(value);
        auto const mode = static_cast<UR::RobotMode>(value);
        EXPECT_EQ(outOfRangeText(UR::RobotModeName, mode), "map::at");
        EXPECT_EQ(UR::findRobotModeName(mode), nullptr);
    }
}

TEST(SafetyModeTable, RowsAndAbsentValues)
{
    const char* const texts[] = {"Normal",
                                 "Reduced",
                                 "Protective stop",
                                 "Recovery",
                                 "Safeguard",
                                 "System emnergency stop",
                                 "Robot emergency stop",
                                 "Violation",
                                 "Fault",
                                 "Validate joint ID",
                                 "Undefined"};
    EXPECT_EQ(UR::SafetyModeNames.size(), 11u);
    // Safety modes are keyed 1 to 11, so value v is checked against texts[v - 1].
    for (int value = 1; value <= 11; ++value) {
        SCOPED_TRACE(value);
        auto const mode = static_cast<UR::SafetyMode>(value);
        EXPECT_EQ(UR::SafetyModeNames.at(mode), texts[value - 1]);
        ASSERT_NE(UR::findSafetyModeName(mode), nullptr);
        EXPECT_EQ(*UR::findSafetyModeName(mode), texts[value - 1]);
    }
    EXPECT_EQ(UR::SafetyModeNames.at(UR::SafetyMode::SystemEmergencyStop),
              "System emnergency stop");
    // 0 lies below the first key and 12 past the last.
    for (int value : {0, 12, 255}) {
        SCOPED_TRACE(value);
        auto const mode = static_cast<UR::SafetyMode>(value);
        EXPECT_EQ(outOfRangeText(UR::SafetyModeNames, mode), "map::at");
        EXPECT_EQ(UR::findSafetyModeName(mode), nullptr);
    }
}

TEST(UnreadTables, Rows)
{
    using UR::CalibrationStatus;
    EXPECT_EQ(UR::CalibrationStatusName.size(), 4u);
    EXPECT_EQ(UR::CalibrationStatusName.at(CalibrationStatus::NotInitialized), "NotInitialized");
    EXPECT_EQ(UR::CalibrationStatusName.at(CalibrationStatus::NotLinearised), "NotLinearised");
    EXPECT_EQ(UR::CalibrationStatusName.at(CalibrationStatus::Linearised), "Linearised");
    // Value 3 is a fourth row, named "Invalid". Value 4 is absent, so find returns null.
    EXPECT_EQ(UR::CalibrationStatusName.at(static_cast<CalibrationStatus>(3)), "Invalid");
    EXPECT_EQ(UR::findCalibrationStatusName(static_cast<CalibrationStatus>(4)), nullptr);

    EXPECT_EQ(UR::__trajStatusStringMap.size(), 13u);
    // The trajectory table's keys start at -1, a value below zero cast into the enum.
    EXPECT_EQ(UR::__trajStatusStringMap.at(static_cast<UR::TrajStatus>(-1)), "NotInitialized");
    EXPECT_EQ(UR::__trajStatusStringMap.at(static_cast<UR::TrajStatus>(8)),
              "PalletizerBoxNumberOutOfRange");
    EXPECT_EQ(UR::__trajStatusStringMap.at(static_cast<UR::TrajStatus>(11)), "EmptyLayer");

    struct Row
    {
        int code;
        const char* text;
    } const jsonRows[] = {
        {0, "No error"},
        {1, "One parameter is invalid in the fromJson request"},
        {0x10000, "Invalid force control feature in JSON string."},
        {0x20000, "Arrays for joint positions, TCP poses, and timestamps must have the same size."},
    };
    // The codes are 0, 1, 0x10000 and 0x20000, so the keys are not consecutive.
    EXPECT_EQ(FromJsonErrorCodeMap.size(), 4u);
    for (auto const& row : jsonRows) {
        SCOPED_TRACE(row.code);
        // The map's values are C strings, so EXPECT_STREQ compares their characters rather than
        // their pointers.
        EXPECT_STREQ(FromJsonErrorCodeMap.at(static_cast<FromJsonErrorCode>(row.code)), row.text);
    }
}

TEST(RTDEInputRegisters, SpotValuesAndAbsentKeys)
{
    struct Row
    {
        int value;
        const char* name;
    } const rows[] = {
        {0, "external_force_torque"},       {2, "speed_slider_fraction"},
        {11, "standard_analog_output_0"},   {12, "standard_analog_output_1"},
        {13, "input_bit_registers0_to_31"}, {14, "input_bit_registers32_to_63"},
        {15, "input_bit_register_64"},      {78, "input_bit_register_127"},
        {79, "input_int_register_0"},       {126, "input_int_register_47"},
        {127, "input_double_register_0"},   {174, "input_double_register_47"},
    };
    // 175 rows, keyed 0 to 174. Bit registers 64 to 127 sit at values 15 to 78, int registers 0 to
    // 47 at 79 to 126, and double registers 0 to 47 at 127 to 174.
    EXPECT_EQ(UR::RTDEInputRegistersMap.size(), 175u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(inputName(row.value), QString::fromLatin1(row.name));
    }
    EXPECT_EQ(static_cast<int>(RTDEInputRegisterType::input_double_register_47), 174);
    // 175 is one past the last key, and -1 one before the first.
    for (int value : {175, -1, 1000}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(
            outOfRangeText(UR::RTDEInputRegistersMap, static_cast<RTDEInputRegisterType>(value)),
            "map::at");
    }
}

TEST(RTDEOutputRegisters, SpotValuesAndAbsentKeys)
{
    struct Row
    {
        int value;
        const char* name;
    } const rows[] = {
        {0, "timestamp"},
        {2, "target_qd"},
        {6, "actual_q"},
        {10, "actual_TCP_pose"},
        {12, "actual_TCP_force"},
        {30, "runtime_state"},
        {38, "standard_analog_output0"},
        {43, "euromap67_24V_voltage"},
        {52, "tcp_force_scalar"},
        {53, "output_bit_registers0_to_31"},
        {54, "output_bit_registers32_to_63"},
        {55, "output_bit_register_64"},
        {118, "output_bit_register_127"},
        {119, "output_int_register_0"},
        {166, "output_int_register_47"},
        {167, "output_double_register_0"},
        {214, "output_double_register_47"},
        {215, "input_bit_registers0_to_31"},
        {216, "input_bit_registers32_to_63"},
        {217, "input_bit_register_64"},
        {280, "input_bit_register_127"},
        {281, "input_int_register_0"},
        {328, "input_int_register_47"},
        {329, "input_double_register_0"},
        {376, "input_double_register_47"},
        {377, "tool_output_mode"},
        {378, "tool_digital_output0_mode"},
        {379, "tool_digital_output1_mode"},
    };
    // 380 rows, keyed 0 to 379. After the robot's own outputs, 215 to 376 repeat the input
    // registers, and 377 to 379 hold the tool modes.
    EXPECT_EQ(UR::RTDEOutputRegisterMap.size(), 380u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outputName(row.value), QString::fromLatin1(row.name));
    }
    for (int value : {380, -1, 1000}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(
            outOfRangeText(UR::RTDEOutputRegisterMap, static_cast<RTDEOutputRegisterType>(value)),
            "map::at");
    }
}

// Every row of the numbered register runs, against the rule that names them.
TEST(RTDERegisters, NumberedRunsFollowTheirRule)
{
    // A run of consecutive keys in one table. `output` picks the table, `first` is its first key,
    // and `firstNumber` is the number in the first name. For example, the input bit run maps value
    // 15 + k to "input_bit_register_" followed by 64 + k, so 78 is register 127.
    struct Run
    {
        bool output;
        int first;
        int count;
        const char* prefix;
        int firstNumber;
    } const runs[] = {
        {false, 15, 64, "input_bit_register_", 64},
        {false, 79, 48, "input_int_register_", 0},
        {false, 127, 48, "input_double_register_", 0},
        {true, 55, 64, "output_bit_register_", 64},
        {true, 119, 48, "output_int_register_", 0},
        {true, 167, 48, "output_double_register_", 0},
        {true, 217, 64, "input_bit_register_", 64},
        {true, 281, 48, "input_int_register_", 0},
        {true, 329, 48, "input_double_register_", 0},
    };
    for (auto const& run : runs) {
        for (int k = 0; k < run.count; ++k) {
            int const value = run.first + k;
            QString const expected =
                QString::fromLatin1(run.prefix) + QString::number(run.firstNumber + k);
            EXPECT_EQ(run.output ? outputName(value) : inputName(value), expected)
                << "value " << value;
        }
    }
    // The input bits read back as outputs carry the same names as the inputs.
    for (int k = 0; k < 64; ++k) {
        // Output values 217 to 280 carry the names of input values 15 to 78.
        EXPECT_EQ(outputName(217 + k), inputName(15 + k));
    }
}

// The tables are keyed densely: no value in range is missing, none repeated.
TEST(RTDERegisters, NamesAreDistinctWithinEachTable)
{
    // A QSet keeps one copy of each name, so a size equal to the table's row count means no name
    // repeats.
    QSet<QString> inputs;
    for (auto const& row : UR::RTDEInputRegistersMap) {
        inputs.insert(row.second);
    }
    EXPECT_EQ(inputs.size(), 175);
    QSet<QString> outputs;
    for (auto const& row : UR::RTDEOutputRegisterMap) {
        outputs.insert(row.second);
    }
    EXPECT_EQ(outputs.size(), 380);
    // The map's last element holds its largest key. With 175 keys, largest 174, and none below 0,
    // every value from 0 to 174 is present. The same holds for 380 keys up to 379.
    EXPECT_EQ(static_cast<int>(UR::RTDEInputRegistersMap.rbegin()->first), 174);
    EXPECT_EQ(static_cast<int>(UR::RTDEOutputRegisterMap.rbegin()->first), 379);
}

} // namespace
