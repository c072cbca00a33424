#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>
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

// The six number groups of a list "[n,n,n,n,n,n]" in a controller file
// (blanks already removed), each n one or more of the characters of a
// decimal number: digits, signs, ".", "e" and "E". What a group holds is
// left to the file's own number conversion.
using NumberListGroups = std::array<std::string_view, 6>;

inline bool isNumberListCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Matches a six-number list at text[pos]; `groups` views the numbers inside
// `text` when it matches and is left as it was otherwise.
inline bool matchNumberList(std::string_view text, std::size_t pos, NumberListGroups& groups)
{
    if (pos >= text.size() || text[pos] != '[') {
        return false;
    }
    ++pos;
    NumberListGroups found;
    for (std::size_t g = 0; g < found.size(); ++g) {
        std::size_t const start = pos;
        while (pos < text.size() && isNumberListCharacter(text[pos])) {
            ++pos;
        }
        char const separator = g + 1 < found.size() ? ',' : ']';
        if (pos == start || pos >= text.size() || text[pos] != separator) {
            return false;
        }
        found[g] = text.substr(start, pos - start);
        ++pos;
    }
    groups = found;
    return true;
}

// The entry `key = [n, n, n, n, n, n]` (written without blanks, `key`
// holding the "="): the last occurrence of `key` that a well-formed list
// follows. Each try stops at the first character that is neither a number
// character nor a separator, and a key begins with a letter that is not a
// number character, so the tries together read each character a bounded
// number of times.
inline bool findLastNumberList(std::string_view text, std::string_view key,
                               NumberListGroups& groups)
{
    std::size_t pos = text.rfind(key);
    while (pos != std::string_view::npos) {
        if (matchNumberList(text, pos + key.size(), groups)) {
            return true;
        }
        if (pos == 0) {
            break;
        }
        pos = text.rfind(key, pos - 1);
    }
    return false;
}

} // namespace fundamentals
