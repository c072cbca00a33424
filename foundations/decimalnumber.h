#pragma once

#include <charconv>
#include <cstddef>
#include <system_error>

namespace fundamentals {

// Reading decimal numbers from controller files, whatever the process's
// locale. Qt programs take the user's locale, and under a comma-decimal
// locale strtod reads "3.34" as 3 and std::stod throws; these functions
// always take "." as the decimal point.
//
// A decimal number is: an optional sign, digits with at most one "." among
// them (at least one digit in all), then optionally an exponent: "e" or "E",
// an optional sign and at least one digit. An "e" without digits after it is
// not part of the number.

// Length of the longest leading part of [begin, end) that is a decimal
// number; 0 when the text does not begin with one.
inline std::size_t decimalNumberLength(char const* begin, char const* end)
{
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    char const* p = begin;
    if (p != end && (*p == '+' || *p == '-')) {
        ++p;
    }
    std::size_t digits = 0;
    while (p != end && isDigit(*p)) {
        ++p;
        ++digits;
    }
    if (p != end && *p == '.') {
        ++p;
        while (p != end && isDigit(*p)) {
            ++p;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        char const* q = p + 1;
        if (q != end && (*q == '+' || *q == '-')) {
            ++q;
        }
        char const* exponentDigits = q;
        while (q != end && isDigit(*q)) {
            ++q;
        }
        if (q != exponentDigits) {
            p = q;
        }
    }
    return static_cast<std::size_t>(p - begin);
}

// Reads the longest leading decimal number of [begin, end) into `value` and
// ignores the rest, as strtod does under the classic locale. Returns false,
// leaving `value` as it was, when the text does not begin with a number or
// the number lies outside the range of a double.
inline bool readLeadingDouble(char const* begin, char const* end, double& value)
{
    std::size_t const length = decimalNumberLength(begin, end);
    if (length == 0) {
        return false;
    }
    char const* first = begin;
    char const* const last = begin + length;
    if (*first == '+') {
        ++first; // from_chars takes no plus sign; a sign cannot follow it here
    }
    double result = 0.0;
    std::from_chars_result const r = std::from_chars(first, last, result);
    if (r.ec != std::errc() || r.ptr != last) {
        return false;
    }
    value = result;
    return true;
}

} // namespace fundamentals
