/*
 * Tests JSON helpers: fixed-size readers that take elements by index, boolean and integer readers
 * with strict type rules, writers that build JSON arrays, shape checks for one- and two-level
 * arrays, compact text conversion and an MD5 digest. The readers never fail. A missing or wrongly
 * typed element reads as zero or false, and extra elements are ignored. Writers and readers are
 * also checked against each other, so values written out read back unchanged.
 */
#include "jsonutils.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

namespace {

// A literal that is not a JSON array fails the test but yields an empty array, so the case still
// runs.
QJsonArray array(char const* text)
{
    QJsonDocument const doc = QJsonDocument::fromJson(QByteArray(text));
    EXPECT_TRUE(doc.isArray()) << text;
    return doc.array();
}

QJsonObject object(char const* text)
{
    QJsonDocument const doc = QJsonDocument::fromJson(QByteArray(text));
    EXPECT_TRUE(doc.isObject()) << text;
    return doc.object();
}

// Flattens any fixed-size vector with a static size() and operator[] into doubles, so results of
// different types compare against one expected list; bools become 0 and 1.
template <typename V>
std::vector<double> elements(V const& v)
{
    std::vector<double> r;
    for (unsigned int i = 0; i < V::size(); ++i) {
        r.push_back(static_cast<double>(v[i]));
    }
    return r;
}

using D = std::vector<double>;

} // namespace

