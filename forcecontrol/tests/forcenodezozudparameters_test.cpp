/*
 * Exercises the force-control parameter record through its validating setters, its stiffness rule
 * and its JSON reading and writing. Most tests start from configured(), where every member differs
 * from the default, so comparing whole records with operator== shows any member a call changed or
 * left alone. The motion frame clears force mode and selection on axis 0 and stores stiffness 100
 * there, both when flags or stiffness are set and when the frame is switched to it. fromJson reads
 * the frame before the other keys and still reads them after an invalid frame.
 */
#include "forcenodezozudparameters.h"

#include "jsonutils.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using Params = UR::ForceNodeZOZudParameters;
using V6 = Params::Vector6dDbl;
using B6 = Params::Vector6dBool;

namespace {

// These non-finite values check how the validating setters and the stiffness rule treat NaN and
// both infinities.
double const kNan = std::numeric_limits<double>::quiet_NaN();
double const kInf = std::numeric_limits<double>::infinity();

// A literal that is not a JSON object fails the current test but still returns an empty object, so
// the loop goes on with the next case.
QJsonObject object(char const* text)
{
    QJsonDocument const doc = QJsonDocument::fromJson(QByteArray(text));
    EXPECT_TRUE(doc.isObject()) << text;
    return doc.object();
}

// A record in which every member differs from the default, tool frame.
Params configured()
{
    Params p;
    // The frame is set before flags and stiffness because the motion frame would rewrite axis 0 of
    // both, while the tool frame stores them as given.
    EXPECT_TRUE(p.setForceControlFrameType(Params::ToolFrame));
    p.setIsForceMode(B6(true, false, true, false, true, true));
    p.targetTcpWrench = V6(1.0, -2.0, 3.0, 0.1, -0.2, 0.3);
    p.setStiffness(V6(10.0, 20.0, 30.0, 40.0, 50.0, 60.0));
    // Every low element is negative and every high element positive, so both setters accept these
    // limits.
    EXPECT_TRUE(p.setMaxDisplacementLow(V6(-0.1, -0.2, -0.3, -0.4, -0.5, -0.6)));
    EXPECT_TRUE(p.setMaxDisplacementHigh(V6(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)));
    p.isAdaptive = true;
    p.isForceControlAboutActualPosition = false;
    return p;
}

// selection mirrors isForceMode as doubles: 1.0 where the flag is set, 0.0 elsewhere.
void expectSelectionFollowsFlags(Params const& p)
{
    for (unsigned int i = 0; i < 6u; ++i) {
        EXPECT_EQ(p.selection[i], p.isForceMode[i] ? 1.0 : 0.0) << "axis " << i;
    }
}

} // namespace

TEST(ForceNodeZOZudParameters, DefaultRecord)
{
    Params const p;
    EXPECT_EQ(p.frameType, Params::BaseFrame);
    EXPECT_EQ(p.isForceMode, B6());
    EXPECT_EQ(p.selection, V6());
    EXPECT_EQ(p.targetTcpWrench, V6());
    EXPECT_EQ(p.stiffness, V6());
    EXPECT_EQ(p.maxDisplacementLow, V6());
    EXPECT_EQ(p.maxDisplacementHigh, V6());
    EXPECT_FALSE(p.isAdaptive);
    EXPECT_TRUE(p.isForceControlAboutActualPosition);
    // These bounds, 0 and 100, are the same values effectiveStiffness clamps to in the stiffness
    // test.
    EXPECT_EQ(Params::__stiffnessRange.min, 0.0);
    EXPECT_EQ(Params::__stiffnessRange.max, 100.0);
}

