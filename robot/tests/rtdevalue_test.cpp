/*
 * Tests single RTDE values and their factory: each type's big-endian wire form both ways, refusal
 * of short input, the Latin-1 string form, the mapping of type strings to classes with the first
 * registration winning, and the shared zero instance returned by a to<Type>() view of the wrong
 * type. Cloning, text output and assignment are covered too. checkBothWays() writes a value and
 * compares its bytes, then reads those bytes into a fresh value and compares the value. A lambda
 * run during static initialisation stores whether the factory singleton already works then, and a
 * later test checks the stored result.
 */
#include "rtdevalue.h"
#include "rtdevaluefactory.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace UR;

// Made while the program's static objects are built, before main: the factory
// must be usable from another file's static initialiser.
const bool g_factoryUsableBeforeMain = [] {
    // Runs while static objects are built, so it depends on getInstance() building the singleton
    // on first use.
    auto value = RTDEValueFactory::getInstance()->create(QStringLiteral("UINT32"),
                                                         QStringLiteral("runtime_state"));
    // Three conditions: a non-null value, of the UINT32 type, with the name passed through.
    return value && value->isUInt32() && value->registerName() == "runtime_state";
}();

QByteArray bytes(const char* hex)
{
    // QByteArray::fromHex skips characters that are not hex digits, so the wire strings may be
    // spaced into groups.
    return QByteArray::fromHex(hex);
}

std::string hex(QByteArray const& b)
{
    // Spaced, upper-case hex as std::string, so gtest prints differing bytes legibly.
    return b.toHex(' ').toUpper().toStdString();
}

std::unique_ptr<RTDEValue> make(const char* type, const char* name = "v")
{
    return RTDEValueFactory::getInstance()->create(QString::fromLatin1(type),
                                                   QString::fromLatin1(name));
}

// Writes `v` and compares with the wire bytes, then reads the wire bytes into
// a fresh value and compares with `v`.
template <typename V>
void checkBothWays(typename V::ValueType const& v, const char* wireHex)
{
    SCOPED_TRACE(wireHex);
    QByteArray const wire = bytes(wireHex);
    // Assigning from ValueType uses the value's operator=, which sets value and keeps the name.
    V written(QStringLiteral("w"));
    written = v;
    EXPECT_EQ(hex(written.toNetworkEndianness()), hex(wire));
    V read(QStringLiteral("r"));
    EXPECT_TRUE(read.setValueFromNetworkEndianness(wire));
    // Compared with == inside EXPECT_TRUE, which works for vector types as well as scalars.
    EXPECT_TRUE(read.value == v);
}

TEST(RTDEValueWire, ScalarsBothWays)
{
    struct
    {
        quint32 v;
        const char* wire;
    } const u32[] = {{4, "00000004"}, {0x01020304, "01020304"}, {0xFFFFFFFFu, "FFFFFFFF"}};
    for (auto const& c : u32) {
        checkBothWays<RTDEValueUInt32>(c.v, c.wire);
    }
    struct
    {
        qint32 v;
        const char* wire;
    } const i32[] = {
        {-2, "FFFFFFFE"}, {1, "00000001"}, {INT_MIN, "80000000"}, {INT_MAX, "7FFFFFFF"}};
    for (auto const& c : i32) {
        checkBothWays<RTDEValueInt32>(c.v, c.wire);
    }
    struct
    {
        quint64 v;
        const char* wire;
    } const u64[] = {{258, "0000000000000102"},
                     {0x0102030405060708ull, "0102030405060708"},
                     {std::numeric_limits<quint64>::max(), "FFFFFFFFFFFFFFFF"}};
    for (auto const& c : u64) {
        checkBothWays<RTDEValueUInt64>(c.v, c.wire);
    }
    struct
    {
        quint8 v;
        const char* wire;
    } const u8[] = {{0, "00"}, {0x80, "80"}, {0xFF, "FF"}};
    for (auto const& c : u8) {
        checkBothWays<RTDEValueUInt8>(c.v, c.wire);
    }
    struct
    {
        double v;
        const char* wire;
    } const f64[] = {{1.0, "3FF0000000000000"},
                     {-2.0, "C000000000000000"},
                     {0.1, "3FB999999999999A"},
                     {1.0 / 3.0, "3FD5555555555555"},
                     {-0.0, "8000000000000000"}};
    for (auto const& c : f64) {
        checkBothWays<RTDEValueDouble>(c.v, c.wire);
    }
    checkBothWays<RTDEValueBool>(true, "01");
    checkBothWays<RTDEValueBool>(false, "00");
}

