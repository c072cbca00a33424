/*
 * Gives each controller-published RTDE variable a typed enumerator and a text name. Both are
 * expanded from one X-macro list that embeds the input header's register banks after the output's
 * own registers. Because the values come from list positions, the static_assert at the end is the
 * only check that the embedded banks and the entries around them stay at the expected numbers.
 * Code that subscribes to a variable looks its name up in RTDEOutputRegisterMap by enumerator. The
 * same name text can appear in both tables under different numbers.
 */
#pragma once

#include "rtdeinputregistertype.h"

#include <QString>
#include <map>

// The RTDE output variables (what the controller can publish), numbered 0 to
// 379 without gaps, and their protocol names.
//
// MOVIRA_RTDE_OUTPUT_REGISTERS lists them once, in value order; it makes both
// the enumeration (whose enumerators are the protocol names) and the name
// table, so the two cannot drift apart. The names are the controller's own,
// with their mixed forms: "input_bit_registers0_to_31" (plural, no
// underscore before the digit) beside "input_bit_register_64" (singular), and
// "standard_analog_output0" here where the input side has
// "standard_analog_output_0". Values 215 to 376 read the input registers back,
// listed once by MOVIRA_RTDE_INPUT_REGISTER_BANKS.
//
// The table is an inline variable (one object, built during static
// initialisation, read-only afterwards); its `at()` ends in std::out_of_range
// for a value without a row.
// clang-format off
#define MOVIRA_RTDE_OUTPUT_REGISTERS(X) \
    X(timestamp) \
    X(target_q) \
    X(target_qd) \
    X(target_qdd) \
    X(target_current) \
    X(target_moment) \
    X(actual_q) \
    X(actual_qd) \
    X(actual_current) \
    X(joint_control_output) \
    X(actual_TCP_pose) \
    X(actual_TCP_speed) \
    X(actual_TCP_force) \
    X(target_TCP_pose) \
    X(target_TCP_speed) \
    X(actual_digital_input_bits) \
    X(joint_temperatures) \
    X(actual_execution_time) \
    X(robot_mode) \
    X(joint_mode) \
    X(safety_mode) \
    X(actual_tool_accelerometer) \
    X(speed_scaling) \
    X(target_speed_fraction) \
    X(actual_momentum) \
    X(actual_main_voltage) \
    X(actual_robot_voltage) \
    X(actual_robot_current) \
    X(actual_joint_voltage) \
    X(actual_digital_output_bits) \
    X(runtime_state) \
    X(elbow_position) \
    X(elbow_velocity) \
    X(robot_status_bits) \
    X(safety_status_bits) \
    X(analog_io_types) \
    X(standard_analog_input0) \
    X(standard_analog_input1) \
    X(standard_analog_output0) \
    X(standard_analog_output1) \
    X(io_current) \
    X(euromap67_input_bits) \
    X(euromap67_output_bits) \
    X(euromap67_24V_voltage) \
    X(euromap67_24V_current) \
    X(tool_mode) \
    X(tool_analog_input_types) \
    X(tool_analog_input0) \
    X(tool_analog_input1) \
    X(tool_output_voltage) \
    X(tool_output_current) \
    X(tool_temperature) \
    X(tcp_force_scalar) \
    X(output_bit_registers0_to_31) \
    X(output_bit_registers32_to_63) \
    X(output_bit_register_64) \
    X(output_bit_register_65) \
    X(output_bit_register_66) \
    X(output_bit_register_67) \
    X(output_bit_register_68) \
    X(output_bit_register_69) \
    X(output_bit_register_70) \
    X(output_bit_register_71) \
    X(output_bit_register_72) \
    X(output_bit_register_73) \
    X(output_bit_register_74) \
    X(output_bit_register_75) \
    X(output_bit_register_76) \
    X(output_bit_register_77) \
    X(output_bit_register_78) \
    X(output_bit_register_79) \
    X(output_bit_register_80) \
    X(output_bit_register_81) \
    X(output_bit_register_82) \
    X(output_bit_register_83) \
    X(output_bit_register_84) \
    X(output_bit_register_85) \
    X(output_bit_register_86) \
    X(output_bit_register_87) \
    X(output_bit_register_88) \
    X(output_bit_register_89) \
    X(output_bit_register_90) \
    X(output_bit_register_91) \
    X(output_bit_register_92) \
    X(output_bit_register_93) \
    X(output_bit_register_94) \
    X(output_bit_register_95) \
    X(output_bit_register_96) \
    X(output_bit_register_97) \
    X(output_bit_register_98) \
    X(output_bit_register_99) \
    X(output_bit_register_100) \
    X(output_bit_register_101) \
    X(output_bit_register_102) \
    X(output_bit_register_103) \
    X(output_bit_register_104) \
    X(output_bit_register_105) \
    X(output_bit_register_106) \
    X(output_bit_register_107) \
    X(output_bit_register_108) \
    X(output_bit_register_109) \
    X(output_bit_register_110) \
    X(output_bit_register_111) \
    X(output_bit_register_112) \
    X(output_bit_register_113) \
    X(output_bit_register_114) \
    X(output_bit_register_115) \
    X(output_bit_register_116) \
    X(output_bit_register_117) \
    X(output_bit_register_118) \
    X(output_bit_register_119) \
    X(output_bit_register_120) \
    X(output_bit_register_121) \
    X(output_bit_register_122) \
    X(output_bit_register_123) \
    X(output_bit_register_124) \
    X(output_bit_register_125) \
    X(output_bit_register_126) \
    X(output_bit_register_127) \
    X(output_int_register_0) \
    X(output_int_register_1) \
    X(output_int_register_2) \
    X(output_int_register_3) \
    X(output_int_register_4) \
    X(output_int_register_5) \
    X(output_int_register_6) \
    X(output_int_register_7) \
    X(output_int_register_8) \
    X(output_int_register_9) \
    X(output_int_register_10) \
    X(output_int_register_11) \
    X(output_int_register_12) \
    X(output_int_register_13) \
    X(output_int_register_14) \
    X(output_int_register_15) \
    X(output_int_register_16) \
    X(output_int_register_17) \
    X(output_int_register_18) \
    X(output_int_register_19) \
    X(output_int_register_20) \
    X(output_int_register_21) \
    X(output_int_register_22) \
    X(output_int_register_23) \
    X(output_int_register_24) \
    X(output_int_register_25) \
    X(output_int_register_26) \
    X(output_int_register_27) \
    X(output_int_register_28) \
    X(output_int_register_29) \
    X(output_int_register_30) \
    X(output_int_register_31) \
    X(output_int_register_32) \
    X(output_int_register_33) \
    X(output_int_register_34) \
    X(output_int_register_35) \
    X(output_int_register_36) \
    X(output_int_register_37) \
    X(output_int_register_38) \
    X(output_int_register_39) \
    X(output_int_register_40) \
    X(output_int_register_41) \
    X(output_int_register_42) \
    X(output_int_register_43) \
    X(output_int_register_44) \
    X(output_int_register_45) \
    X(output_int_register_46) \
    X(output_int_register_47) \
    X(output_double_register_0) \
    X(output_double_register_1) \
    X(output_double_register_2) \
    X(output_double_register_3) \
    X(output_double_register_4) \
    X(output_double_register_5) \
    X(output_double_register_6) \
    X(output_double_register_7) \
    X(output_double_register_8) \
    X(output_double_register_9) \
    X(output_double_register_10) \
    X(output_double_register_11) \
    X(output_double_register_12) \
    X(output_double_register_13) \
    X(output_double_register_14) \
    X(output_double_register_15) \
    X(output_double_register_16) \
    X(output_double_register_17) \
    X(output_double_register_18) \
    X(output_double_register_19) \
    X(output_double_register_20) \
    X(output_double_register_21) \
    X(output_double_register_22) \
    X(output_double_register_23) \
    X(output_double_register_24) \
    X(output_double_register_25) \
    X(output_double_register_26) \
    X(output_double_register_27) \
    X(output_double_register_28) \
    X(output_double_register_29) \
    X(output_double_register_30) \
    X(output_double_register_31) \
    X(output_double_register_32) \
    X(output_double_register_33) \
    X(output_double_register_34) \
    X(output_double_register_35) \
    X(output_double_register_36) \
    X(output_double_register_37) \
    X(output_double_register_38) \
    X(output_double_register_39) \
    X(output_double_register_40) \
    X(output_double_register_41) \
    X(output_double_register_42) \
    X(output_double_register_43) \
    X(output_double_register_44) \
    X(output_double_register_45) \
    X(output_double_register_46) \
    X(output_double_register_47) \
    MOVIRA_RTDE_INPUT_REGISTER_BANKS(X) \
    X(tool_output_mode) \
    X(tool_digital_output0_mode) \
    X(tool_digital_output1_mode)