// Every validating setter: refused vectors leave the member as it was.
TEST(ForceNodeZOZudParameters, DeviationLimitsKeepTheirSign)
{
    struct Case
    {
        V6 value;
        bool low;  // accepted as lower limit
        bool high; // accepted as upper limit
    };
    // The lower limit accepts a vector with no element above zero, the upper one a vector with
    // none below zero. -0.0 counts as zero, NaN is refused by both, and an infinity is accepted on
    // its own side. For example, (-0.1, 0, 0, 0, 0, 0.01) has elements on both sides, so neither
    // setter accepts it.
    Case const cases[] = {
        {V6(), true, true},
        {V6(-0.1, 0, 0, 0, 0, 0.01), false, false},
        {V6(-0.1, -1, -2, -3, -4, -5), true, false},
        {V6(0.1, 1, 2, 3, 4, 5), false, true},
        {V6(-0.0, 0, 0, 0, 0, 0), true, true},
        {V6(0, 0, 0, kNan, 0, 0), false, false},
        {V6(0, 0, 0, 0, 0, -kInf), true, false},
        {V6(kInf, 0, 0, 0, 0, 0), false, true},
    };
    for (Case const& c : cases) {
        Params p = configured();
        Params const before = p;
        EXPECT_EQ(p.setMaxDisplacementLow(c.value), c.low);
        EXPECT_EQ(p.maxDisplacementLow, c.low ? c.value : before.maxDisplacementLow);
        EXPECT_EQ(p.setMaxDisplacementHigh(c.value), c.high);
        EXPECT_EQ(p.maxDisplacementHigh, c.high ? c.value : before.maxDisplacementHigh);
        // Nothing else moves.
        p.maxDisplacementLow = before.maxDisplacementLow;
        p.maxDisplacementHigh = before.maxDisplacementHigh;
        EXPECT_EQ(p, before);
    }
}

TEST(ForceNodeZOZudParameters, FrameTypeValidity)
{
    struct Case
    {
        int type;
        bool valid;
    };
    // Only 0, 1 and 2 are valid. Casting far-out ints such as INT_MAX and INT_MIN into the enum
    // checks that validity is decided by value.
    Case const cases[] = {{0, true},   {1, true},        {2, true},       {3, false},
                          {-1, false}, {INT_MAX, false}, {INT_MIN, false}};
    for (Case const& c : cases) {
        auto const type = static_cast<Params::FrameType>(c.type);
        EXPECT_EQ(Params::isForceControlFrameValid(type), c.valid) << c.type;
        Params p = configured();
        Params const before = p;
        EXPECT_EQ(p.setForceControlFrameType(type), c.valid) << c.type;
        if (!c.valid) {
            // A refused frame leaves every member unchanged, not only frameType.
            EXPECT_EQ(p, before) << c.type;
        } else {
            EXPECT_EQ(p.frameType, type);
        }
    }
}

TEST(ForceNodeZOZudParameters, MotionFrameNeverForcesItsFirstAxis)
{
    Params p = configured();
    ASSERT_TRUE(p.isForceMode[0]);
    // configured() forces axis 0 with stiffness 10, so the switch must turn that flag and its
    // selection off and store 100 there, while axes 1 to 5 keep their values.
    ASSERT_TRUE(p.setForceControlFrameType(Params::MotionFrame));
    EXPECT_EQ(p.isForceMode, B6(false, false, true, false, true, true));
    EXPECT_EQ(p.selection, V6(0, 0, 1, 0, 1, 1));
    EXPECT_EQ(p.stiffness, V6(100, 20, 30, 40, 50, 60));

    p.setIsForceMode(B6(true, true, true, true, true, true));
    EXPECT_EQ(p.isForceMode, B6(false, true, true, true, true, true));
    EXPECT_EQ(p.selection, V6(0, 1, 1, 1, 1, 1));
    p.setStiffness(V6(20, 20, 20, 20, 20, 20));
    EXPECT_EQ(p.stiffness, V6(100, 20, 20, 20, 20, 20));

    // Back in the tool frame axis 0 stays as the motion frame left it until
    // the flags or the stiffness are set again.
    ASSERT_TRUE(p.setForceControlFrameType(Params::ToolFrame));
    // Leaving the motion frame recomputes nothing, so axis 0 keeps the flag off and stiffness 100.
    EXPECT_FALSE(p.isForceMode[0]);
    EXPECT_EQ(p.selection[0], 0.0);
    EXPECT_EQ(p.stiffness[0], 100.0);
    p.setStiffness(V6(20, 20, 20, 20, 20, 20));
    EXPECT_EQ(p.stiffness, V6(20, 20, 20, 20, 20, 20));
    p.setIsForceMode(B6(true, false, false, false, false, true));
    EXPECT_EQ(p.selection, V6(1, 0, 0, 0, 0, 1));
}