TEST(RTDEValueWire, BoolReadsAnyNonZeroByteAsTrue)
{
    struct
    {
        const char* wire;
        bool expected;
    } const cases[] = {{"00", false}, {"01", true}, {"02", true}, {"80", true}, {"FF", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wire);
        // Starting at the opposite of the expected value shows the read actually changed it.
        RTDEValueBool value(QStringLiteral("b"), !c.expected);
        EXPECT_TRUE(value.setValueFromNetworkEndianness(bytes(c.wire)));
        EXPECT_EQ(value.value, c.expected);
        EXPECT_EQ(hex(value.toNetworkEndianness()), c.expected ? "01" : "00");
    }
}

// Vectors are their elements' encodings in order: 8 bytes per double, 4 per 32-bit integer.
TEST(RTDEValueWire, VectorsBothWays)
{
    checkBothWays<RTDEValueVector6D>(
        fundamentals::VectorXd<double, 6u>(1.0, 0.0, 0.0, 0.0, 0.0, 0.0),
        "3FF0000000000000 0000000000000000 0000000000000000"
        "0000000000000000 0000000000000000 0000000000000000");
    checkBothWays<RTDEValueVector6D>(
        fundamentals::VectorXd<double, 6u>(1.0, -2.0, 0.5, 0.0, 0.1, -0.0),
        "3FF0000000000000 C000000000000000 3FE0000000000000"
        "0000000000000000 3FB999999999999A 8000000000000000");
    checkBothWays<RTDEValueVector3D>(fundamentals::Vector3d<double>(1.0, 2.0, -0.5),
                                     "3FF0000000000000 4000000000000000 BFE0000000000000");
    checkBothWays<RTDEValueVector6Int32>(
        fundamentals::VectorXd<int, 6u>(-2, 1, 0, INT_MAX, INT_MIN, 258),
        "FFFFFFFE 00000001 00000000 7FFFFFFF 80000000 00000102");
    checkBothWays<RTDEValueVector6UInt32>(
        fundamentals::VectorXd<unsigned int, 6u>(4u, 0xFFFFFFFFu, 0u, 1u, 0x01020304u, 3u),
        "00000004 FFFFFFFF 00000000 00000001 01020304 00000003");
}

// Bit patterns that comparisons cannot check (NaNs) or that a careless
// conversion changes: read and written back, every byte must survive.
TEST(RTDEValueWire, DoubleBitPatternsSurviveARoundTrip)
{
    // NaNs never compare equal, so these patterns are checked by their bytes after a read and a
    // write.
    const char* const patterns[] = {
        "0000000000000001", // smallest subnormal
        "8000000000000000", // -0
        "7FF0000000000000", // +inf
        "FFEFFFFFFFFFFFFF", // lowest finite
        "7FF8000000000001", // quiet NaN with payload
        "7FF0000000000001", // signalling NaN
        "0123456789ABCDEF",
    };
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        RTDEValueDouble scalar(QStringLiteral("d"));
        ASSERT_TRUE(scalar.setValueFromNetworkEndianness(bytes(pattern)));
        EXPECT_EQ(hex(scalar.toNetworkEndianness()), hex(bytes(pattern)));

        // Six copies of the pattern test the same bits through the vector path.
        QByteArray six;
        for (int k = 0; k < 6; ++k) {
            six += bytes(pattern);
        }
        RTDEValueVector6D vector(QStringLiteral("v"));
        ASSERT_TRUE(vector.setValueFromNetworkEndianness(six));
        EXPECT_EQ(hex(vector.toNetworkEndianness()), hex(six));
    }
}

TEST(RTDEValueWire, ReadsOnlyItsOwnBytesFromTheStart)
{
    RTDEValueUInt32 value(QStringLiteral("u"));
    // Only the first networkSize() bytes are read; trailing bytes are ignored and the read still
    // succeeds.
    EXPECT_TRUE(value.setValueFromNetworkEndianness(bytes("00000004 FFFFFFFF")));
    EXPECT_EQ(value.value, 4u);
}