// clang-format on

namespace UR {

// Values follow list order with no initializers. The 53 output-only names before the registers
// take 0 to 52, and output_bit_registers0_to_31 and 32_to_63 take 53 and 54.
// output_bit_register_64 to _127 take 55 to 118, the int registers 119 to 166 and the double
// registers 167 to 214. The embedded input banks follow at 215, so input_bit_registers0_to_31 is
// 13 as an RTDEInputRegisterType but 215 here; an int taken from one enumeration does not name the
// same variable in the other.
enum class RTDEOutputRegisterType : int
{
// Same expansion as in the input header. Defining and undefining the helper around each use keeps
// the two headers from clashing when both are included, as this one includes the other.
#define MOVIRA_RTDE_ENUMERATOR(name) name,
    MOVIRA_RTDE_OUTPUT_REGISTERS(MOVIRA_RTDE_ENUMERATOR)
#undef MOVIRA_RTDE_ENUMERATOR
};

// Rows are built by stringizing each list entry, so each name equals the enumerator's spelling,
// including mixed forms such as standard_analog_output0. The rows for values 215 to 376 carry the
// same text as the input table's rows 13 to 174. Iteration runs in value order, and at() on a
// value cast from outside 0 to 379 throws.
inline const std::map<RTDEOutputRegisterType, QString> RTDEOutputRegisterMap = {
#define MOVIRA_RTDE_ROW(name) {RTDEOutputRegisterType::name, QStringLiteral(#name)},
    MOVIRA_RTDE_OUTPUT_REGISTERS(MOVIRA_RTDE_ROW)
#undef MOVIRA_RTDE_ROW
};

// Three points pin the whole layout: the first embedded input value, the last one and the final
// value. Traced: 53 output-only names plus 162 output register rows give 215; adding the 162 input
// bank rows gives 376; the three tool modes end at 379. An entry inserted or removed before the
// tool modes, here or in MOVIRA_RTDE_INPUT_REGISTER_BANKS, moves one of these and stops
// compilation. A change that keeps all three counts, such as two entries swapped, passes.
static_assert(static_cast<int>(RTDEOutputRegisterType::input_bit_registers0_to_31) == 215 &&
                  static_cast<int>(RTDEOutputRegisterType::input_double_register_47) == 376 &&
                  static_cast<int>(RTDEOutputRegisterType::tool_digital_output1_mode) == 379,
              "the output variables keep their protocol values");

} // namespace UR
