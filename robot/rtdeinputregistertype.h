/*
 * Gives each client-writable RTDE variable a typed enumerator and a text name. Both are expanded
 * from one X-macro list, so an enumerator's value is its position in the list and its name is its
 * own spelling. Code that sends a variable looks its name up in RTDEInputRegistersMap by
 * enumerator. The bank macro is also expanded inside the output list, so an entry added, removed
 * or moved there shifts values on both sides. The output header's static_assert catches such a
 * shift; this header has no check of its own.
 */
#pragma once

#include <QString>
#include <map>

// The RTDE input variables (what a client may write to the controller),
// numbered 0 to 174 without gaps, and their protocol names.
//
// MOVIRA_RTDE_INPUT_REGISTERS lists them once, in value order; it makes both
// the enumeration (whose enumerators are the protocol names) and the name
// table, so the two cannot drift apart. The names are the controller's own,
// with their mixed forms: "input_bit_registers0_to_31" (plural, no
// underscore before the digit) beside "input_bit_register_64" (singular).
//
// The table is an inline variable (one object, built during static
// initialisation, read-only afterwards); its `at()` ends in std::out_of_range
// for a value without a row.
//
// MOVIRA_RTDE_INPUT_REGISTER_BANKS is the tail of the list, the general
// purpose registers (bits, integers, doubles); the output variables read the
// same registers back under the same names (robot/rtdeoutputregistertype.h).
// clang-format off
#define MOVIRA_RTDE_INPUT_REGISTER_BANKS(X) \
    X(input_bit_registers0_to_31) \
    X(input_bit_registers32_to_63) \
    X(input_bit_register_64) \
    X(input_bit_register_65) \
    X(input_bit_register_66) \
    X(input_bit_register_67) \
    X(input_bit_register_68) \
    X(input_bit_register_69) \
    X(input_bit_register_70) \
    X(input_bit_register_71) \
    X(input_bit_register_72) \
    X(input_bit_register_73) \
    X(input_bit_register_74) \
    X(input_bit_register_75) \
    X(input_bit_register_76) \
    X(input_bit_register_77) \
    X(input_bit_register_78) \
    X(input_bit_register_79) \
    X(input_bit_register_80) \
    X(input_bit_register_81) \
    X(input_bit_register_82) \
    X(input_bit_register_83) \
    X(input_bit_register_84) \
    X(input_bit_register_85) \
    X(input_bit_register_86) \
    X(input_bit_register_87) \
    X(input_bit_register_88) \
    X(input_bit_register_89) \
    X(input_bit_register_90) \
    X(input_bit_register_91) \
    X(input_bit_register_92) \
    X(input_bit_register_93) \
    X(input_bit_register_94) \
    X(input_bit_register_95) \
    X(input_bit_register_96) \
    X(input_bit_register_97) \
    X(input_bit_register_98) \
    X(input_bit_register_99) \
    X(input_bit_register_100) \
    X(input_bit_register_101) \
    X(input_bit_register_102) \
    X(input_bit_register_103) \
    X(input_bit_register_104) \
    X(input_bit_register_105) \
    X(input_bit_register_106) \
    X(input_bit_register_107) \
    X(input_bit_register_108) \
    X(input_bit_register_109) \
    X(input_bit_register_110) \
    X(input_bit_register_111) \
    X(input_bit_register_112) \
    X(input_bit_register_113) \
    X(input_bit_register_114) \
    X(input_bit_register_115) \
    X(input_bit_register_116) \
    X(input_bit_register_117) \
    X(input_bit_register_118) \
    X(input_bit_register_119) \
    X(input_bit_register_120) \
    X(input_bit_register_121) \
    X(input_bit_register_122) \
    X(input_bit_register_123) \
    X(input_bit_register_124) \
    X(input_bit_register_125) \
    X(input_bit_register_126) \
    X(input_bit_register_127) \
    X(input_int_register_0) \
    X(input_int_register_1) \
    X(input_int_register_2) \
    X(input_int_register_3) \
    X(input_int_register_4) \
    X(input_int_register_5) \
    X(input_int_register_6) \
    X(input_int_register_7) \
    X(input_int_register_8) \
    X(input_int_register_9) \
    X(input_int_register_10) \
    X(input_int_register_11) \
    X(input_int_register_12) \
    X(input_int_register_13) \
    X(input_int_register_14) \
    X(input_int_register_15) \
    X(input_int_register_16) \
    X(input_int_register_17) \
    X(input_int_register_18) \
    X(input_int_register_19) \
    X(input_int_register_20) \
    X(input_int_register_21) \
    X(input_int_register_22) \
    X(input_int_register_23) \
    X(input_int_register_24) \
    X(input_int_register_25) \
    X(input_int_register_26) \
    X(input_int_register_27) \
    X(input_int_register_28) \
    X(input_int_register_29) \
    X(input_int_register_30) \
    X(input_int_register_31) \
    X(input_int_register_32) \
    X(input_int_register_33) \
    X(input_int_register_34) \
    X(input_int_register_35) \
    X(input_int_register_36) \
    X(input_int_register_37) \
    X(input_int_register_38) \
    X(input_int_register_39) \
    X(input_int_register_40) \
    X(input_int_register_41) \
    X(input_int_register_42) \
    X(input_int_register_43) \
    X(input_int_register_44) \
    X(input_int_register_45) \
    X(input_int_register_46) \
    X(input_int_register_47) \
    X(input_double_register_0) \
    X(input_double_register_1) \
    X(input_double_register_2) \
    X(input_double_register_3) \
    X(input_double_register_4) \
    X(input_double_register_5) \
    X(input_double_register_6) \
    X(input_double_register_7) \
    X(input_double_register_8) \
    X(input_double_register_9) \
    X(input_double_register_10) \
    X(input_double_register_11) \
    X(input_double_register_12) \
    X(input_double_register_13) \
    X(input_double_register_14) \
    X(input_double_register_15) \
    X(input_double_register_16) \
    X(input_double_register_17) \
    X(input_double_register_18) \
    X(input_double_register_19) \
    X(input_double_register_20) \
    X(input_double_register_21) \
    X(input_double_register_22) \
    X(input_double_register_23) \
    X(input_double_register_24) \
    X(input_double_register_25) \
    X(input_double_register_26) \
    X(input_double_register_27) \
    X(input_double_register_28) \
    X(input_double_register_29) \
    X(input_double_register_30) \
    X(input_double_register_31) \
    X(input_double_register_32) \
    X(input_double_register_33) \
    X(input_double_register_34) \
    X(input_double_register_35) \
    X(input_double_register_36) \
    X(input_double_register_37) \
    X(input_double_register_38) \
    X(input_double_register_39) \
    X(input_double_register_40) \
    X(input_double_register_41) \
    X(input_double_register_42) \
    X(input_double_register_43) \
    X(input_double_register_44) \
    X(input_double_register_45) \
    X(input_double_register_46) \
    X(input_double_register_47)