// A short array would be read past its end: it is refused and the value kept.
TEST(RTDEValueWire, ShortArrayChangesNothing)
{
    RTDEValueVector6D vector(QStringLiteral("actual_q"));
    vector.value[0] = 7.0;
    // 47 bytes is one short of a VECTOR6D's 48; the read fails and element 0 keeps 7.0.
    EXPECT_FALSE(vector.setValueFromNetworkEndianness(QByteArray(47, '\x3F')));
    EXPECT_EQ(vector.value, (fundamentals::VectorXd<double, 6u>(7.0, 0.0, 0.0, 0.0, 0.0, 0.0)));

    RTDEValueUInt32 u(QStringLiteral("runtime_state"));
    u = 9u;
    // Three bytes for a four-byte value are refused in the same way.
    EXPECT_FALSE(u.setValueFromNetworkEndianness(bytes("000004")));
    EXPECT_EQ(u.value, 9u);

    RTDEValueBool b(QStringLiteral("b"), true);
    // An empty array is refused even for a one-byte value.
    EXPECT_FALSE(b.setValueFromNetworkEndianness(QByteArray()));
    EXPECT_TRUE(b.value);
}

// networkSize() is the Latin-1 length of the text. Reading from the network returns true but
// leaves the text as it was.
TEST(RTDEValueWire, StringWritesLatin1AndReadsNothing)
{
    RTDEValueString fresh(QStringLiteral("s"));
    EXPECT_EQ(fresh.networkSize(), 0);
    EXPECT_TRUE(fresh.toNetworkEndianness().isEmpty());

    RTDEValueString text(QStringLiteral("s"));
    text = QStringLiteral("abc");
    EXPECT_EQ(text.networkSize(), 3);
    EXPECT_EQ(hex(text.toNetworkEndianness()), "61 62 63");
    EXPECT_TRUE(text.setValueFromNetworkEndianness(bytes("78797A")));
    EXPECT_EQ(text.value, "abc");

    // The UTF-8 bytes decode to two characters; é fits Latin-1 as E9, while the euro sign does not
    // and is written as 3F.
    text = QString::fromUtf8("\xC3\xA9\xE2\x82\xAC"); // e-acute (Latin-1), euro sign (not)
    EXPECT_EQ(text.networkSize(), 2);
    EXPECT_EQ(hex(text.toNetworkEndianness()), "E9 3F");
}