// Missing elements, non-numbers and extra elements, for every fixed size.
TEST(JsonUtilsReaders, FixedSizeNumberReadersTakeExactlyTheirIndexes)
{
    struct Case
    {
        char const* json;
        D v2, v4, v6, v7;
    };
    // Each element is read at its own index, so for "[1, \"2\", true, null, 5, 6, 7]" the
    // six-element reader gives 1, 0, 0, 0, 5, 6: the string, boolean and null read 0 without
    // shifting later numbers.
    Case const cases[] = {
        {"[]", {0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
        {"[1, 2, 3]", {1, 2}, {1, 2, 3, 0}, {1, 2, 3, 0, 0, 0}, {1, 2, 3, 0, 0, 0, 0}},
        {"[1, \"2\", true, null, 5, 6, 7]",
         {1, 0},
         {1, 0, 0, 0},
         {1, 0, 0, 0, 5, 6},
         {1, 0, 0, 0, 5, 6, 7}},
        {"[-1.5, 2e-3, [1], {\"a\": 1}, 5, 6, 7, 8, 9]",
         {-1.5, 2e-3},
         {-1.5, 2e-3, 0, 0},
         {-1.5, 2e-3, 0, 0, 5, 6},
         {-1.5, 2e-3, 0, 0, 5, 6, 7}},
    };
    for (Case const& c : cases) {
        QJsonArray const a = array(c.json);
        EXPECT_EQ(elements(JsonUtils::toVector2dDbl(a)), c.v2) << c.json;
        EXPECT_EQ(elements(JsonUtils::toVector4dDbl(a)), c.v4) << c.json;
        EXPECT_EQ(elements(JsonUtils::toVector6dDbl(a)), c.v6) << c.json;
        EXPECT_EQ(elements(JsonUtils::toVector7dDbl(a)), c.v7) << c.json;
        // The pose reader must match the six-element reader exactly.
        EXPECT_EQ(elements(JsonUtils::toURPose(a).toVector6dDbl()), c.v6) << c.json;
        // The three-element types are compared with the first three entries of the four-element
        // result.
        EXPECT_EQ(elements(JsonUtils::toDimensions3d(a)), D(c.v4.begin(), c.v4.begin() + 3))
            << c.json;
        EXPECT_EQ(elements(JsonUtils::toSimplePose2d(a)), D(c.v4.begin(), c.v4.begin() + 3))
            << c.json;
    }
}

TEST(JsonUtilsReaders, BooleansComeOnlyFromJsonBooleans)
{
    // Only JSON true gives true; 1 and "true" read false, missing elements read false and a
    // seventh element is ignored.
    EXPECT_EQ(elements(JsonUtils::toVector6dBool(array("[true, 1, \"true\", false]"))),
              D({1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(
        elements(JsonUtils::toVector6dBool(array("[true, true, true, true, true, true, false]"))),
        D({1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(elements(JsonUtils::toVector6dBool(array("[null, false, true]"))),
              D({0, 0, 1, 0, 0, 0}));
}

TEST(JsonUtilsReaders, StandardVectorsHoldOneEntryPerElement)
{
    // These readers size their result from the array, with 0 for each non-number element.
    EXPECT_TRUE(JsonUtils::toStdVectorDbl(array("[]")).empty());
    EXPECT_EQ(JsonUtils::toStdVectorDbl(array("[1, \"x\"]")), D({1, 0}));
    EXPECT_EQ(JsonUtils::toStdVectorDbl(array("[null, 2.5, false]")), D({0, 2.5, 0}));
    EXPECT_TRUE(JsonUtils::toStdVectorInt(array("[]")).empty());
    EXPECT_TRUE(JsonUtils::toStdVectorUint32_t(array("[]")).empty());
}

// Integers: non-integral numbers and numbers outside the int range read 0
// (the double is never converted out of range).
TEST(JsonUtilsReaders, IntegersAreIntegralNumbersInsideTheIntRange)
{
    EXPECT_EQ(JsonUtils::toStdVectorInt(array("[1, 2.5, \"3\", -4]")),
              std::vector<int>({1, 0, 0, -4}));
    // INT_MAX and INT_MIN are kept exactly. One past either bound reads 0, as do 1e300, -1e300,
    // true and null, and -0.0 reads 0.
    EXPECT_EQ(JsonUtils::toStdVectorInt(
                  array("[2147483647, -2147483648, 2147483648, -2147483649, 1e300, -1e300, -0.0, "
                        "true, null]")),
              std::vector<int>({INT_MAX, INT_MIN, 0, 0, 0, 0, 0, 0, 0}));

    // The results match the int rule followed by an unsigned conversion. Negative values wrap
    // modulo 2^32, so -1 gives 4294967295 and -2147483648 gives 2147483648, while values above
    // INT_MAX and 0.5 read 0.
    EXPECT_EQ(JsonUtils::toStdVectorUint32_t(array("[-1]")),
              std::vector<std::uint32_t>({4294967295u}));
    EXPECT_EQ(JsonUtils::toStdVectorUint32_t(array("[0, 7, 2147483647, 2147483648, 4294967295, "
                                                   "-2147483648, 0.5]")),
              std::vector<std::uint32_t>({0u, 7u, 2147483647u, 0u, 0u, 2147483648u, 0u}));

    // Values a JSON text cannot hold still take the same rule.
    double const inf = std::numeric_limits<double>::infinity();
    // Values built in code, not parsed from text, read 0 when they are NaN, infinite or undefined.
    EXPECT_EQ(JsonUtils::toInt(QJsonValue(std::nan(""))), 0);
    EXPECT_EQ(JsonUtils::toInt(QJsonValue(inf)), 0);
    EXPECT_EQ(JsonUtils::toInt(QJsonValue(-inf)), 0);
    EXPECT_EQ(JsonUtils::toInt(QJsonValue(QJsonValue::Undefined)), 0);
}

TEST(JsonUtilsWriters, ArraysHoldTheElementsInOrder)
{
    fundamentals::VectorXd<double, 6u> const v6(1.0, -2.0, 3.5, 0.0, 1e-9, 6.0);
    // Written doubles are compared as JSON numbers, so 1e-9 and 3.5 must equal the parsed literal.
    EXPECT_EQ(JsonUtils::toJsonArray(v6), array("[1, -2, 3.5, 0, 1e-9, 6]"));
    fundamentals::VectorXd<double, 7u> const v7(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
    EXPECT_EQ(JsonUtils::toJsonArray(v7), array("[1, 2, 3, 4, 5, 6, 7]"));
    EXPECT_EQ(JsonUtils::toJsonArray(fundamentals::Dimensions3d(0.1, 0.2, 0.3)),
              array("[0.1, 0.2, 0.3]"));
    EXPECT_EQ(JsonUtils::toJsonArray(fundamentals::SimplePose2d(1.0, -1.0, 3.0)),
              array("[1, -1, 3]"));
    EXPECT_EQ(JsonUtils::toJsonArray(
                  fundamentals::VectorXd<bool, 6u>(true, false, true, false, false, true)),
              array("[true, false, true, false, false, true]"));
    EXPECT_EQ(JsonUtils::toJsonArray(UR::URPose(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)),
              array("[0.1, 0.2, 0.3, 0.4, 0.5, 0.6]"));

    std::vector<UR::URPose> const poses = {UR::URPose(1, 2, 3, 0, 0, 0),
                                           UR::URPose(0, 0, 0, 0.1, 0.2, 0.3)};
    EXPECT_EQ(JsonUtils::toJsonArray(poses),
              array("[[1, 2, 3, 0, 0, 0], [0, 0, 0, 0.1, 0.2, 0.3]]"));
    // An empty pose list gives an empty array, not an array of empty rows.
    EXPECT_EQ(JsonUtils::toJsonArray(std::vector<UR::URPose>()), QJsonArray());
}

TEST(JsonUtilsWriters, ReadersGiveBackWhatWritersWrote)
{
    // A value with 15 significant digits and one as small as 1e-12 must read back exactly.
    UR::URPose const pose(0.123456789012345, -0.5, 1e-12, 3.14159, -2.0, 0.25);
    EXPECT_EQ(JsonUtils::toURPose(JsonUtils::toJsonArray(pose)).toVector6dDbl(),
              pose.toVector6dDbl());
    fundamentals::VectorXd<bool, 6u> const flags(false, true, true, false, true, false);
    EXPECT_EQ(JsonUtils::toVector6dBool(JsonUtils::toJsonArray(flags)), flags);
}

TEST(JsonUtilsShapes, ArrayShapes)
{
    // A non-array value fails even when the expected size is 0.
    EXPECT_FALSE(JsonUtils::isArrayValid(QJsonValue(3.0), 1));
    EXPECT_FALSE(JsonUtils::isArrayValid(QJsonValue(QJsonValue::Undefined), 0));
    EXPECT_TRUE(JsonUtils::isArrayValid(array("[1, 2, 3]"), 3));
    EXPECT_FALSE(JsonUtils::isArrayValid(array("[1, 2, 3]"), 2));
    EXPECT_TRUE(JsonUtils::isArrayValid(array("[]"), 0));

    // Each row must be an array of exactly the given length, and an empty outer array passes for
    // any length.
    EXPECT_FALSE(JsonUtils::is2dArrayValid(array("[[1, 2], [3]]"), 2));
    EXPECT_FALSE(JsonUtils::is2dArrayValid(array("[[1, 2], 3]"), 2));
    EXPECT_TRUE(JsonUtils::is2dArrayValid(array("[[1, 2], [3, 4]]"), 2));
    EXPECT_TRUE(JsonUtils::is2dArrayValid(array("[]"), 2));

    QJsonObject const o =
        object("{\"m\": [[1, 2, 3], [4, 5, 6]], \"e\": [], \"n\": 5, \"r\": [[1, 2], [3]]}");
    // The key must exist and hold an array of exactly rows times columns. An empty array passes
    // only with 0 rows, and a missing key or a number fails.
    EXPECT_TRUE(JsonUtils::isFixedSize2dArrayValid(o, "m", 2, 3));
    EXPECT_FALSE(JsonUtils::isFixedSize2dArrayValid(o, "m", 3, 3));
    EXPECT_FALSE(JsonUtils::isFixedSize2dArrayValid(o, "m", 2, 2));
    EXPECT_TRUE(JsonUtils::isFixedSize2dArrayValid(o, "e", 0, 6));
    EXPECT_FALSE(JsonUtils::isFixedSize2dArrayValid(o, "missing", 0, 0));
    EXPECT_FALSE(JsonUtils::isFixedSize2dArrayValid(o, "n", 0, 0));
    EXPECT_FALSE(JsonUtils::isFixedSize2dArrayValid(o, "r", 2, 2));

    // Any row count passes here, but each row must have the given column count.
    EXPECT_TRUE(JsonUtils::isVariableSize2dArrayValid(o, "m", 3));
    EXPECT_FALSE(JsonUtils::isVariableSize2dArrayValid(o, "m", 2));
    EXPECT_TRUE(JsonUtils::isVariableSize2dArrayValid(o, "e", 4));
    EXPECT_FALSE(JsonUtils::isVariableSize2dArrayValid(o, "missing", 3));
    EXPECT_FALSE(JsonUtils::isVariableSize2dArrayValid(o, "n", 3));
    EXPECT_FALSE(JsonUtils::isVariableSize2dArrayValid(o, "r", 2));
}

TEST(JsonUtilsShapes, PositiveNumbersAndCustomMessages)
{
    // Zero counts as positive here, while strings and undefined values fail.
    EXPECT_TRUE(JsonUtils::isDoubleValueExistAndPositive(QJsonValue(0.0)));
    EXPECT_TRUE(JsonUtils::isDoubleValueExistAndPositive(QJsonValue(2.5)));
    EXPECT_FALSE(JsonUtils::isDoubleValueExistAndPositive(QJsonValue(-0.5)));
    EXPECT_FALSE(JsonUtils::isDoubleValueExistAndPositive(QJsonValue(QStringLiteral("1"))));
    EXPECT_FALSE(JsonUtils::isDoubleValueExistAndPositive(QJsonValue(QJsonValue::Undefined)));

    // The test ties the custom-message flag to bit 30 of the code: it holds with or without low
    // bits set, and the named codes shown lack it.
    EXPECT_TRUE(JsonUtils::hasCustomErrorMessage(static_cast<FromJsonErrorCode>((1 << 30) | 5)));
    EXPECT_TRUE(JsonUtils::hasCustomErrorMessage(static_cast<FromJsonErrorCode>(1 << 30)));
    EXPECT_FALSE(JsonUtils::hasCustomErrorMessage(FromJsonErrorCode::InvalidForceControlFeature));
    EXPECT_FALSE(JsonUtils::hasCustomErrorMessage(FromJsonErrorCode::ArraySizeMismatch));
    EXPECT_FALSE(JsonUtils::hasCustomErrorMessage(FromJsonErrorCode::NoError));
}

TEST(JsonUtilsText, CompactTextAndObjectsOnly)
{
    QJsonObject one;
    one.insert(QStringLiteral("a"), 1);
    // Output is compact, with no spaces between tokens.
    EXPECT_EQ(JsonUtils::toString(one), QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(JsonUtils::toString(QJsonObject()), QStringLiteral("{}"));
    EXPECT_EQ(JsonUtils::toString(object("{ \"b\" : [ 1 , true ] , \"c\" : { } }")),
              QStringLiteral("{\"b\":[1,true],\"c\":{}}"));

    // fromString yields an empty object for arrays, scalars, malformed text and empty input alike.
    EXPECT_TRUE(JsonUtils::fromString(QStringLiteral("[1,2]")).isEmpty());
    EXPECT_TRUE(JsonUtils::fromString(QStringLiteral("not json")).isEmpty());
    EXPECT_TRUE(JsonUtils::fromString(QStringLiteral("{\"a\":1")).isEmpty());
    EXPECT_TRUE(JsonUtils::fromString(QString()).isEmpty());
    EXPECT_TRUE(JsonUtils::fromString(QStringLiteral("7")).isEmpty());

    // Text outside Latin-1 survives the round trip through UTF-8.
    QString const text = QString::fromUtf8("{\"name\":\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\"}");
    QJsonObject const parsed = JsonUtils::fromString(text);
    EXPECT_EQ(parsed.value(QStringLiteral("name")).toString(),
              QString::fromUtf8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"));
    // The text is compact with a single key, so writing it out again must reproduce the input
    // exactly.
    EXPECT_EQ(JsonUtils::toString(parsed), text);
}

TEST(JsonUtilsText, Md5OfTheUtf8Bytes)
{
    // Digests are lowercase hex strings, and an empty string hashes as zero bytes.
    EXPECT_EQ(JsonUtils::md5sum(QStringLiteral("abc")),
              QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(JsonUtils::md5sum(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    // This input is non-ASCII, so the expected digest checks that its UTF-8 bytes are the ones
    // hashed.
    EXPECT_EQ(JsonUtils::md5sum(QString::fromUtf8("\xC3\xA9")),
              QStringLiteral("66ddcd97cfdeabb2f6fb8a999b4bc76f"));
}
