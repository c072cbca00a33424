/*
 * Tests that decimalNumberLength and readLeadingDouble find the number at the start of a character
 * range in the classic form: optional sign, digits with an optional point, and an exponent only
 * when it has digits. One case table drives both functions through checkAll, first under the C
 * locale and then under a comma-decimal C locale and Qt default locale. readLeadingDouble must
 * report failure and leave its output alone whenever the length is zero or the value is out of
 * range. The last test also shows that only characters inside the given range are read.
 */
#include "decimalnumber.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <clocale>
#include <cstring>
#include <string>

namespace {

struct Case
{
    char const* text;
    std::size_t length; // of the leading number
    double value;       // when length > 0
};

// Incomplete tails are not consumed: "1e" and "2e+" stop before the exponent, "1.2.3" stops at the
// second point, and in "3,34" the comma ends the number after one character.
Case const kCases[] = {
    {"7", 1, 7},       {"-1.5e-05", 8, -1.5e-05},
    {"+2E3", 4, 2000}, {".5", 2, 0.5},
    {"5.", 2, 5},      {"-.25x", 4, -0.25},
    {"3.34", 4, 3.34}, {"1.2.3", 3, 1.2},
    {"4e5e6", 3, 4e5}, {"1e", 1, 1},
    {"2e+", 1, 2},     {"3E-", 1, 3},
    {"1e+07", 5, 1e7}, {"0.000276,", 8, 0.000276},
    {"-0", 2, 0},      {"", 0, 0},
    {"-", 0, 0},       {"+", 0, 0},
    {".", 0, 0},       {"e5", 0, 0},
    {"+-1", 0, 0},     {"--1", 0, 0},
    {" 1", 0, 0},      {"3,34", 1, 3},
};

void checkAll()
{
    for (Case const& c : kCases) {
        char const* end = c.text + std::strlen(c.text);
        EXPECT_EQ(fundamentals::decimalNumberLength(c.text, end), c.length) << c.text;
        // 42 is a sentinel: on failure it must survive, proving the output is written only on
        // success.
        double value = 42.0;
        EXPECT_EQ(fundamentals::readLeadingDouble(c.text, end, value), c.length > 0) << c.text;
        EXPECT_EQ(value, c.length > 0 ? c.value : 42.0) << c.text;
    }
}

TEST(DecimalNumber, LeadingNumbersInTheClassicForm)
{
    checkAll();
}

TEST(DecimalNumber, SameUnderACommaDecimalLocale)
{
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (scripts/test generates it)";
    }
    // Under this locale strtod stops at the point and gives 3, so the checks that follow really
    // run with a comma decimal in force.
    EXPECT_EQ(std::strtod("3.34", nullptr), 3.0); // the locale is in force
    checkAll();
    // The Qt default locale is switched as well, so neither locale layer may change the result.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    checkAll();
    // Both locales are restored so that later tests run in the classic form again.
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_ALL, "C");
}

TEST(DecimalNumber, OutOfRangeIsNoNumberAndTheBoundsOnlyLookAtTheRange)
{
    for (char const* text : {"1e999", "-1e400", "1e-400"}) {
        double value = 42.0;
        EXPECT_FALSE(fundamentals::readLeadingDouble(text, text + std::strlen(text), value))
            << text;
        EXPECT_EQ(value, 42.0);
    }
    // A one followed by 400 zeros is 1e400 and overflows; its first 300 characters are a one and
    // 299 zeros, so reading only those gives 1e299.
    std::string const big = "1" + std::string(400, '0');
    double value = 0;
    EXPECT_FALSE(fundamentals::readLeadingDouble(big.data(), big.data() + big.size(), value));
    EXPECT_TRUE(fundamentals::readLeadingDouble(big.data(), big.data() + 300, value));
    EXPECT_EQ(value, 1e299);

    char const text[] = "12345";
    // The range ends after "12", so the digits after it are ignored; an empty range is no number
    // at all.
    EXPECT_TRUE(fundamentals::readLeadingDouble(text, text + 2, value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(fundamentals::readLeadingDouble(text, text, value));
}

} // namespace