// Type string, size, and which type test answers true, for every type the
// factory makes.
TEST(RTDEValueFactory, MakesEveryTypeByItsString)
{
    using Test = std::function<bool(RTDEValue const&)>;
    // Each type string paired with its type test; every made value must answer true to its own
    // test only.
    std::vector<std::pair<const char*, Test>> const tests = {
        {"INVALID", [](RTDEValue const& v) { return v.isInvalid(); }},
        {"BOOL", [](RTDEValue const& v) { return v.isBool(); }},
        {"UINT8", [](RTDEValue const& v) { return v.isUInt8(); }},
        {"UINT32", [](RTDEValue const& v) { return v.isUInt32(); }},
        {"UINT64", [](RTDEValue const& v) { return v.isUInt64(); }},
        {"INT32", [](RTDEValue const& v) { return v.isInt32(); }},
        {"DOUBLE", [](RTDEValue const& v) { return v.isDouble(); }},
        {"VECTOR3D", [](RTDEValue const& v) { return v.isVector3D(); }},
        {"VECTOR6D", [](RTDEValue const& v) { return v.isVector6D(); }},
        {"VECTOR6INT32", [](RTDEValue const& v) { return v.isVector6Int32(); }},
        {"VECTOR6UINT32", [](RTDEValue const& v) { return v.isVector6UInt32(); }},
        {"STRING", [](RTDEValue const& v) { return v.isString(); }},
    };
    // Expected wire sizes; STRING is 0 because a new one holds no text.
    struct
    {
        const char* type;
        int size;
    } const cases[] = {{"BOOL", 1},           {"UINT8", 1},     {"UINT32", 4},
                       {"UINT64", 8},         {"INT32", 4},     {"DOUBLE", 8},
                       {"VECTOR3D", 24},      {"VECTOR6D", 48}, {"VECTOR6INT32", 24},
                       {"VECTOR6UINT32", 24}, {"STRING", 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        auto const value = make(c.type, "actual_TCP_force");
        ASSERT_TRUE(value);
        EXPECT_EQ(value->typeString(), c.type);
        EXPECT_EQ(value->registerName(), "actual_TCP_force");
        EXPECT_EQ(value->networkSize(), c.size);
        // A fresh value holds the zero of its type: all its bytes are zero.
        EXPECT_EQ(value->toNetworkEndianness(), QByteArray(c.size, '\0'));
        for (auto const& test : tests) {
            // strcmp equality makes exactly one test expected true; INVALID is in the test list
            // but never among the made types.
            EXPECT_EQ(test.second(*value), std::strcmp(test.first, c.type) == 0) << test.first;
        }
    }
}

TEST(RTDEValueFactory, UnknownTypeStringsGiveInvalidValues)
{
    // Matching is exact and case-sensitive: lower case, an empty string, a trailing space or a
    // known non-type all give an invalid value. An invalid value drops its name, has size 0,
    // writes nothing and accepts any bytes with true.
    for (const char* type : {"vector6d", "", "INVALID", "NOT_FOUND", "IN_USE", "BOOL ", "Double"}) {
        SCOPED_TRACE(type);
        auto const value = make(type, "actual_q");
        ASSERT_TRUE(value);
        EXPECT_TRUE(value->isInvalid());
        EXPECT_EQ(value->typeString(), "INVALID");
        EXPECT_TRUE(value->registerName().isEmpty());
        EXPECT_EQ(value->networkSize(), 0);
        EXPECT_TRUE(value->toNetworkEndianness().isEmpty());
        EXPECT_TRUE(value->setValueFromNetworkEndianness(bytes("01020304")));
    }
}

TEST(RTDEValueFactory, FirstRegistrationStays)
{
    auto* factory = RTDEValueFactory::getInstance();
    EXPECT_EQ(factory, RTDEValueFactory::getInstance());
    // Registering an existing key does nothing, whether the new allocator is another type's or
    // null.
    factory->registerRTDEValueAllocator(QStringLiteral("BOOL"), RTDEValueUInt8::allocator());
    EXPECT_TRUE(make("BOOL")->isBool());
    factory->registerRTDEValueAllocator(QStringLiteral("UINT32"), nullptr);
    EXPECT_TRUE(make("UINT32")->isUInt32());

    // A type of its own, under a name no test asks for otherwise.
    factory->registerRTDEValueAllocator(QStringLiteral("MOVIRA_TEST_COUNTER"),
                                        RTDEValueUInt64::allocator());
    auto const counter = make("MOVIRA_TEST_COUNTER", "count");
    EXPECT_TRUE(counter->isUInt64());
    EXPECT_EQ(counter->registerName(), "count");
}

TEST(RTDEValueFactory, UsableFromStaticInitialisers)
{
    EXPECT_TRUE(g_factoryUsableBeforeMain);
}

TEST(RTDEValueViews, WrongTypeGivesOneSharedZeroInstance)
{
    // A wrong-type view returns one shared, unnamed, zero-valued instance per target type,
    // whichever value it was asked from.
    auto const u32 = make("UINT32", "runtime_state");
    RTDEValueVector6D& wrong = u32->toVector6D();
    EXPECT_TRUE(wrong.registerName().isEmpty());
    EXPECT_EQ(wrong.value, (fundamentals::VectorXd<double, 6u>()));
    EXPECT_EQ(&wrong, &u32->toVector6D());
    EXPECT_EQ(&wrong, &make("DOUBLE")->toVector6D());
    // That shared instance is not the one returned by the class's empty().
    EXPECT_NE(&wrong, &RTDEValueVector6D::empty());

    auto const v6 = make("VECTOR6D", "actual_q");
    // A view of the matching type returns the value object itself.
    EXPECT_EQ(&v6->toVector6D(), v6.get());
    EXPECT_EQ(&u32->toUInt32(), u32.get());
    EXPECT_EQ(&v6->toUInt32(), &make("BOOL")->toUInt32());
    EXPECT_EQ(v6->toUInt32().value, 0u);
    // The shared wrong-type string holds a null QString, not merely an empty one.
    EXPECT_TRUE(make("UINT8")->toString().value.isNull());
}

TEST(RTDEValueViews, ClassEmptyIsAZeroValueWithoutName)
{
    // empty() returns one static, unnamed instance holding the type's zero.
    EXPECT_TRUE(RTDEValueDouble::empty().registerName().isEmpty());
    EXPECT_EQ(RTDEValueDouble::empty().value, 0.0);
    EXPECT_EQ(&RTDEValueDouble::empty(), &RTDEValueDouble::empty());
    EXPECT_FALSE(RTDEValueBool::empty().value);
}

// A copy of each type: same name, type and bytes, and independent of the original.
TEST(RTDEValueClone, CopiesEveryTypeIndependently)
{
    // 48 bytes is enough for the largest type; smaller types read only their leading bytes.
    QByteArray const pattern = bytes("3FF0000000000000 C000000000000000 3FE0000000000000"
                                     "0102030405060708 1112131415161718 2122232425262728");
    for (const char* type : {"BOOL", "UINT8", "UINT32", "UINT64", "INT32", "DOUBLE", "VECTOR3D",
                             "VECTOR6D", "VECTOR6INT32", "VECTOR6UINT32"}) {
        SCOPED_TRACE(type);
        auto original = make(type, "actual_TCP_pose");
        ASSERT_TRUE(original->setValueFromNetworkEndianness(pattern));
        QByteArray const before = original->toNetworkEndianness();

        std::unique_ptr<RTDEValue> copy(original->clone());
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), original.get());
        EXPECT_EQ(copy->registerName(), "actual_TCP_pose");
        EXPECT_EQ(copy->typeString(), type);
        EXPECT_EQ(hex(copy->toNetworkEndianness()), hex(before));

        // Overwriting the original after cloning leaves the copy's bytes as they were, so the
        // clone shares no value storage.
        original->setValueFromNetworkEndianness(QByteArray(48, '\0'));
        EXPECT_EQ(hex(copy->toNetworkEndianness()), hex(before));
    }

    // STRING is checked apart, since it cannot be set from network bytes.
    RTDEValueString text(QStringLiteral("s"));
    text = QStringLiteral("abc");
    std::unique_ptr<RTDEValueString> textCopy(text.clone());
    text = QStringLiteral("x");
    EXPECT_EQ(textCopy->value, "abc");
    EXPECT_EQ(textCopy->registerName(), "s");
}