TEST(ForceNodeZOZudParameters, StiffnessIsStoredAsGivenAndReadThroughOneRule)
{
    Params p;
    // setStiffness stores out-of-range and non-finite values unchanged, and only
    // effectiveStiffness clamps them when read.
    p.setStiffness(V6(150, -10, kNan, kInf, -kInf, 42));
    EXPECT_EQ(p.stiffness[0], 150.0);
    EXPECT_EQ(p.stiffness[1], -10.0);
    EXPECT_TRUE(std::isnan(p.stiffness[2]));

    struct Case
    {
        double stored;
        double used;
    };
    // Below 0 reads 0, and above 100 reads 100. NaN and both infinities read 100, even -inf.
    // Values from 0 to 100 pass through, so 42.5 stays 42.5, -0.0 gives 0 and 1e-300 stays.
    Case const cases[] = {{-10, 0}, {150, 100}, {kNan, 100},  {kInf, 100}, {-kInf, 100},
                          {0, 0},   {100, 100}, {42.5, 42.5}, {-0.0, 0},   {1e-300, 1e-300}};
    for (Case const& c : cases) {
        EXPECT_EQ(Params::effectiveStiffness(c.stored), c.used) << c.stored;
    }
    // The vector overload applies the same rule to each element: (150, -10, NaN, inf, -inf, 42)
    // becomes (100, 0, 100, 100, 100, 42).
    EXPECT_EQ(Params::effectiveStiffness(p.stiffness), V6(100, 0, 100, 100, 100, 42));
}

TEST(ForceNodeZOZudParameters, JsonKeysAndValues)
{
    QJsonObject o;
    configured().toJson(o);
    // Keys come out sorted. The tool frame is written as the integer 1, and the limits use the
    // names maxNegativeDeviation and maxPositiveDeviation.
    EXPECT_EQ(JsonUtils::toString(o),
              QStringLiteral("{\"forceFrame\":1,"
                             "\"isAdaptive\":true,"
                             "\"isForceControlAboutActualPosition\":false,"
                             "\"isForceMode\":[true,false,true,false,true,true],"
                             "\"maxNegativeDeviation\":[-0.1,-0.2,-0.3,-0.4,-0.5,-0.6],"
                             "\"maxPositiveDeviation\":[0.1,0.2,0.3,0.4,0.5,0.6],"
                             "\"stiffness\":[10,20,30,40,50,60],"
                             "\"targetTcpWrench\":[1,-2,3,0.1,-0.2,0.3]}"));
}

TEST(ForceNodeZOZudParameters, JsonRoundTrips)
{
    for (Params const& original : {Params(), configured()}) {
        QJsonObject o;
        original.toJson(o);
        Params read;
        // Start from something else so that every member has to be read.
        if (original == Params()) {
            read = configured();
        }
        EXPECT_EQ(read.fromJson(o), FromJsonErrorCode::NoError);
        EXPECT_EQ(read, original);
    }
}

