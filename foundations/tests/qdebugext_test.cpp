/*
 * Checks how a six-element vector is written to a qDebug stream under the QDebugExt settings,
 * reading each emitted message back through a LogCapture. One test compares the default output for
 * ordinary, zero, large, tiny, negative-zero and non-finite values. Another checks that the vector
 * keeps its own precision and width while the surrounding stream's spacing, precision and width
 * survive it. A third sets the process-wide precision, width and fixed-notation statics directly.
 * Those statics are shared by every test in the process, so the fixture restores them after each
 * test.
 */
#include "logcapture.h"
#include "qdebugext.h"

#include <gtest/gtest.h>

#include <QString>
#include <limits>
#include <string>
#include <vector>

using V6 = fundamentals::VectorXd<double, 6>;

namespace {

class VectorPrinterTest : public ::testing::Test
{
protected:
    // All three statics are reset, because the last ProcessWideSettings case leaves precision 6,
    // width 4. Without the reset, that width would reach later tests and make
    // SettingsStartAtTheirDefaults fail.
    void TearDown() override
    {
        QDebugExt::_realNumberPrecision = QDebugExt::__realNumberPrecisionDefault;
        QDebugExt::_fieldWidth = QDebugExt::__fieldWidthDefault;
        QDebugExt::_isFixed = QDebugExt::__isFixedDefault;
    }
    // Gives the text of the newest captured message, or "<nothing>" when none was emitted. A
    // missing message then fails the comparison with a readable value instead of reading past an
    // empty list.
    std::string last() const
    {
        auto const messages = log.messages();
        return messages.empty() ? "<nothing>" : messages.back().text.toStdString();
    }

    testlog::LogCapture log;
};

TEST_F(VectorPrinterTest, DefaultFormat)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        V6 v;
        char const* text;
    };
    // Default precision is 6 significant digits in general form. 123456 fits and stays as written,
    // while 1234567 needs seven digits and becomes 1.23457e+06. The expected texts also show -0.0
    // printed as 0 and the non-finite values as nan, inf and -inf.
    Case const cases[] = {
        {V6(0.1, -2, 3.5, 0, 0, 0.0000001), "[0.1, -2, 3.5, 0, 0, 1e-07]"},
        {V6(0, 0, 0, 0, 0, 0), "[0, 0, 0, 0, 0, 0]"},
        {V6(3.14159265358979, -2.71828182845905, 123456, 1234567, 0.000123456, 1e20),
         "[3.14159, -2.71828, 123456, 1.23457e+06, 0.000123456, 1e+20]"},
        {V6(1.5, -0.0, 100, 0.25, 6.2831853, -1e-300), "[1.5, 0, 100, 0.25, 6.28319, -1e-300]"},
        {V6(nan, inf, -inf, 1, 2, 3), "[nan, inf, -inf, 1, 2, 3]"},
    };
    for (auto const& c : cases) {
        qDebug() << c.v;
        EXPECT_EQ(last(), c.text);
    }
    // One message per qDebug() statement: writing a vector adds no messages of its own.
    EXPECT_EQ(log.messages().size(), std::size(cases));
}

TEST_F(VectorPrinterTest, StreamFormatAndSpacingAreRestored)
{
    V6 const v(0.1, -2, 3.5, 0, 0, 0.0000001);
    // With default spacing the stream puts a blank on both sides of the vector. nospace removes
    // those blanks, while the vector's own ", " separators stay.
    qDebug() << "limits" << v << 1.5;
    EXPECT_EQ(last(), "limits [0.1, -2, 3.5, 0, 0, 1e-07] 1.5");

    qDebug().nospace() << "limits" << v << 1.5;
    EXPECT_EQ(last(), "limits[0.1, -2, 3.5, 0, 0, 1e-07]1.5");

    // The vector is written with its own precision and width, and the
    // stream's own are back afterwards.
    qDebug() << qSetRealNumberPrecision(3) << 2.34567 << v << 2.34567;
    // Precision 3 turns 2.34567 into 2.35 both before and after the vector. The vector in between
    // still shows 1e-07 and 3.5, so it used its own precision and handed the stream's back.
    EXPECT_EQ(last(), "2.35 [0.1, -2, 3.5, 0, 0, 1e-07] 2.35");
    qDebug().nospace() << qSetFieldWidth(4) << "a" << qSetFieldWidth(0) << v << qSetFieldWidth(4)
                       << "b";
    // Width 4 pads "a" on the left to "   a". The width is set to 0 before the vector, and the
    // width 4 set after it applies again to "b".
    EXPECT_EQ(last(), "   a[0.1, -2, 3.5, 0, 0, 1e-07]   b");
}

TEST_F(VectorPrinterTest, ProcessWideSettings)
{
    V6 const v(0.1, -2, 3.5, 0, 1234.5678, 0.0000001);
    struct Case
    {
        int precision;
        int width;
        bool fixed;
        char const* text;
    };
    // In general form with precision 3, 1234.5678 needs more digits than allowed and becomes
    // 1.23e+03. Fixed with precision 2 gives 1234.57 and rounds 1e-07 to 0.00. Width 6 pads each
    // element on the left, so -2.0 becomes "  -2.0", while wider text such as 1234.57 under width
    // 4 is not cut.
    Case const cases[] = {
        {6, 0, false, "[0.1, -2, 3.5, 0, 1234.57, 1e-07]"},
        {3, 0, false, "[0.1, -2, 3.5, 0, 1.23e+03, 1e-07]"},
        {2, 0, true, "[0.10, -2.00, 3.50, 0.00, 1234.57, 0.00]"},
        {1, 6, true, "[   0.1,   -2.0,    3.5,    0.0, 1234.6,    0.0]"},
        {6, 4, false, "[ 0.1,   -2,  3.5,    0, 1234.57, 1e-07]"},
    };
    for (auto const& c : cases) {
        QDebugExt::_realNumberPrecision = c.precision;
        QDebugExt::_fieldWidth = c.width;
        QDebugExt::_isFixed = c.fixed;
        qDebug() << v;
        // The streamed text names the settings of the failing case.
        EXPECT_EQ(last(), c.text) << "precision " << c.precision << " width " << c.width
                                  << " fixed " << c.fixed;
    }
}

// A plain test with no fixture, so nothing resets the statics here. The live values equal the
// defaults only if every earlier test in the process put them back.
TEST(VectorPrinterDefaults, SettingsStartAtTheirDefaults)
{
    EXPECT_EQ(QDebugExt::__realNumberPrecisionDefault, 6);
    EXPECT_EQ(QDebugExt::__fieldWidthDefault, 0);
    EXPECT_FALSE(QDebugExt::__isFixedDefault);
    EXPECT_EQ(QDebugExt::_realNumberPrecision, 6);
    EXPECT_EQ(QDebugExt::_fieldWidth, 0);
    EXPECT_FALSE(QDebugExt::_isFixed);
}

} // namespace