TEST(RTDEValueClone, InvalidGivesANewInvalidValue)
{
    RTDEValueInvalid invalid;
    // Cloning an invalid value yields a new invalid object, not the original or null.
    std::unique_ptr<RTDEValue> copy(invalid.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), &invalid);
    EXPECT_TRUE(copy->isInvalid());
    EXPECT_EQ(copy->typeString(), "INVALID");
    EXPECT_EQ(copy->networkSize(), 0);
}

TEST(RTDEValueText, ValueStrings)
{
    // valueString() gives text for BOOL and DOUBLE only: bool as 1 or 0, doubles to six
    // significant digits, with exponent form for small numbers. The other types, including
    // invalid, give an empty string.
    struct
    {
        std::function<std::unique_ptr<RTDEValue>()> make;
        const char* expected;
    } const cases[] = {
        {[] { return std::make_unique<RTDEValueBool>(QStringLiteral("b"), true); }, "1"},
        {[] { return std::make_unique<RTDEValueBool>(QStringLiteral("b"), false); }, "0"},
        {[] { return std::make_unique<RTDEValueDouble>(QStringLiteral("d"), 0.5); }, "0.5"},
        {[] { return std::make_unique<RTDEValueDouble>(QStringLiteral("d"), 1.0 / 3.0); },
         "0.333333"},
        {[] { return std::make_unique<RTDEValueDouble>(QStringLiteral("d"), 1e-7); }, "1e-07"},
        {[] { return make("UINT32"); }, ""},
        {[] { return make("VECTOR6D"); }, ""},
        {[] { return make("NO_SUCH_TYPE"); }, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.make()->valueString(), c.expected);
    }
}

TEST(RTDEValueAssign, SetsTheValueAndReturnsTheObject)
{
    RTDEValueUInt32 u(QStringLiteral("runtime_state"));
    // operator= returns the object itself and leaves the register name unchanged.
    EXPECT_EQ(&(u = 4u), &u);
    EXPECT_EQ(u.value, 4u);
    EXPECT_EQ(u.registerName(), "runtime_state");

    RTDEValueVector6D v(QStringLiteral("actual_q"));
    v = fundamentals::VectorXd<double, 6u>(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(v.value[5], 6.0);
}

} // namespace
