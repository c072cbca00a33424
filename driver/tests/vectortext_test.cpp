/*
 * Checks formatVectorToString against the output of printf's %f. Each value is written with six
 * decimals, and the values are joined by " , " inside parentheses. The tests cover doubles, floats
 * widened to double, and a comma-decimal C locale, which must still give a dot.
 */
#include "vectortext.h"

#include <QString>
#include <QVector>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace {

TEST(VectorText, PrintsEachValueAsPercentFJoinedByBlankCommaBlank)
{
    // One input vector and the exact Latin-1 text it must format to.
    struct Case
    {
        QVector<double> values;
        char const* text;
    };
    // The cases cover an empty vector, signed zero, rounding ties, large magnitudes in fixed
    // notation, and infinity and NaN as printf spells them.
    Case const cases[] = {
        {{1.25, -0.5, 12, 0.01, 0, -0.123},
         "(1.250000 , -0.500000 , 12.000000 , 0.010000 , 0.000000 , -0.123000)"},
        {{}, "()"},
        {{-0.0}, "(-0.000000)"},          // printf keeps the sign of zero
        {{-0.0000004}, "(-0.000000)"},    // and of what rounds to zero
        {{0.0078125}, "(0.007812)"},      // an exact tie rounds to even
        {{1e10}, "(10000000000.000000)"}, // fixed notation, never an exponent
        {{std::numeric_limits<double>::infinity()}, "(inf)"},
        {{std::nan("")}, "(nan)"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(formatVectorToString(c.values), QString::fromLatin1(c.text));
    }
}

// A float passed to printf is widened to double, so the digits beyond float precision show:
// 1234.5678f prints as 1234.567749.
TEST(VectorText, FloatsAreWidenedAsPrintfArgumentsAre)
{
    // 0.1f is 0.100000001490116..., 1234.5678f is 1234.567749...
    QVector<float> const values{0.1f, 1234.5678f, -10.0f, 0.001f};
    // Only the length is compared for the largest float: 39 integer digits plus ".000000" and the
    // parentheses.
    EXPECT_EQ(formatVectorToString(values),
              QStringLiteral("(0.100000 , 1234.567749 , -10.000000 , 0.001000)"));
    // The largest float still fits.
    EXPECT_EQ(formatVectorToString(QVector<float>{std::numeric_limits<float>::max()}).size(),
              QStringLiteral("(340282346638528859811704183484516925440.000000)").size());
}

TEST(VectorText, TheDecimalPointStaysADotUnderACommaLocale)
{
    char const* const commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
    char const* chosen = nullptr;
    // The old locale name is copied into a string, since a later setlocale call may overwrite the
    // text it returned.
    std::string const before = std::setlocale(LC_ALL, nullptr);
    for (char const* name : commaLocales) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    // GTEST_SKIP returns from the test; no locale was changed when every setlocale call failed.
    if (chosen == nullptr) {
        GTEST_SKIP() << "no comma-decimal locale installed (locales package with de_DE.UTF-8)";
    }
    // This proves the chosen locale really writes a comma, so the next check tests something.
    char plain[32];
    std::snprintf(plain, sizeof plain, "%f", 1.25);
    EXPECT_STREQ(plain, "1,250000") << "the locale " << chosen << " should write a comma";
    EXPECT_EQ(formatVectorToString(QVector<float>{1.25f, -0.5f}),
              QStringLiteral("(1.250000 , -0.500000)"));
    // EXPECT failures do not return, so the old locale is restored even when a check fails.
    std::setlocale(LC_ALL, before.c_str());
}

} // namespace