// Each case starts from configured() and lists what changes.
TEST(ForceNodeZOZudParameters, FromJsonReadsWhatItFindsAndGoesOn)
{
    struct Case
    {
        char const* json;
        FromJsonErrorCode result;
        void (*change)(Params&);
    };
    // forceFrame numbers are truncated toward zero, so 2.9 gives the motion frame and -0.9 the
    // base frame. A string or null forceFrame is ignored. A number outside 0 to 2 or outside the
    // int range reports InvalidForceControlFeature, keeps the old frame and still lets later keys
    // be read. Short arrays are padded with zeros, long ones cut at six, and non-number elements
    // read 0. Non-array values and non-boolean flags are ignored. Deviation limits the setters
    // refuse keep the old ones, and an empty array gives zeros, which both setters accept.
    Case const cases[] = {
        {"{}", FromJsonErrorCode::NoError, [](Params&) {}},
        {"{\"forceFrame\": 2.9}", FromJsonErrorCode::NoError,
         [](Params& p) { p.setForceControlFrameType(Params::MotionFrame); }},
        {"{\"forceFrame\": -0.9}", FromJsonErrorCode::NoError,
         [](Params& p) { p.frameType = Params::BaseFrame; }},
        {"{\"forceFrame\": \"2\"}", FromJsonErrorCode::NoError, [](Params&) {}},
        {"{\"forceFrame\": null}", FromJsonErrorCode::NoError, [](Params&) {}},
        {"{\"forceFrame\": 3}", FromJsonErrorCode::InvalidForceControlFeature, [](Params&) {}},
        {"{\"forceFrame\": -1}", FromJsonErrorCode::InvalidForceControlFeature, [](Params&) {}},
        // Outside the int range: invalid, never converted.
        {"{\"forceFrame\": 4294967296}", FromJsonErrorCode::InvalidForceControlFeature,
         [](Params&) {}},
        {"{\"forceFrame\": -1e300}", FromJsonErrorCode::InvalidForceControlFeature, [](Params&) {}},
        {"{\"forceFrame\": 7, \"stiffness\": [1, 2, 3, 4, 5, 6]}",
         FromJsonErrorCode::InvalidForceControlFeature,
         [](Params& p) { p.stiffness = V6(1, 2, 3, 4, 5, 6); }},
        {"{\"isForceMode\": [true, true]}", FromJsonErrorCode::NoError,
         [](Params& p) { p.setIsForceMode(B6(true, true, false, false, false, false)); }},
        {"{\"isForceMode\": true}", FromJsonErrorCode::NoError, [](Params&) {}},
        {"{\"targetTcpWrench\": [5, \"6\"]}", FromJsonErrorCode::NoError,
         [](Params& p) { p.targetTcpWrench = V6(5, 0, 0, 0, 0, 0); }},
        {"{\"stiffness\": [150, -10, 1, 2, 3, 4, 5]}", FromJsonErrorCode::NoError,
         [](Params& p) { p.stiffness = V6(150, -10, 1, 2, 3, 4); }},
        {"{\"maxNegativeDeviation\": [0.1, 0, 0, 0, 0, 0]}", FromJsonErrorCode::NoError,
         [](Params&) {}},
        {"{\"maxNegativeDeviation\": [-1]}", FromJsonErrorCode::NoError,
         [](Params& p) { p.maxDisplacementLow = V6(-1, 0, 0, 0, 0, 0); }},
        {"{\"maxPositiveDeviation\": [1, -0.1]}", FromJsonErrorCode::NoError, [](Params&) {}},
        {"{\"maxPositiveDeviation\": []}", FromJsonErrorCode::NoError,
         [](Params& p) { p.maxDisplacementHigh = V6(); }},
        {"{\"isAdaptive\": false, \"isForceControlAboutActualPosition\": true}",
         FromJsonErrorCode::NoError,
         [](Params& p) {
             p.isAdaptive = false;
             p.isForceControlAboutActualPosition = true;
         }},
        {"{\"isAdaptive\": 0, \"isForceControlAboutActualPosition\": \"true\"}",
         FromJsonErrorCode::NoError, [](Params&) {}},
        // The frame is read first, so it governs the flags and stiffness.
        {"{\"stiffness\": [20, 20, 20, 20, 20, 20], \"forceFrame\": 2, "
         "\"isForceMode\": [true, true, true, true, true, true]}",
         FromJsonErrorCode::NoError,
         [](Params& p) {
             // Although stiffness and flags come first in the text, the motion-frame rule is
             // applied to them: axis 0 off with stiffness 100.
             p.frameType = Params::MotionFrame;
             p.isForceMode = B6(false, true, true, true, true, true);
             p.selection = V6(0, 1, 1, 1, 1, 1);
             p.stiffness = V6(100, 20, 20, 20, 20, 20);
         }},
    };
    for (Case const& c : cases) {
        Params expected = configured();
        // The expected record is configured() with only the case's change applied, so anything the
        // case does not list must come out unchanged.
        c.change(expected);
        Params p = configured();
        EXPECT_EQ(p.fromJson(object(c.json)), c.result) << c.json;
        EXPECT_EQ(p, expected) << c.json;
        // The selection check is repeated for every case because fromJson can set flags without
        // going through the test's own setters.
        expectSelectionFollowsFlags(p);
    }
}