// The thirteen named entries take values 0 to 12, so the banks begin at 13.
// input_bit_registers0_to_31 is 13 and input_bit_registers32_to_63 is 14. input_bit_register_64 to
// _127 are 15 to 78, the 48 int registers are 79 to 126 and the 48 double registers are 127 to
// 174. Adding an entry here, before the banks, moves every bank value up by one.
#define MOVIRA_RTDE_INPUT_REGISTERS(X) \
    X(external_force_torque) \
    X(speed_slider_mask) \
    X(speed_slider_fraction) \
    X(standard_digital_output_mask) \
    X(standard_digital_output) \
    X(configurable_digital_output_mask) \
    X(configurable_digital_output) \
    X(tool_digital_output_mask) \
    X(tool_digital_output) \
    X(standard_analog_output_mask) \
    X(standard_analog_output_type) \
    X(standard_analog_output_0) \
    X(standard_analog_output_1) \
    MOVIRA_RTDE_INPUT_REGISTER_BANKS(X)
// clang-format on

namespace UR {

// No enumerator has an initializer, so each takes the value after the one before it. The explicit
// int base lets static_cast<int> give the protocol number directly, e.g. standard_analog_output_1
// gives 12. Being scoped, these enumerators do not collide with the same names in
// RTDEOutputRegisterType, whose values differ.
enum class RTDEInputRegisterType : int
{
// Each list entry becomes "name,", and a trailing comma after the last one is allowed in an
// enumerator list. The helper is undefined right after use, so the output header can define its
// own of the same name. A name listed twice fails to compile as a duplicate enumerator.
#define MOVIRA_RTDE_ENUMERATOR(name) name,
    MOVIRA_RTDE_INPUT_REGISTERS(MOVIRA_RTDE_ENUMERATOR)
#undef MOVIRA_RTDE_ENUMERATOR
};

// Each row pairs an enumerator with #name, the stringized macro argument, so the text is the
// enumerator's own spelling: RTDEInputRegisterType::input_int_register_3 maps to
// "input_int_register_3". std::map orders rows by enumerator value, so iteration walks 0 to 174 in
// list order. Being const, the table offers find() and at() but not operator[], so a lookup never
// adds a row.
inline const std::map<RTDEInputRegisterType, QString> RTDEInputRegistersMap = {
#define MOVIRA_RTDE_ROW(name) {RTDEInputRegisterType::name, QStringLiteral(#name)},
    MOVIRA_RTDE_INPUT_REGISTERS(MOVIRA_RTDE_ROW)
#undef MOVIRA_RTDE_ROW
};

} // namespace UR
